// The alert table: full render, the new-alert fast path, counters, the feed badge, pause,
// clear and reconnect.

import { invoke } from './bridge.js';
import { countEvent, SLOW_MS } from './diagnostics.js';
import { filterContext, maxAlerts, MAX_RENDERED_ALERTS, MAX_TABLE_ROWS, state } from './state.js';
import { alertKey, passesFilter, sortAlerts, groupAlerts } from './filter_logic.js';
import { createAlertRows, createGroupChildRow, el, FLASH_MS } from './rows.js';
import { scheduleRender } from './scheduler.js';
import { countAdded, countRemoved, typeCounts } from './tally.js';
import { refreshBanner } from './filters.js';
import { recountSymbols, renderSymbols, clearSelectionAndSearch } from './sidebar.js';
import { applyCachedNewsContext, renderNews, renderPatterns } from './panes.js';

const $ = (id) => document.getElementById(id);

// counter id -> alert_type, in the order of the header.
export const COUNTERS = [
  ['stat-hod-count', 'hod_break'],
  ['stat-lod-count', 'lod_break'],
  ['stat-vol-count', 'volume_acceleration'],
  ['stat-om-count', 'open_momentum'],
  ['stat-top-count', 'top_reversal'],
  ['stat-bot-count', 'bottom_reversal'],
  ['stat-sq-count', 'squeeze'],
  ['stat-msq-count', 'micro_squeeze'],
  ['stat-fade-count', 'fade_entry'],
  ['stat-hod-rev-count', 'hod_reversal'],
  ['stat-lod-bnc-count', 'lod_bounce'],
];

// A counter's text is written only when it changes: during a burst most kinds keep their count
// from one frame to the next, and an unchanged text need not be laid out again.
function setCount(id, n) {
  const node = $(id);
  const text = String(n);
  if (node.textContent !== text) node.textContent = text;
}

export function renderStats() {
  const counts = typeCounts();
  for (const [id, type] of COUNTERS) setCount(id, counts.get(type) ?? 0);
  setCount('stat-total-count', state.alerts.length);
}

// Alerts that passed the filter in the current task, oldest first. The shell hands the page
// a whole batch of events in one script evaluation; their rows go in together when it ends,
// before anything else can run, as one fragment.
let pendingNew = [];

function tbody() {
  return $('alert-tbody');
}

function emptyStateRow() {
  const tr = el('tr', 'empty-state-row');
  const td = el('td', 'empty-state');
  td.colSpan = 8;
  td.append(el('div', 'empty-title', 'No alerts yet'), el('div', 'empty-text', 'Waiting for alerts...'));
  tr.append(td);
  return tr;
}

export function renderAlerts() {
  const started = performance.now();
  // the full render draws every held alert, so rows still waiting to be inserted are dropped
  pendingNew = [];
  const body = tbody();
  const ctx = filterContext();
  const visible = sortAlerts(
    state.alerts.filter((a) => passesFilter(a, ctx)),
    state.sortColumn,
    state.sortDirection,
  );
  const frag = document.createDocumentFragment();
  if (visible.length === 0) {
    frag.append(emptyStateRow());
  } else if (state.groupingEnabled) {
    for (const g of groupAlerts(visible).slice(0, MAX_RENDERED_ALERTS)) {
      frag.append(...createAlertRows(g.representative, false, g));
      if (g.count > 1 && state.expandedGroups.has(g.key)) {
        for (const m of g.members.slice(1)) frag.append(createGroupChildRow(m, g.key));
      }
    }
  } else {
    for (const a of visible.slice(0, MAX_RENDERED_ALERTS)) frag.append(...createAlertRows(a, false));
  }
  body.replaceChildren(frag);
  refreshBanner();
  const took = performance.now() - started;
  if (took > SLOW_MS) {
    console.warn(
      `[DIAG] renderAlerts took ${Math.round(took)}ms (${state.alerts.length} alerts, ${body.rows.length} DOM rows)`,
    );
  }
}

function trimAlerts() {
  const max = maxAlerts();
  if (state.alerts.length > max) {
    countRemoved(state.alerts.slice(max));
    state.alerts.length = max;
  }
}

function pauseLabel() {
  $('pause-btn').textContent = state.isPaused ? `Resume (${state.pausedAlerts.length})` : 'Pause';
  $('pause-btn').classList.toggle('paused', state.isPaused);
}

export function addAlert(alert) {
  countEvent();
  // Read with the list at the last resync already, and only now arriving as an event.
  if (resynced.size > 0 && resynced.delete(alertKey(alert))) return;
  applyCachedNewsContext(alert);
  if (state.isPaused) {
    state.pausedAlerts.unshift(alert);
    pauseLabel();
    return;
  }
  state.alerts.unshift(alert);
  countAdded(alert);
  trimAlerts();
  scheduleRender('symbols', 'stats');
  if (state.groupingEnabled) {
    scheduleRender('alerts');
    return;
  }
  if (!passesFilter(alert, filterContext())) return;
  pendingNew.push(alert);
  if (pendingNew.length === 1) queueMicrotask(insertNewRows);
}

function insertNewRows() {
  const list = pendingNew;
  pendingNew = [];
  if (list.length === 0) return;
  const body = tbody();
  // the empty-state row, when showing, is the body's only row
  if (body.firstElementChild?.classList.contains('empty-state-row')) body.replaceChildren();
  // Newest first, and only as many alerts as the row cap can keep: inserting the older
  // ones one by one would only see them trimmed again at once.
  const frag = document.createDocumentFragment();
  const rows = [];
  for (let i = list.length - 1; i >= 0 && rows.length < MAX_TABLE_ROWS; i -= 1) {
    rows.push(...createAlertRows(list[i], true));
  }
  frag.append(...rows);
  body.prepend(frag);
  // the body holds only rows; counting children skips the live rows collection's walk
  while (body.childElementCount > MAX_TABLE_ROWS) body.lastElementChild.remove();
  setTimeout(() => {
    for (const r of rows) r.classList.remove('new-row');
  }, FLASH_MS);
}

// The whole page view after a change of the alert list made by the user.
export function drawAllNow() {
  recountSymbols();
  renderStats();
  renderSymbols();
  renderAlerts();
}

export function togglePause() {
  if (!state.isPaused) {
    state.isPaused = true;
    pauseLabel();
    return;
  }
  state.isPaused = false;
  pauseLabel();
  if (state.pausedAlerts.length > 0) {
    state.alerts = state.pausedAlerts.concat(state.alerts);
    state.pausedAlerts = [];
    trimAlerts();
    drawAllNow();
  }
}

export async function clearAlerts() {
  try {
    await invoke('clear_alerts');
  } catch (err) {
    console.error('Failed to clear alerts:', err);
    return;
  }
  state.alerts = [];
  state.pausedAlerts = [];
  state.isPaused = false;
  pauseLabel();
  clearSelectionAndSearch();
  drawAllNow();
  renderNews();
  renderPatterns();
}

// status: {connected, protocol} or a bare boolean.
export function showConnectionStatus(status) {
  const connected = typeof status === 'boolean' ? status : status?.connected === true;
  const protocol = typeof status === 'object' && status !== null && connected ? status.protocol : undefined;
  const badge = $('connection-status');
  badge.className = `status ${connected ? 'connected' : 'disconnected'}`;
  const text = el('span', 'status-text', connected ? 'Connected' : 'Disconnected');
  if (protocol) badge.replaceChildren(el('span', 'status-protocol', protocol), text);
  else badge.replaceChildren(text);
  console.log('Alerts connection status:', connected ? 'Connected' : 'Disconnected', protocol ?? '');
}

export async function reconnect() {
  console.log('Manual reconnect requested');
  const badge = $('connection-status');
  badge.className = 'status reconnecting';
  badge.replaceChildren(el('span', 'status-text', 'Reconnecting...'));
  try {
    await invoke('reconnect');
  } catch (err) {
    console.error('Reconnect failed:', err);
    showConnectionStatus(false);
  }
}

// Newest-first history merged in front of the held list, skipping alerts already held.
// The core stopped sending alerts one by one while the page was behind ("alerts-resync"); its
// list holds every one of them. Those the page does not hold yet go in where they belong: after
// the ones that arrived since the resync was announced, before the older ones.
// keys of the alerts the last resync brought in
let resynced = new Set();

export async function resyncAlerts() {
  const before = new Set(state.alerts);
  const beforePaused = new Set(state.pausedAlerts);
  let list;
  try {
    list = await invoke('get_alerts');
  } catch (err) {
    console.error('Failed to re-read alerts:', err);
    return 0;
  }
  if (!Array.isArray(list)) return 0;
  const held = new Set(state.alerts.concat(state.pausedAlerts).map(alertKey));
  const missing = list.filter((a) => !held.has(alertKey(a)));
  resynced = new Set(missing.map(alertKey));
  if (missing.length === 0) return 0;
  for (const a of missing) applyCachedNewsContext(a);
  const place = (now, old) => now.filter((a) => !old.has(a)).concat(missing, now.filter((a) => old.has(a)));
  if (state.isPaused) {
    state.pausedAlerts = place(state.pausedAlerts, beforePaused);
    pauseLabel();
    return missing.length;
  }
  state.alerts = place(state.alerts, before);
  trimAlerts();
  drawAllNow();
  return missing.length;
}

export function mergeHistory(history) {
  const held = new Set(state.alerts.map(alertKey));
  const kept = history.filter((a) => !held.has(alertKey(a)));
  if (kept.length > 0) {
    state.alerts = kept.concat(state.alerts);
    drawAllNow();
  }
  return kept.length;
}

export function wireTable({ openDossier, showContextMenu, toggleGroup }) {
  $('pause-btn').addEventListener('click', togglePause);
  $('clear-btn').addEventListener('click', clearAlerts);
  $('reconnect-btn').addEventListener('click', reconnect);
  $('always-on-top').addEventListener('change', async (e) => {
    try {
      await invoke('set_always_on_top', { enabled: e.target.checked });
    } catch (err) {
      console.error('Failed to set always-on-top:', err);
    }
  });
  const body = tbody();
  body.addEventListener('click', (e) => {
    const icon = e.target.closest('.group-expand-icon');
    if (icon) {
      toggleGroup(icon.dataset.groupKey);
      return;
    }
    const row = e.target.closest('tr[data-symbol]');
    if (row) openDossier(row.dataset.symbol, row.dataset.alertTimestamp, Number(row.dataset.alertPrice));
  });
  body.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('tr[data-symbol]');
    if (!row) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, row.dataset.symbol, row.dataset.alertTimestamp, Number(row.dataset.alertPrice));
  });
}
