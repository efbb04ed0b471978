// Muting a symbol for a while: "Mute for 15 min" / "Mute for 1 hour" in the context menu. The
// sidebar shows the time left beside the symbol, and the symbol unmutes itself when the time is
// up. The end times are kept in the page's session storage so a reload within the run keeps
// them (plain mutes stay for the page's life only, as before).

import { state } from '../base/state.js';
import { setMuted } from './sidebar.js';

const $ = (id) => document.getElementById(id);

export const MUTE_15_MIN_MS = 15 * 60_000;
export const MUTE_1_HOUR_MS = 60 * 60_000;
const TICK_MS = 1000;
const STORAGE_KEY = 'kestrune.timedMutes';

const until = new Map(); // symbol -> end time, ms since the epoch

function storage() {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function save() {
  try {
    storage()?.setItem(STORAGE_KEY, JSON.stringify(Object.fromEntries(until)));
  } catch (err) {
    console.warn('Timed mutes are kept for this page only:', err);
  }
}

function load() {
  try {
    const saved = JSON.parse(storage()?.getItem(STORAGE_KEY) ?? '{}');
    for (const [symbol, end] of Object.entries(saved ?? {})) {
      if (typeof end === 'number' && Number.isFinite(end)) until.set(symbol, end);
    }
  } catch (err) {
    console.warn('Could not read the timed mutes:', err);
  }
}

// "14:59" under an hour, "1:00:00" from an hour (pure; the page tests call it directly).
export function remainingText(ms) {
  const s = Math.max(0, Math.ceil(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function muteFor(symbol, ms) {
  until.set(symbol, Date.now() + ms);
  save();
  setMuted(symbol, true); // draws the sidebar, which shows the timer
  decorate();
}

// Drops the timers whose symbol was unmuted by hand, unmutes the ones whose time is up.
function expire(now) {
  let changed = false;
  for (const [symbol, end] of [...until]) {
    if (!state.mutedSymbols.has(symbol)) {
      until.delete(symbol);
      changed = true;
    } else if (end <= now) {
      until.delete(symbol);
      changed = true;
      setMuted(symbol, false);
    }
  }
  if (changed) save();
}

// The time left, on every sidebar entry of a symbol muted for a while.
function decorate(now = Date.now()) {
  for (const item of $('symbol-list').querySelectorAll('.symbol-item')) {
    const end = until.get(item.dataset.symbol);
    let timer = item.querySelector('.mute-timer');
    if (end === undefined || !state.mutedSymbols.has(item.dataset.symbol)) {
      timer?.remove();
      continue;
    }
    if (!timer) {
      timer = document.createElement('span');
      timer.className = 'mute-timer';
      item.append(timer);
    }
    const text = remainingText(end - now);
    if (timer.textContent !== text) timer.textContent = text;
    timer.title = `Muted until ${new Date(end).toLocaleTimeString()}`;
  }
}

function tick() {
  const now = Date.now();
  expire(now);
  decorate(now);
}

// Picks up timed mutes kept from before a reload and starts the clock.
export function startTimedMutes() {
  load();
  const now = Date.now();
  for (const [symbol, end] of [...until]) {
    if (end > now) state.mutedSymbols.add(symbol);
    else until.delete(symbol);
  }
  save();
  if (until.size > 0) {
    for (const symbol of until.keys()) setMuted(symbol, true);
  }
  // The sidebar rebuilds its entries when its symbols change; the timers go back on at once.
  new MutationObserver(() => decorate()).observe($('symbol-list'), { childList: true });
  setInterval(tick, TICK_MS);
  decorate();
}
