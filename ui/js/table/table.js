// The alert table: what it holds (full render, new alerts once per frame; table_view.js draws
// it), counters, the feed badge, pause, clear and reconnect.

import { invoke } from '../base/bridge.js';
import { countEvent, SLOW_MS } from '../base/diagnostics.js';
import { filterContext, maxAlerts, MAX_RENDERED_ALERTS, MAX_TABLE_ROWS, state } from '../base/state.js';
import { alertKey, passesFilter, placeByTime, groupAlerts } from '../base/filter_logic.js';
import { createOrders } from './alert_order.js';
import { el } from '../base/dom.js';
import { alertRowKinds, FLASH_MS, showRepeatCount, wireRowActions } from './rows.js';
import { forgetRepeats, noteArrival, recountRepeats } from './repeats.js';
import { benchOff } from '../base/bench_switches.js';
import { drawNow, scheduleRender } from '../base/scheduler.js';
import { countAdded, countRemoved, typeCounts } from './tally.js';
import { refreshBanner } from './banner.js';
import { clearSelectionAndSearch } from './sidebar.js';
import { applyCachedNewsContext } from '../panes/panes.js';
import {
  allLines,
  prependLines,
  scrollLinesIntoView,
  selectedAlert,
  setLines,
  elementOf,
  setSelectedAlert,
} from './table_view.js';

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

// Alerts that arrived since the last frame, oldest first. Whatever comes in between two frames
// is filtered and drawn once, in the next one. More than the table can hold is never kept.
let pendingNew = [];
const PENDING_KEEP = MAX_TABLE_ROWS / 2;

// The lines (table rows) of one alert, or of a group's representative.
function alertLines(alert, group = null, newUntil = 0) {
  return alertRowKinds(alert).map((kind) => ({ kind, alert, group, newUntil }));
}

// The held alerts in the table's sort order, kept up to date as they arrive.
const orders = createOrders();

// The held alerts that pass the filters, in the table's order (before grouping).
export function filteredAlerts() {
  const ctx = filterContext();
  return orders.sorted(state.alerts, state.sortColumn, state.sortDirection).filter((a) => passesFilter(a, ctx));
}

// The first `limit` alerts of the sorted list that pass the filters: only as far as needed.
function firstPassing(sorted, ctx, limit) {
  const out = [];
  for (let i = 0; i < sorted.length && out.length < limit; i += 1) {
    if (passesFilter(sorted[i], ctx)) out.push(sorted[i]);
  }
  return out;
}

// Called after each full redraw: a filter, sort or grouping change reaches other tables too.
const fullRenderHooks = [];
export function onFullRender(fn) {
  fullRenderHooks.push(fn);
}

export function renderAlerts() {
  const started = performance.now();
  // the full render draws every held alert, so alerts still waiting for the next frame are dropped
  pendingNew = [];
  const ctx = filterContext();
  const sorted = orders.sorted(state.alerts, state.sortColumn, state.sortDirection);
  // a group counts every member that passes, so the grouped table reads them all
  const visible = state.groupingEnabled
    ? sorted.filter((a) => passesFilter(a, ctx))
    : firstPassing(sorted, ctx, MAX_RENDERED_ALERTS);
  const lines = [];
  if (visible.length === 0) {
    lines.push({ kind: 'empty', alert: null, group: null, newUntil: 0 });
  } else if (state.groupingEnabled) {
    for (const g of groupAlerts(visible, MAX_RENDERED_ALERTS)) {
      lines.push(...alertLines(g.representative, g));
      if (g.count > 1 && state.expandedGroups.has(g.key)) {
        for (const m of g.members.slice(1)) lines.push({ kind: 'child', alert: m, group: g, newUntil: 0 });
      }
    }
  } else {
    for (const a of visible.slice(0, MAX_RENDERED_ALERTS)) lines.push(...alertLines(a));
  }
  setLines(lines);
  refreshBanner();
  for (const fn of fullRenderHooks) fn();
  const took = performance.now() - started;
  if (took > SLOW_MS) {
    console.warn(
      `[DIAG] renderAlerts took ${Math.round(took)}ms (${state.alerts.length} alerts, ${lines.length} DOM rows)`,
    );
  }
}

// The rows the table holds, top to bottom (drawn or not): what the page tests and the
// diagnostics count.
export function tableRows() {
  return allLines().map((l) => ({ kind: l.kind, symbol: l.alert?.symbol ?? null }));
}

// Cuts the held list to the most it keeps; returns the alerts cut.
function trimAlerts() {
  const max = maxAlerts();
  if (state.alerts.length <= max) return [];
  const removed = state.alerts.slice(max);
  countRemoved(removed);
  forgetRepeats(removed);
  state.alerts.length = max;
  return removed;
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
  const grown = noteArrival(alert);
  if (grown) redrawRepeatCount(grown);
  if (state.isPaused) {
    state.pausedAlerts.unshift(alert);
    pauseLabel();
    return;
  }
  if (alert?.recovered === true) {
    // Fetched after a reconnect: older than the live alerts that came since, so it goes where
    // its time belongs, and the table is drawn again in the next frame, without a flash.
    placeByTime(state.alerts, alert);
    orders.changed();
    countAdded(alert);
    trimAlerts();
    scheduleRender('symbols', 'stats', 'alerts');
    return;
  }
  state.alerts.unshift(alert);
  countAdded(alert);
  orders.added(state.alerts, alert, trimAlerts());
  if (state.groupingEnabled) {
    // the grouped table is always drawn whole
    scheduleRender('symbols', 'stats', 'alerts');
    return;
  }
  pendingNew.push(alert);
  if (pendingNew.length > 2 * PENDING_KEEP) pendingNew = pendingNew.slice(-PENDING_KEEP);
  scheduleRender('symbols', 'stats', 'new-alerts');
}

// The count of a drawn alert grew: its first row shows the new count at once; rows not drawn
// take it when they are (the count is part of the row's look).
function redrawRepeatCount(first) {
  if (state.groupingEnabled) return; // the grouped table is drawn whole for every alert
  for (const line of allLines()) {
    if (line.alert !== first || line.kind !== 'row1') continue;
    const tr = elementOf(line);
    if (tr) showRepeatCount(tr, first);
  }
}

// The new alerts of one frame that pass the filters go in at the top, newest first, flashing,
// whatever the sort column; only as many as the row cap keeps are built.
export function drawNewAlerts() {
  const list = pendingNew;
  pendingNew = [];
  if (list.length === 0 || state.groupingEnabled) return;
  const ctx = filterContext();
  const until = benchOff('flash') ? 0 : performance.now() + FLASH_MS;
  const added = [];
  for (let i = list.length - 1; i >= 0 && added.length < MAX_TABLE_ROWS; i -= 1) {
    // a repeat within the cooldown is listed without the flash
    if (passesFilter(list[i], ctx)) added.push(...alertLines(list[i], null, list[i]?.cooldown_repeat === true ? 0 : until));
  }
  if (added.length === 0) return;
  if (allLines()[0]?.kind === 'empty') setLines([]);
  prependLines(added, MAX_TABLE_ROWS);
}

// The whole page view after a change of the alert list made by the user.
export function drawAllNow() {
  drawNow('symbols', 'stats', 'alerts');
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
    state.alerts = withRecoveredInPlace(state.pausedAlerts, state.alerts);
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
  recountRepeats(state.alerts);
  state.pausedAlerts = [];
  state.isPaused = false;
  pauseLabel();
  clearSelectionAndSearch();
  drawNow('symbols', 'stats', 'alerts', 'news', 'patterns');
}

// status: {connected, protocol} or a bare boolean.
export function showConnectionStatus(status) {
  const connected = typeof status === 'boolean' ? status : status?.connected === true;
  const protocol = typeof status === 'object' && status !== null && connected ? status.protocol : undefined;
  const badge = $('connection-status');
  badge.className = `status ${connected ? 'connected' : 'disconnected'}`;
  document.body.classList.toggle('alerts-connected', connected);
  const text = el('span', 'status-text', connected ? 'Connected' : 'Disconnected');
  if (protocol) badge.replaceChildren(el('span', 'status-protocol', protocol), text);
  else badge.replaceChildren(text);
  console.log('Alerts connection status:', connected ? 'Connected' : 'Disconnected', protocol ?? '');
}

export async function reconnect() {
  console.log('Manual reconnect requested');
  const badge = $('connection-status');
  badge.className = 'status reconnecting';
  document.body.classList.remove('alerts-connected');
  badge.replaceChildren(el('span', 'status-text', 'Reconnecting...'));
  try {
    await invoke('reconnect');
  } catch (err) {
    console.error('Reconnect failed:', err);
    showConnectionStatus(false);
  }
}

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
  const place = (now, old) =>
    withRecoveredInPlace(now.filter((a) => !old.has(a)).concat(missing), now.filter((a) => old.has(a)));
  if (state.isPaused) {
    state.pausedAlerts = place(state.pausedAlerts, beforePaused);
    pauseLabel();
    return missing.length;
  }
  state.alerts = place(state.alerts, before);
  trimAlerts();
  recountRepeats(state.alerts);
  drawAllNow();
  return missing.length;
}

// `newer` (newest first) put in front of `list`, except the recovered alerts among them, which go
// where their time belongs.
function withRecoveredInPlace(newer, list) {
  const merged = newer.filter((a) => a?.recovered !== true).concat(list);
  for (const a of newer) if (a?.recovered === true) placeByTime(merged, a);
  return merged;
}

// Newest-first history merged in front of the held list, skipping alerts already held.
export function mergeHistory(history) {
  const held = new Set(state.alerts.map(alertKey));
  const kept = history.filter((a) => !held.has(alertKey(a)));
  if (kept.length > 0) {
    state.alerts = kept.concat(state.alerts);
    drawAllNow();
  }
  return kept.length;
}

// First and last line of the alert shown from line `i` on: its two or three rows, or one
// group member's row.
function alertSpan(lines, i) {
  let last = i;
  if (lines[i].kind !== 'child') {
    while (last + 1 < lines.length && lines[last + 1].alert === lines[i].alert && lines[last + 1].kind !== 'row1') last += 1;
  }
  return [i, last];
}

const startsAlert = (line) => line.kind === 'row1' || line.kind === 'child';

// j/k (and the arrows in the table) move the keyboard's choice of alert, scrolling it into view.
export function moveSelection(step) {
  const lines = allLines();
  const current = selectedAlert();
  let at = current === null ? -1 : lines.findIndex((l) => l.alert === current && startsAlert(l));
  if (at < 0) {
    at = lines.findIndex(startsAlert);
  } else {
    let i = at + step;
    while (i >= 0 && i < lines.length && !startsAlert(lines[i])) i += step;
    if (i >= 0 && i < lines.length) at = i;
  }
  if (at < 0) return;
  setSelectedAlert(lines[at].alert);
  scrollLinesIntoView(...alertSpan(lines, at));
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
  wireRowActions($('alert-tbody'), { openDossier, showContextMenu, toggleGroup });
}
