// Every action the page offers, in one table: its name, its keys and what it does. The page's
// keys, the command palette (Ctrl+K) and the "?" overlay all read this table, so a key shown is
// the key that works. Most actions press the page's own control, so a key does exactly what the
// button, pill or menu item does.

import { invoke } from '../base/bridge.js';
import { closeTopOverlay } from '../base/escape.js';
import { isTypingTarget, keyLabel, keyMatches, parseKey, symbolFromQuery } from './keymap.js';
import { isDossierOpen, openSymbolDossier } from '../dossier/dossier.js';
import { isSettingsOpen } from '../settings/settings_dialog.js';
import { isNewsModalOpen, openNewsModal, openSelectedNews } from '../panes/panes.js';
import { hideContextMenu, runMenuItem } from './context_menu.js';
import { clearAlerts, moveSelection, reconnect, togglePause } from '../table/table.js';
import { allLines, selectedAlert } from '../table/table_view.js';
import { setGrouping } from '../table/filters.js';
import { FILTER_TABLE } from '../base/filter_logic.js';
import { isKeyHelpOpen, isPaletteOpen, openPalette, toggleKeyHelp, wirePalette } from './palette.js';
import { state } from '../base/state.js';
import { currentView, showView } from '../table/views.js';
import { exportLiveTable } from '../table/live_export.js';
import { closeThisWindow, openWindow, pageState, resetLayout, setLink, togglePopOut } from './windows.js';
import { LINK_COLOURS, isMainWindow, thisWindow } from '../base/window_role.js';

const $ = (id) => document.getElementById(id);

const press = (id) => () => $(id)?.click();
const shownNode = (node) => node !== null && !node.classList.contains('hidden');

// The alert chosen with j/k (or the arrows in the table) while it is still in the table.
function chosenAlert() {
  const a = selectedAlert();
  return a !== null && allLines().some((l) => l.alert === a) ? a : null;
}

// The symbol the symbol actions act on: the chosen alert's, else the open dossier's.
function chosenSymbol() {
  const a = chosenAlert();
  if (a) return { symbol: a.symbol, timestamp: a.timestamp, price: Number(a.price) };
  return state.dossierSymbol ? { symbol: state.dossierSymbol } : null;
}

// A context-menu item for the chosen symbol; false (the key does nothing) without one.
const forChosen = (itemId) => () => {
  const c = chosenSymbol();
  if (!c) return false;
  runMenuItem(itemId, c.symbol, c.timestamp, c.price);
  return true;
};

function openChosenDossier() {
  const a = chosenAlert();
  if (!a) return false;
  openSymbolDossier(a.symbol, a.timestamp, Number(a.price));
  return true;
}

function focusLookup() {
  const input = $('dossier-search-input');
  input.focus();
  input.select();
}

function closeTopmost() {
  if (shownNode($('context-menu'))) {
    hideContextMenu();
    return true;
  }
  return closeTopOverlay();
}

// Ctrl+S saves what the shown view holds: the live table, or the History search's results.
const inView = (name) => () => currentView() === name;
const exportIn = (name, run) => () => {
  if (currentView() !== name) return false;
  run();
  return true;
};

const windowCommand = (cmd, failText) => () => {
  invoke(cmd).catch((err) => console.error(failText, err));
};

// Keys are written as parseKey reads them; a key given as {key, in} acts only while the focus
// is inside that part of the page (the arrows belong to the table, elsewhere they scroll).
// `when` says whether the action applies now (the palette dims it otherwise); `run` may return
// false when it found nothing to act on, and the key then goes on to the next action.
// `overModal` lets a key act while the settings dialog, the article reader or the "?" overlay
// is up; other single keys wait until it is closed.
function buildActions() {
  const tiers = FILTER_TABLE.filter((r) => r.flag.startsWith('tier_'));
  const types = FILTER_TABLE.filter((r) => !r.flag.startsWith('tier_'));
  const hasChosen = () => chosenSymbol() !== null;
  const list = [
    // alerts
    { id: 'next-alert', group: 'Alerts', name: 'Next alert', keys: ['j', { key: 'ArrowDown', in: '.table-scroll' }], run: () => moveSelection(1) },
    { id: 'previous-alert', group: 'Alerts', name: 'Previous alert', keys: ['k', { key: 'ArrowUp', in: '.table-scroll' }], run: () => moveSelection(-1) },
    { id: 'open-dossier', group: 'Alerts', name: "Open the chosen alert's dossier", keys: ['Enter', 'o'], when: () => chosenAlert() !== null, run: openChosenDossier },
    { id: 'open-news', group: 'Alerts', name: 'Open the chosen news article', keys: ['Enter'], when: () => state.selectedNewsItem != null, run: () => openSelectedNews(openNewsModal) },
    { id: 'mute-15m', group: 'Alerts', name: 'Mute the chosen symbol for 15 min', keys: ['m'], when: hasChosen, run: forChosen('ctx-mute-15m') },
    { id: 'mute-1h', group: 'Alerts', name: 'Mute the chosen symbol for 1 hour', keys: [], when: hasChosen, run: forChosen('ctx-mute-1h') },
    { id: 'mute', group: 'Alerts', name: 'Mute / unmute the chosen symbol', keys: [], when: hasChosen, run: forChosen('ctx-mute') },
    { id: 'unmute-all', group: 'Alerts', name: 'Unmute all symbols', keys: [], when: () => state.mutedSymbols.size > 0, run: press('unmute-all-btn') },
    { id: 'copy-symbol', group: 'Alerts', name: 'Copy the chosen symbol', keys: [], when: hasChosen, run: forChosen('ctx-copy') },
    { id: 'tradingview', group: 'Alerts', name: 'Open TradingView for the chosen symbol', keys: [], when: hasChosen, run: forChosen('ctx-tradingview') },
    { id: 'watchlist-add', group: 'Alerts', name: 'Add the chosen symbol to the pattern watchlist', keys: [], when: hasChosen, run: forChosen('ctx-add-pattern') },
    { id: 'watchlist-remove', group: 'Alerts', name: 'Remove the chosen symbol from the pattern watchlist', keys: [], when: hasChosen, run: forChosen('ctx-remove-pattern') },
    { id: 'pause', group: 'Alerts', name: 'Pause / resume the table', keys: ['Space', 'p'], run: () => togglePause() },
    { id: 'clear', group: 'Alerts', name: 'Clear all alerts', keys: [], run: () => clearAlerts() },
    { id: 'group', group: 'Alerts', name: 'Group alerts on / off', keys: ['g'], run: () => setGrouping(!state.groupingEnabled) },
    ...[...document.querySelectorAll('th.sortable')].map((th) => ({
      id: `sort-${th.dataset.sort}`, group: 'Alerts', name: `Sort by ${th.firstChild.textContent.trim()}`, keys: [], run: () => th.click(),
    })),
    { id: 'export-live-csv', group: 'Alerts', name: 'Export the live table as CSV', keys: ['Ctrl+S'], when: inView('live'), run: exportIn('live', () => exportLiveTable('csv')) },
    { id: 'export-live-json', group: 'Alerts', name: 'Export the live table as JSON', keys: [], when: inView('live'), run: exportIn('live', () => exportLiveTable('json')) },
    { id: 'clear-symbols', group: 'Alerts', name: 'Clear the symbol selection', keys: [], run: press('clear-symbols-btn') },
    // filters
    ...tiers.map((r, i) => ({ id: `filter-${r.flag}`, group: 'Filters', name: `Tier ${r.label} filter on / off`, keys: [String(i + 1)], run: press(r.id) })),
    ...types.map((r) => ({ id: `filter-${r.flag}`, group: 'Filters', name: `${r.label} filter on / off`, keys: [], run: press(r.id) })),
    { id: 'filters-all', group: 'Filters', name: 'All filters on', keys: [], run: press('filters-all-btn') },
    { id: 'filters-none', group: 'Filters', name: 'All filters off', keys: [], run: press('filters-clear-btn') },
    ...[...document.querySelectorAll('input[name="float-filter"]')].map((radio) => {
      const label = document.querySelector(`label[for="${radio.id}"]`).textContent;
      return { id: radio.id, group: 'Filters', name: label === 'OFF' ? 'Float filter off' : `Float filter ${label}`, keys: [], run: press(radio.id) };
    }),
    ...[...document.querySelectorAll('.time-btn')].map((btn) => ({
      id: `time-${btn.dataset.range}`, group: 'Filters', name: `Time range ${btn.textContent}`, keys: [], run: () => btn.click(),
    })),
    { id: 'news-filter', group: 'Filters', name: 'News by selected symbols on / off', keys: [], run: press('filter-news-by-symbol') },
    { id: 'pattern-filter', group: 'Filters', name: 'Patterns by selected symbols on / off', keys: [], run: press('filter-patterns-by-symbol') },
    { id: 'pause-news', group: 'Filters', name: 'Pause / resume the news pane', keys: [], run: press('pause-news') },
    // views
    { id: 'view-live', group: 'Views', name: 'Show the live table', keys: [], when: () => currentView() !== 'live', run: () => showView('live') },
    { id: 'view-history', group: 'Views', name: 'Search the journal (History)', keys: [], when: () => currentView() !== 'history', run: () => showView('history') },
    { id: 'view-replay', group: 'Views', name: 'Replay the journal', keys: [], when: () => currentView() !== 'replay', run: () => showView('replay') },
    { id: 'history-export-csv', group: 'Views', name: "Export the search's results as CSV", keys: ['Ctrl+S'], when: inView('history'), run: exportIn('history', press('history-export-csv')) },
    { id: 'history-export-json', group: 'Views', name: "Export the search's results as JSON", keys: [], when: inView('history'), run: exportIn('history', press('history-export-json')) },
    // dossier
    { id: 'lookup', group: 'Dossier', name: 'Focus the symbol lookup', keys: ['/'], run: focusLookup },
    ...[...document.querySelectorAll('.chart-tf-btn')].map((btn) => ({
      id: `chart-${btn.dataset.tf}`, group: 'Dossier', name: `Chart timeframe ${btn.textContent}`, keys: [], when: isDossierOpen, run: () => btn.click(),
    })),
    { id: 'more-alerts', group: 'Dossier', name: 'Load more alert history', keys: [], when: () => isDossierOpen() && shownNode($('dossier-load-more-alerts')), run: press('dossier-load-more-alerts') },
    { id: 'more-news', group: 'Dossier', name: 'Load more news history', keys: [], when: () => isDossierOpen() && shownNode($('dossier-load-more-news')), run: press('dossier-load-more-news') },
    // window
    { id: 'palette', group: 'Window', name: 'Command palette', keys: ['Ctrl+K'], run: () => openPalette(actions, symbolEntry) },
    { id: 'keys', group: 'Window', name: 'Keyboard shortcuts', keys: ['?'], overModal: true, run: () => toggleKeyHelp(actions) },
    { id: 'escape', group: 'Window', name: 'Close the topmost panel', keys: ['Escape'], overModal: true, run: closeTopmost },
    { id: 'settings', group: 'Window', name: 'Open settings', keys: ['Ctrl+,'], when: () => !isSettingsOpen(), run: press('settings-btn') },
    { id: 'reconnect', group: 'Window', name: 'Reconnect the alert feed', keys: [], run: () => reconnect() },
    { id: 'always-on-top', group: 'Window', name: 'Always on top on / off', keys: [], run: press('always-on-top') },
    { id: 'inspector', group: 'Window', name: 'Open the web inspector', keys: ['Ctrl+Shift+I', 'Ctrl+Shift+D'], run: windowCommand('open_devtools', 'Failed to open devtools:') },
    // closing the main window quits, as the desktop's last window would
    { id: 'close-window', group: 'Window', name: 'Close this window', keys: ['Ctrl+W'], run: closeThisWindow },
    { id: 'quit', group: 'Window', name: 'Quit', keys: ['Ctrl+Q'], run: windowCommand('quit_app', 'Failed to quit:') },
    // windows
    { id: 'new-window', group: 'Windows', name: 'Open a new alert window', keys: ['Ctrl+N'], run: () => openWindow('alerts', pageState()) },
    ...[['news', 'news pane'], ['patterns', 'pattern pane'], ['dossier', 'dossier']].map(([kind, what]) => ({
      id: `pop-${kind}`, group: 'Windows', name: thisWindow.kind === kind ? `Put the ${what} back into the main window` : `Pop the ${what} out into a window / back in`,
      keys: [], when: () => isMainWindow() || thisWindow.kind === kind, run: () => togglePopOut(kind),
    })),
    ...['', ...LINK_COLOURS].map((c) => ({
      id: `link-${c || 'none'}`, group: 'Windows', name: c ? `Link this window: ${c}` : 'Unlink this window', keys: [], when: () => state.windowLink !== c, run: () => setLink(c),
    })),
    { id: 'reset-layout', group: 'Windows', name: 'Reset the layout to one window', keys: [], run: resetLayout },
  ];
  for (const a of list) {
    a.keys = a.keys.map((k) => {
      const text = typeof k === 'string' ? k : k.key;
      return { text, spec: parseKey(text), in: typeof k === 'string' ? null : k.in, label: keyLabel(text) + (typeof k === 'string' ? '' : ' (table)') };
    });
  }
  return list;
}

export let actions = [];

// The palette's entry for a typed symbol ("tsla" → open TSLA's dossier), or null.
function symbolEntry(query) {
  const symbol = symbolFromQuery(query);
  if (!symbol) return null;
  return { id: 'open-symbol', group: 'Dossier', name: `Open the dossier of ${symbol}`, keys: [], run: () => openSymbolDossier(symbol) };
}

// A dialog or overlay that takes the page's attention: single keys wait until it is closed.
function modalOpen() {
  return isSettingsOpen() || isNewsModalOpen() || isKeyHelpOpen();
}

export function handleKey(e) {
  if (isPaletteOpen()) return; // the palette's field has the keys
  const target = e.target;
  // Typing goes to the field. A choice list keeps its letters and arrows, but Escape still
  // closes the dialog it is in.
  const inChoice = target?.tagName === 'SELECT';
  if (isTypingTarget(target) && !inChoice) return;
  // Enter on a button presses that button.
  const onButton = target instanceof Element && target.closest('button, a[href]') !== null;
  const modal = modalOpen();
  for (const action of actions) {
    for (const k of action.keys) {
      if (!keyMatches(k.spec, e)) continue;
      if (k.in && !(target instanceof Element && target.closest(k.in))) continue;
      if (inChoice && k.text !== 'Escape') continue;
      if (modal && !k.spec.ctrl && !action.overModal) continue;
      if (onButton && k.text === 'Enter') continue;
      if (action.run(e) === false) continue;
      // Escape keeps its default when nothing was open; every other handled key is ours
      e.preventDefault();
      return;
    }
  }
}

export function wireKeys() {
  actions = buildActions();
  wirePalette();
  document.addEventListener('keydown', handleKey);
}
