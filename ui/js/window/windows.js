// This page's window among the others of the one core: what it shows (main, alerts, news,
// patterns, dossier), its link colour, its own saved state (filters, time range, grouping,
// sort, symbols), the pop-out buttons, and the symbols that reach it from linked windows.

import { invoke, listen } from '../base/bridge.js';
import { state } from '../base/state.js';
import { FILTER_TABLE } from '../base/filter_logic.js';
import { applyFilters, refreshSortIndicators, setGrouping, setTimeRange } from '../table/filters.js';
import { closeSymbolDossier, openSymbolDossier, routeChosenSymbols } from '../dossier/dossier.js';
import { fetchSymbolNews } from '../panes/panes.js';
import { scheduleRender } from '../base/scheduler.js';
import { LINK_COLOURS, isMainWindow, readPageState, thisWindow } from '../base/window_role.js';

const $ = (id) => document.getElementById(id);

const SAVE_DELAY_MS = 400;
const POP_OUTS = ['news', 'patterns', 'dossier'];

// Set before the first paint, so a pane's window never shows the main window's whole layout.
document.body.dataset.windowKind = thisWindow.kind;

state.windows = []; // every open window: {label, kind, link}
state.windowLink = '';

export const openWindows = () => state.windows;
export const hasWindowOf = (kind) => state.windows.some((w) => w.kind === kind);

// What this window keeps with the layout.
export function pageState() {
  return {
    filters: { ...state.filters },
    timeRange: state.timeRangeMinutes,
    grouping: state.groupingEnabled,
    sort: [state.sortColumn, state.sortDirection],
    symbols: [...state.selectedSymbols],
    newsBySymbol: state.filterNewsBySymbol,
    patternsBySymbol: state.filterPatternsBySymbol,
    dossier: state.dossierSymbol ?? null,
  };
}

let saveTimer = null;
let restoring = false;
export function scheduleWindowSave() {
  if (restoring) return;
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    invoke('save_window_page', { page: pageState() }).catch((err) => console.error('Failed to save the window state:', err));
  }, SAVE_DELAY_MS);
}

// The main window's filters and pane switches come from the settings; every other window's
// from its own saved state.
function applyPageState(saved) {
  const p = readPageState(saved, FILTER_TABLE.map((r) => r.flag));
  restoring = true;
  try {
    if (!isMainWindow()) {
      if (p.filters) applyFilters(p.filters);
      if (p.newsBySymbol !== undefined) state.filterNewsBySymbol = p.newsBySymbol;
      if (p.patternsBySymbol !== undefined) state.filterPatternsBySymbol = p.patternsBySymbol;
      $('filter-news-by-symbol').checked = state.filterNewsBySymbol;
      $('filter-patterns-by-symbol').checked = state.filterPatternsBySymbol;
    }
    if (p.timeRange !== undefined) setTimeRange(p.timeRange);
    if (p.grouping !== undefined) setGrouping(p.grouping);
    if (p.sort) {
      [state.sortColumn, state.sortDirection] = p.sort;
      refreshSortIndicators();
    }
    if (p.symbols?.length) {
      state.selectedSymbols = new Set(p.symbols);
      scheduleRender('symbols', 'alerts', 'news', 'patterns');
      fetchSymbolNews();
    }
  } finally {
    restoring = false;
  }
  if (thisWindow.kind === 'dossier' && p.dossier) openSymbolDossier(p.dossier, undefined, undefined, { linked: true });
}

function showLink(link) {
  state.windowLink = LINK_COLOURS.includes(link) ? link : '';
  $('link-colour').value = state.windowLink;
  document.body.dataset.link = state.windowLink;
}

// In the main window a pane that has a window of its own is not shown twice.
function showWindows(list) {
  state.windows = Array.isArray(list) ? list : [];
  const me = state.windows.find((w) => w.label === thisWindow.label);
  if (me) showLink(me.link);
  for (const kind of POP_OUTS) {
    const out = isMainWindow() && hasWindowOf(kind);
    document.body.classList.toggle(`${kind}-out`, out);
    const btn = $(`pop-${kind}`);
    if (btn) btn.title = out || thisWindow.kind === kind ? 'Back into the main window' : 'Into a window of its own';
  }
  // The dossier just moved into a window of its own: the main window's panel closes.
  const dossierOut = hasWindowOf('dossier');
  if (isMainWindow() && dossierOut && !hadDossierWindow) closeSymbolDossier();
  hadDossierWindow = dossierOut;
}
let hadDossierWindow = false;

// A symbol chosen in a window of this one's colour (or, for a pane popped out of the main
// window, chosen there).
export function showLinkedSymbol(symbol) {
  if (typeof symbol !== 'string' || !/^[A-Z][A-Z0-9.-]{0,11}$/.test(symbol)) return;
  if (thisWindow.kind === 'dossier') {
    openSymbolDossier(symbol, undefined, undefined, { linked: true });
    return;
  }
  state.selectedSymbols = new Set([symbol]);
  state.lastClickedSymbol = symbol;
  if (thisWindow.kind === 'news') {
    state.filterNewsBySymbol = true;
    $('filter-news-by-symbol').checked = true;
  }
  if (thisWindow.kind === 'patterns') {
    state.filterPatternsBySymbol = true;
    $('filter-patterns-by-symbol').checked = true;
  }
  scheduleRender('symbols', 'alerts', 'news', 'patterns');
  fetchSymbolNews();
  scheduleWindowSave();
}

// Every symbol chosen here goes to the linked windows; true when one of them shows its dossier
// (this window then leaves its own dossier closed).
async function routeChoice(symbol) {
  const reaches = state.windowLink !== '' || (isMainWindow() && state.windows.some((w) => POP_OUTS.includes(w.kind) && w.link === ''));
  if (!reaches) return false;
  try {
    const kinds = await invoke('link_symbol', { symbol });
    return thisWindow.kind !== 'dossier' && Array.isArray(kinds) && kinds.includes('dossier');
  } catch (err) {
    console.error('Failed to pass the symbol to the linked windows:', err);
    return false;
  }
}

export async function openWindow(kind, page = {}) {
  try {
    return await invoke('open_window', { kind, page });
  } catch (err) {
    console.error(`Failed to open a ${kind} window:`, err);
    return null;
  }
}

export const closeThisWindow = () => invoke('close_window').catch((err) => console.error('Failed to close window:', err));

// The pop-out button of a pane: out of the main window into its own, or (in that window) back.
export function togglePopOut(kind) {
  if (thisWindow.kind === kind) return closeThisWindow();
  if (!isMainWindow()) return null;
  const open = state.windows.find((w) => w.kind === kind);
  if (open) return invoke('close_window_by_label', { label: open.label }).catch(() => openWindow(kind));
  const page = kind === 'dossier' ? { dossier: state.dossierSymbol } : pageState();
  if (kind === 'dossier') closeSymbolDossier();
  return openWindow(kind, page);
}

export function setLink(link) {
  invoke('set_window_link', { link })
    .then(() => showLink(link))
    .catch((err) => console.error('Failed to set the link colour:', err));
}

export function resetLayout() {
  invoke('reset_layout').catch((err) => console.error('Failed to reset the layout:', err));
}

// Changes of this window's controls are saved with the layout, a moment after the last one.
function watchChanges() {
  const saveOn = '.sidebar, .time-range, #group-alerts, th.sortable, #filter-news-by-symbol, #filter-patterns-by-symbol';
  document.addEventListener('change', (e) => {
    if (e.target instanceof Element && e.target.closest(saveOn)) scheduleWindowSave();
  });
  document.addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest(saveOn)) scheduleWindowSave();
  });
}

export async function wireWindows() {
  if (thisWindow.kind === 'dossier') {
    $('dossier-loading').textContent = 'Choose a symbol here or in a window of the same link colour.';
    $('dossier-loading').classList.remove('hidden');
    $('dossier-panel').classList.remove('hidden');
  }
  routeChosenSymbols(routeChoice);
  $('link-colour').addEventListener('change', (e) => setLink(e.target.value));
  $('new-window-btn').addEventListener('click', () => openWindow('alerts', pageState()));
  for (const kind of POP_OUTS) $(`pop-${kind}`)?.addEventListener('click', () => togglePopOut(kind));
  watchChanges();
  await listen('windows-changed', (e) => showWindows(e.payload?.windows));
  await listen('linked-symbol', (e) => showLinkedSymbol(e.payload?.symbol));
  await listen('layout-reset', () => {
    showLink('');
    setTimeRange(0);
    setGrouping(false);
  });
}

// This window as the core keeps it; its saved state goes over what the settings gave.
export async function restoreWindow() {
  let me = null;
  try {
    me = await invoke('get_window');
  } catch (err) {
    console.error('Failed to read this window:', err);
    return;
  }
  showWindows(me?.windows);
  showLink(me?.link);
  applyPageState(me?.page ?? {});
}

