// The pattern watchlist as the page knows it: read from the service at start-up and kept in
// step with the context menu's add and remove. Its symbols are marked in the table and the
// sidebar, and may be the only ones that sound.

import { invoke } from '../base/bridge.js';
import { state } from '../base/state.js';

let symbols = new Set();
// Whether the service told us the list (a failed read leaves it unknown, not empty).
let known = false;
const listeners = [];

const norm = (s) => String(s ?? '').toUpperCase();

export function isWatched(symbol) {
  return symbols.has(norm(symbol));
}

export function onWatchlistChange(fn) {
  listeners.push(fn);
}

function changed() {
  for (const fn of listeners) fn();
}

export function setWatchlist(list) {
  symbols = new Set((Array.isArray(list) ? list : []).filter((s) => typeof s === 'string').map(norm));
  known = true;
  changed();
}

export async function loadWatchlist() {
  try {
    setWatchlist(await invoke('fetch_pattern_watchlist'));
  } catch (err) {
    console.error('Failed to read the pattern watchlist:', err);
  }
}

// After a successful add or remove in the context menu.
export function watchlistEdited(symbol, added) {
  if (added) symbols.add(norm(symbol));
  else symbols.delete(norm(symbol));
  changed();
}

// Whether the symbol may sound: every symbol, unless the user limited tones and speech to the
// watchlist. While the list is unknown (its read failed) every symbol sounds: a list that could
// not be read must not silence every alert.
export function maySound(symbol) {
  return state.currentSettings?.signal_watchlist_only !== true || !known || isWatched(symbol);
}
