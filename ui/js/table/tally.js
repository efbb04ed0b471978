// Per-symbol and per-kind counts of the held alerts. A burst of new alerts changes them one
// alert at a time, so they follow the alerts put in front of the list and cut from its back
// instead of being counted again over the whole list (thousands) on every frame. Replacing the
// list (start-up, resume, clear, history) makes the next read count it afresh.

import { state } from '../base/state.js';

// the list the counts describe; any other list in state.alerts is counted on the next read
let counted = null;
let bySymbol = new Map();
let byType = new Map();
// changes whenever a symbol comes into or drops out of the counts
let symbolSetVersion = 0;

function bump(map, key, by) {
  const n = (map.get(key) ?? 0) + by;
  if (n > 0) {
    if (!map.has(key) && map === bySymbol) symbolSetVersion += 1;
    map.set(key, n);
  } else if (map.delete(key) && map === bySymbol) {
    symbolSetVersion += 1;
  }
}

function current() {
  if (counted === state.alerts) return;
  bySymbol = new Map();
  byType = new Map();
  for (const a of state.alerts) {
    bySymbol.set(a.symbol, (bySymbol.get(a.symbol) ?? 0) + 1);
    byType.set(a.alert_type, (byType.get(a.alert_type) ?? 0) + 1);
  }
  symbolSetVersion += 1;
  counted = state.alerts;
}

export function symbolCounts() {
  current();
  return bySymbol;
}

export function typeCounts() {
  current();
  return byType;
}

export function symbolSetStamp() {
  current();
  return symbolSetVersion;
}

// `alert` was just put in front of state.alerts.
export function countAdded(alert) {
  if (counted !== state.alerts) return;
  bump(bySymbol, alert.symbol, 1);
  bump(byType, alert.alert_type, 1);
}

// `alerts` are about to be cut from state.alerts.
export function countRemoved(alerts) {
  if (counted !== state.alerts) return;
  for (const a of alerts) {
    bump(bySymbol, a.symbol, -1);
    bump(byType, a.alert_type, -1);
  }
}
