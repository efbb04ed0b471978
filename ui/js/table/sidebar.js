// Symbol sidebar: counts, search, selection and muting.

import { state } from '../base/state.js';
import { el } from '../base/dom.js';
import { drawNow, scheduleRender } from '../base/scheduler.js';
import { fetchSymbolNews, clearSymbolNews } from '../panes/panes.js';
import { symbolCounts, symbolSetStamp } from './tally.js';
import { isWatched } from '../signal/watchlist.js';

const $ = (id) => document.getElementById(id);

// The counts are kept as alerts come and go (tally.js); this only picks up a replaced list.
export function recountSymbols() {
  state.symbolCounts = symbolCounts();
}

// Code-point order, as the list shows them; sorted again only when the set of symbols changed.
let sorted = { counts: null, stamp: -1, symbols: [] };

function sortedSymbols() {
  const counts = state.symbolCounts;
  const stamp = symbolSetStamp();
  if (sorted.counts !== counts || sorted.stamp !== stamp) {
    sorted = { counts, stamp, symbols: [...counts.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)) };
  }
  return sorted.symbols;
}

// Items drawn last time, in list order, with the count text and marks each one shows. While
// the listed symbols stay the same (the usual case during a burst of alerts) only the counts
// and marks that changed are written, which spares relaying out the list.
let drawn = [];
let drawnFor = null;

function markItem(d) {
  const text = String(state.symbolCounts.get(d.symbol));
  if (d.text !== text) {
    d.count.textContent = text;
    d.text = text;
  }
  const selected = state.selectedSymbols.has(d.symbol);
  if (d.selected !== selected) {
    d.item.classList.toggle('selected', selected);
    d.selected = selected;
  }
  const muted = state.mutedSymbols.has(d.symbol);
  if (d.muted !== muted) {
    d.item.classList.toggle('muted', muted);
    d.muted = muted;
  }
  const watched = isWatched(d.symbol);
  if (d.watched !== watched) {
    d.item.classList.toggle('watched', watched);
    d.item.title = watched ? 'On your pattern watchlist' : '';
    d.watched = watched;
  }
}

export function renderSymbols() {
  const query = state.symbolSearchQuery.toLowerCase();
  const all = sortedSymbols();
  const list = $('symbol-list');
  const same =
    drawnFor !== null &&
    drawnFor.symbols === all &&
    drawnFor.query === query &&
    (drawn.length === 0 ? list.childElementCount === 0 : drawn[0].item.parentNode === list);
  if (same) {
    for (const d of drawn) markItem(d);
    return;
  }
  const listed = all.filter((s) => String(s).toLowerCase().includes(query));
  // Items are kept by symbol: in a stream of alerts a symbol comes or goes every few alerts,
  // and building the whole list again each time churned hundreds of elements a second.
  const kept = new Map(drawn.map((d) => [d.symbol, d]));
  drawn = listed.map((symbol) => {
    const d = kept.get(symbol) ?? newItem(symbol);
    kept.delete(symbol);
    markItem(d);
    return d;
  });
  drawnFor = { symbols: all, query };
  for (const gone of kept.values()) gone.item.remove();
  // The items still in the list are in order already: only the new ones go in between.
  let next = list.firstElementChild;
  for (const d of drawn) {
    if (d.item === next) next = next.nextElementSibling;
    else list.insertBefore(d.item, next);
  }
  while (next) {
    const after = next.nextElementSibling;
    next.remove();
    next = after;
  }
}

function newItem(symbol) {
  const item = el('div', 'symbol-item');
  item.dataset.symbol = symbol;
  const count = el('span', 'symbol-count');
  item.append(el('span', 'symbol-name', symbol), count);
  return { symbol, item, count, text: null, selected: false, muted: false, watched: false };
}

export function selectSymbol(symbol, { shift = false, ctrl = false } = {}) {
  const sel = state.selectedSymbols;
  if (shift && state.lastClickedSymbol !== null) {
    const all = sortedSymbols();
    const from = all.indexOf(state.lastClickedSymbol);
    const to = all.indexOf(symbol);
    // an anchor trimmed out of the list leaves no range: fall back to the symbol alone
    const range = from < 0 ? [symbol] : all.slice(Math.min(from, to), Math.max(from, to) + 1);
    if (!ctrl) sel.clear();
    for (const s of range) sel.add(s);
  } else if (ctrl) {
    if (sel.has(symbol)) sel.delete(symbol);
    else sel.add(symbol);
    state.lastClickedSymbol = symbol;
  } else {
    const only = sel.size === 1 && sel.has(symbol);
    sel.clear();
    if (!only) sel.add(symbol);
    state.lastClickedSymbol = symbol;
  }
  scheduleRender('symbols', 'alerts', 'news', 'patterns');
  fetchSymbolNews();
}

function refreshUnmuteAll() {
  const btn = $('unmute-all-btn');
  const n = state.mutedSymbols.size;
  btn.classList.toggle('hidden', n === 0);
  btn.textContent = n > 0 ? `Unmute (${n})` : '';
}

export function setMuted(symbol, muted) {
  if (muted) state.mutedSymbols.add(symbol);
  else state.mutedSymbols.delete(symbol);
  refreshUnmuteAll();
  drawNow('symbols', 'alerts');
}

function unmuteAll() {
  state.mutedSymbols.clear();
  refreshUnmuteAll();
  drawNow('symbols', 'alerts');
}

// The alert table's Clear: selection, anchor and search go; mutes stay.
export function clearSelectionAndSearch() {
  state.selectedSymbols.clear();
  state.lastClickedSymbol = null;
  state.symbolSearchQuery = '';
  $('symbol-search-input').value = '';
}

export function wireSidebar({ showContextMenu }) {
  $('symbol-search-input').addEventListener('input', (e) => {
    state.symbolSearchQuery = e.target.value;
    renderSymbols();
  });
  $('clear-symbols-btn').addEventListener('click', () => {
    state.selectedSymbols.clear();
    state.lastClickedSymbol = null;
    clearSymbolNews();
    scheduleRender('symbols', 'alerts', 'news', 'patterns');
  });
  $('unmute-all-btn').addEventListener('click', unmuteAll);
  const list = $('symbol-list');
  list.addEventListener('click', (e) => {
    const item = e.target.closest('.symbol-item');
    if (item) selectSymbol(item.dataset.symbol, { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey });
  });
  list.addEventListener('contextmenu', (e) => {
    const item = e.target.closest('.symbol-item');
    if (!item) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, item.dataset.symbol);
  });
}
