// Marks in an alert's time cell about how it reached us: "+3.4s" when it arrived more than 2 s
// after it was raised (both times on the service's clock, so a skewed desktop clock does not
// mark every alert), and "recovered" when it was fetched after a reconnect instead of arriving
// live. The tooltip shows both times.

import { parseInstant } from '../base/format.js';
import { benchOff } from '../base/bench_switches.js';

export const LATE_AFTER_MS = 2000;

const two = (n) => String(n).padStart(2, '0');

function clockTime(ms) {
  const d = new Date(ms);
  const millis = String(d.getMilliseconds()).padStart(3, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${millis}`;
}

// {kind: 'late' | 'recovered', text, title}, or null for an alert that came live and in time
// (pure; the page tests call it directly).
export function arrivalMark(alert) {
  const raised = parseInstant(alert?.timestamp);
  const arrived = parseInstant(alert?.received_at);
  const known = !Number.isNaN(raised) && !Number.isNaN(arrived);
  const times = known ? `Alert time ${clockTime(raised)}\nArrived ${clockTime(arrived)}` : '';
  if (alert?.recovered === true) {
    return {
      kind: 'recovered',
      text: 'recovered',
      title: ['Recovered after a reconnect (missed while disconnected)', times].filter(Boolean).join('\n'),
    };
  }
  if (!known || arrived - raised <= LATE_AFTER_MS) return null;
  return {
    kind: 'late',
    text: `+${((arrived - raised) / 1000).toFixed(1)}s`,
    title: `Arrived ${((arrived - raised) / 1000).toFixed(1)} s after the alert\n${times}`,
  };
}

// Adds the mark, if any, under the time in `timeCell`.
export function appendArrivalMark(timeCell, alert) {
  if (benchOff('marks')) return;
  const mark = arrivalMark(alert);
  if (!mark) return;
  const span = document.createElement('span');
  span.className = `arrival-mark ${mark.kind === 'late' ? 'late-mark' : 'recovered-mark'}`;
  span.textContent = mark.text;
  span.title = mark.title;
  timeCell.append(span);
}
