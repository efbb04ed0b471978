// Page entry: listeners first, then the controls, then the state reads; the start-up history
// (which can take the service's full time-out) fills in last, under live controls.

import { invoke, listen } from './js/base/bridge.js';
import { startDiagnostics } from './js/base/diagnostics.js';
import { state } from './js/base/state.js';
import {
  addAlert,
  drawAllNow,
  drawNewAlerts,
  mergeHistory,
  renderAlerts,
  resyncAlerts,
  renderStats,
  showConnectionStatus,
  tableRows,
  wireTable,
} from './js/table/table.js';
import {
  loadFilterSettings,
  refreshSortIndicators,
  saveFilterSettings,
  toggleGroup,
  wireFilters,
} from './js/table/filters.js';
import { loadSoundSettings, playAlertSound } from './js/signal/sound.js';
import { alertArrived, audioAlertArrived } from './js/signal/signal.js';
import { recountRepeats } from './js/table/repeats.js';
import { loadWatchlist, onWatchlistChange } from './js/signal/watchlist.js';
import { registerSection, scheduleRender } from './js/base/scheduler.js';
import { recountSymbols, renderSymbols, wireSidebar } from './js/table/sidebar.js';
import { showContextMenu, wireContextMenu } from './js/window/context_menu.js';
import { openSymbolDossier, wireDossier } from './js/dossier/dossier.js';
import {
  addNewsArticle,
  addPattern,
  handleNewsContext,
  mergeRecentNews,
  showNewsKeywords,
  renderNews,
  renderPatterns,
  showNewsStatus,
  showPatternStatus,
  wirePanes,
} from './js/panes/panes.js';
import { wirePreview } from './js/dossier/preview.js';
import { applySavedSizes, setupResizeHandles } from './js/panes/resize.js';
import { applyColorSchemes, settingsChanged, wireSettingsDialog } from './js/settings/settings_dialog.js';
import { readSettings, takeSettingsEvent } from './js/base/settings_store.js';
import { wireKeys } from './js/window/commands.js';
import { startFeedHealth } from './js/window/feed_health.js';
import { startTimedMutes } from './js/table/timed_mute.js';
import { wireHistory } from './js/journal/history.js';
import { pauseReplay, wireReplay } from './js/journal/replay.js';
import { wireViews } from './js/table/views.js';
import { restoreWindow, wireWindows } from './js/window/windows.js';
import { isMainWindow } from './js/base/window_role.js';
import { benchOff, benchProbe } from './js/base/bench_switches.js';
import { startFrameProbe } from './js/window/bench_frames.js';

const $ = (id) => document.getElementById(id);

// A benchmark switch (never a user setting) turns one activity off for a memory soak.
const skip = (name, fn) => (benchOff(name) ? () => {} : fn);

registerSection('symbols', skip('symbols', () => {
  recountSymbols();
  renderSymbols();
}));
registerSection('stats', skip('stats', renderStats));
registerSection('alerts', renderAlerts);
registerSection('new-alerts', drawNewAlerts);
registerSection('news', skip('panes', renderNews));
registerSection('patterns', skip('panes', renderPatterns));

const LISTENERS = [
  // Tones and spoken lines come from the main window only, not once per window.
  ['new-alert', skip('draw', (e) => {
    addAlert(e.payload);
    if (isMainWindow()) alertArrived(e.payload);
  })],
  ['connection-status', (e) => showConnectionStatus(e.payload)],
  ['audio-alert', () => isMainWindow() && audioAlertArrived()],
  ['error', (e) => console.error('Error from backend:', e.payload)],
  ['new-pattern', (e) => addPattern(e.payload)],
  ['pattern-connection-status', (e) => showPatternStatus(e.payload)],
  ['new-news', (e) => addNewsArticle(e.payload)],
  ['news-connection-status', (e) => showNewsStatus(e.payload)],
  ['news-context', (e) => handleNewsContext(e.payload)],
  // A click on a desktop notification brings the window forward with that symbol's dossier.
  ['open-symbol-dossier', (e) => {
    console.log(`Opening the dossier of ${e.payload?.symbol} for a desktop notification`);
    openSymbolDossier(e.payload?.symbol);
  }],
  // Events collapsed while the page was behind; `audio` when a tier-A tone was among them: one
  // tone for the lot.
  ['alerts-resync', (e) => {
    if (e.payload?.audio === true && isMainWindow()) playAlertSound();
    resyncAlerts();
  }],
  // The core's settings changed under the page (a key taken from the secret store late).
  ['settings-changed', (e) => {
    if (takeSettingsEvent(e.payload)) settingsChanged(e.payload);
  }],
];

async function step(failText, fn) {
  try {
    await fn();
  } catch (err) {
    console.error(failText, err);
  }
}

function applySettings(settings) {
  state.currentSettings = settings;
  loadSoundSettings(settings);
  loadFilterSettings(settings);
  state.colorSchemes = {
    float: typeof settings.float_color_scheme === 'string' ? settings.float_color_scheme : 'green-cyan-red',
    volume: typeof settings.volume_color_scheme === 'string' ? settings.volume_color_scheme : 'orange-magenta',
  };
  applyColorSchemes(state.colorSchemes);
  state.filterNewsBySymbol = settings.filter_news_by_symbol !== false;
  state.filterPatternsBySymbol = settings.filter_patterns_by_symbol !== false;
  $('filter-news-by-symbol').checked = state.filterNewsBySymbol;
  $('filter-patterns-by-symbol').checked = state.filterPatternsBySymbol;
  showNewsKeywords(settings);
  renderAlerts();
  console.log('Loaded settings:', { websocket_url: settings.websocket_url, api_url: settings.api_url });
}

const TIP_MS = 8000;
const FADE_MS = 300;

function showStartupTip() {
  const tip = $('startup-tip');
  let timer = null;
  const dismiss = () => {
    if (tip.classList.contains('hiding') || tip.classList.contains('hidden')) return;
    clearTimeout(timer);
    tip.classList.add('hiding');
    setTimeout(() => tip.classList.add('hidden'), FADE_MS);
  };
  tip.addEventListener('click', dismiss);
  tip.classList.remove('hidden');
  timer = setTimeout(dismiss, TIP_MS);
}

function wireOverlays() {
  wireSettingsDialog();
  wireKeys();
}

async function start() {
  if (!benchOff('diag')) startDiagnostics({
    alertCount: () => state.alerts.length,
    rowCount: () => tableRows().length,
  });
  refreshSortIndicators();
  renderAlerts();
  invoke('get_version')
    .then((v) => {
      $('version-badge').textContent = `v${v}`;
    })
    .catch((err) => console.error('Failed to get version:', err));

  for (const [name, handler] of LISTENERS) {
    await step(`Failed to listen to ${name}:`, () => listen(name, handler));
  }

  wireTable({ openDossier: openSymbolDossier, showContextMenu, toggleGroup });
  wireFilters();
  wireSidebar({ showContextMenu });
  wireContextMenu();
  wireDossier();
  wirePanes({ openDossier: openSymbolDossier, showContextMenu, saveFilterSettings });
  wirePreview(document.querySelector('.table-scroll'));
  wireHistory({ openDossier: openSymbolDossier, showContextMenu });
  wireReplay({ openDossier: openSymbolDossier, showContextMenu, toggleGroup });
  wireViews({
    // The keyboard lands where each view starts: the symbol to search, the Start of a replay.
    show: { history: () => $('history-symbol').focus(), replay: () => $('replay-start-btn').focus() },
    leave: { replay: pauseReplay },
  });
  wireOverlays();
  // A watchlist mark is part of a drawn row's look and of the sidebar's items.
  onWatchlistChange(() => scheduleRender('symbols', 'alerts'));
  await wireWindows();
  startTimedMutes();
  if (!benchOff('health')) startFeedHealth();
  if (benchProbe('frames')) startFrameProbe();
  setupResizeHandles();

  await step('Failed to get initial alerts:', async () => {
    const list = await invoke('get_alerts');
    state.alerts = Array.isArray(list) ? list : [];
    recountRepeats(state.alerts);
    drawAllNow();
  });
  await step('Failed to get connection status:', async () =>
    showConnectionStatus(await invoke('get_connection_status')),
  );
  await step('Failed to get pattern connection status:', async () =>
    showPatternStatus(await invoke('get_pattern_connection_status')),
  );
  await step('Failed to get news connection status:', async () =>
    showNewsStatus(await invoke('get_news_connection_status')),
  );
  await step('Failed to get settings:', async () => applySettings(await readSettings()));
  if (state.currentSettings) applySavedSizes(state.currentSettings);
  await restoreWindow();
  // The tip explains the alert table's volumes: only the main window shows it, once.
  if (isMainWindow()) showStartupTip();

  // Both go to the service and may each take its full time-out: asked together, each list
  // showing that it is loading until its answer comes.
  await Promise.all([
    loadHistory(state.alertHistory, 'Failed to fetch historical alerts:', redrawIfEmpty, async () => {
      const list = await invoke('fetch_recent_alerts', {});
      const history = Array.isArray(list) ? list : [];
      const added = mergeHistory(history);
      console.log(`Loaded ${history.length} historical alerts from API (${added} new after dedup)`);
    }),
    loadHistory(state.newsHistory, 'Failed to fetch historical news:', renderNews, async () => {
      const list = await invoke('fetch_recent_news', {});
      const history = Array.isArray(list) ? list : [];
      const added = mergeRecentNews(history);
      console.log(`Loaded ${history.length} historical news from API (${added} new after dedup)`);
    }),
    loadWatchlist(),
  ]);
  document.documentElement.dataset.ready = 'true';
}

// The history's state shows only in the empty table; a table with rows is left as drawn.
function redrawIfEmpty() {
  if (tableRows()[0]?.kind === 'empty') renderAlerts();
}

// One start-up history read; `history` (state.alertHistory or state.newsHistory) tells the empty
// list what to say meanwhile, and why nothing came when it failed.
async function loadHistory(history, failText, redraw, fn) {
  history.status = 'loading';
  redraw();
  try {
    await fn();
    history.status = 'done';
  } catch (err) {
    console.error(failText, err);
    history.status = 'failed';
    history.error = err instanceof Error ? err.message : String(err);
  }
  redraw();
}

start();
