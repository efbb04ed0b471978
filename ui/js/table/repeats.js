// The "×N" of an alert that fired again within the cooldown. The core marks the repeats
// (`cooldown_repeat`); the page adds each one to the heard alert of its symbol and kind, which
// shows how often it fired. A new heard alert of that symbol and kind starts a new count.

const key = (a) => `${a?.symbol}\u0000${a?.alert_type}`;

let heard = new Map(); // symbol and kind → the newest heard alert
let counts = new WeakMap(); // heard alert → times fired

// One arriving live alert. Returns the heard alert whose count grew, or null.
export function noteArrival(alert) {
  if (!alert || alert.recovered === true) return null;
  if (alert.cooldown_repeat !== true) {
    heard.set(key(alert), alert);
    return null;
  }
  const first = heard.get(key(alert));
  if (!first) return null; // its first left the list before the page saw it
  counts.set(first, (counts.get(first) ?? 1) + 1);
  return first;
}

// Alerts cut from the held list: their repeats have no row left to count on. Without this the
// map would keep one alert for every symbol and kind heard all day.
export function forgetRepeats(cut) {
  for (const alert of cut) {
    const k = key(alert);
    if (heard.get(k) === alert) heard.delete(k);
  }
}

export function repeatCount(alert) {
  return counts.get(alert) ?? 1;
}

// The counts again from a whole list (newest first), after the page read the list anew.
export function recountRepeats(alertsNewestFirst) {
  heard = new Map();
  counts = new WeakMap();
  for (let i = alertsNewestFirst.length - 1; i >= 0; i -= 1) noteArrival(alertsNewestFirst[i]);
}

export const repeatText = (n) => `×${n}`;
