// The Replay tab: the journal's alerts played again from a chosen time at 1×, 10×, 60× or as
// fast as they come, into a table of its own drawn with the live rows (new ones flash), through
// the sidebar's filters and the grouping, under a "REPLAY 10:31:05 · 10×" banner, with pause,
// step and a jump ten minutes ahead. It reads the journal only: the live list, the cache, the
// counters and the desktop's notifications never see a replayed alert, and its tones are off
// unless asked for.

import { invoke } from '../base/bridge.js';
import { groupAlerts, passesFilter } from '../base/filter_logic.js';
import { formatTime, parseInstant } from '../base/format.js';
import { alertRowKinds, fillAlertRow, FLASH_MS, newRowElement, wireRowActions } from '../table/rows.js';
import { filterContext, MAX_RENDERED_ALERTS, MAX_TABLE_ROWS, state } from '../base/state.js';
import { batchTone, playSignalTone } from '../signal/signal.js';
import { maySound } from '../signal/watchlist.js';
import { onFullRender } from '../table/table.js';

const $ = (id) => document.getElementById(id);

export const REPLAY_TICK_MS = 100;
export const MAX_BATCH = 50; // alerts a tick plays at the fastest speed
export const JUMP_MS = 10 * 60_000;
const PAGE = 500;
const REFILL_BELOW = 100;

const timeOf = (alert) => parseInstant(alert.timestamp);

// The alerts of `queue` (oldest first) that are due once the replay clock has run `elapsedMs`
// of real time at `speed` (1, 10, 60, or 'max': the next MAX_BATCH at once, the clock following
// them). Returns the new clock, the due alerts and the rest of the queue.
export function advanceReplay({ clock, queue, speed }, elapsedMs) {
  if (speed === 'max') {
    const due = queue.slice(0, MAX_BATCH);
    return { clock: due.length ? Math.max(clock, timeOf(due.at(-1))) : clock, due, rest: queue.slice(due.length) };
  }
  return dueUntil(queue, clock + elapsedMs * speed);
}

// The clock moved ahead by `ms` at once: everything up to the new time is due.
export function jumpReplay({ clock, queue }, ms) {
  return dueUntil(queue, clock + ms);
}

// The next alert alone, the clock set to its time.
export function stepReplay({ clock, queue }) {
  if (queue.length === 0) return { clock, due: [], rest: queue };
  return { clock: Math.max(clock, timeOf(queue[0])), due: queue.slice(0, 1), rest: queue.slice(1) };
}

function dueUntil(queue, clock) {
  let n = 0;
  while (n < queue.length && !(timeOf(queue[n]) > clock)) n += 1;
  return { clock, due: queue.slice(0, n), rest: queue.slice(n) };
}

export function replayBanner(clock, speed, paused) {
  const at = formatTime(new Date(clock).toISOString());
  return `REPLAY ${at} · ${speed === 'max' ? 'MAX' : `${speed}×`}${paused ? ' · PAUSED' : ''}`;
}

const run = {
  clock: 0,
  speed: 10,
  queue: [],
  played: [], // newest first, what the table can show
  after: null, // the journal's cursor for the next page; null once the journal is read to its end
  started: false,
  playing: false,
  loading: false,
  timer: null,
  lastTick: 0,
  generation: 0, // bumped by each Start, so that an older page's answer is dropped
};

function speedFromPicker() {
  const v = $('replay-speed').value;
  return v === 'max' ? 'max' : Number(v);
}

function showBanner() {
  const banner = $('replay-banner');
  banner.classList.toggle('hidden', !run.started);
  if (run.started) banner.textContent = replayBanner(run.clock, run.speed, !run.playing);
  $('replay-pause-btn').textContent = run.playing ? 'Pause' : 'Resume';
  for (const id of ['replay-pause-btn', 'replay-step-btn', 'replay-jump-btn']) $(id).disabled = !run.started;
}

function setStatus(text) {
  $('replay-status').textContent = text;
}

async function loadMore(from = null) {
  if (run.loading || (from === null && run.after === null)) return;
  run.loading = true;
  const generation = run.generation;
  try {
    const args = { limit: PAGE };
    if (from !== null) args.from = from;
    else args.after = run.after;
    const page = await invoke('read_journal', args);
    if (generation !== run.generation) return;
    const rows = Array.isArray(page?.rows) ? page.rows : [];
    run.queue = run.queue.concat(rows);
    run.after = Number.isSafeInteger(page?.next) ? page.next : null;
  } catch (err) {
    if (generation === run.generation) {
      setStatus(`Replay failed: ${err}`);
      pause();
    }
    console.error('Replay read failed:', err);
  } finally {
    if (generation === run.generation) run.loading = false;
  }
}

const flash = (rows) => setTimeout(() => rows.forEach((tr) => tr.classList.remove('new-row')), FLASH_MS);

function alertRows(alert, group, fresh, into) {
  for (const kind of alertRowKinds(alert)) {
    const tr = fillAlertRow(newRowElement(kind), kind, alert, group);
    if (fresh.has(alert)) tr.classList.add('new-row');
    into.push(tr);
  }
}

// The whole table again from what was played, through the sidebar's filters and grouping (a
// group's members below it while it is open); the alerts in `fresh` flash.
export function redrawReplay(fresh = new Set()) {
  const ctx = { ...filterContext(), now: run.clock };
  const visible = run.played.filter((a) => passesFilter(a, ctx));
  const rows = [];
  if (state.groupingEnabled) {
    for (const g of groupAlerts(visible).slice(0, MAX_RENDERED_ALERTS)) {
      alertRows(g.representative, g, fresh, rows);
      if (g.count > 1 && state.expandedGroups.has(g.key)) {
        for (const m of g.members.slice(1)) {
          const tr = fillAlertRow(newRowElement('child'), 'child', m, g);
          rows.push(tr);
        }
      }
    }
  } else {
    for (const a of visible.slice(0, MAX_RENDERED_ALERTS)) alertRows(a, null, fresh, rows);
  }
  $('replay-tbody').replaceChildren(...rows);
  flash(rows.filter((tr) => tr.classList.contains('new-row')));
}

function draw(alerts) {
  if (alerts.length === 0) return;
  const ctx = { ...filterContext(), now: run.clock };
  const shown = alerts.filter((a) => passesFilter(a, ctx));
  run.played = alerts.slice().reverse().concat(run.played).slice(0, MAX_TABLE_ROWS);
  // the live rules: the tone table, the cooldown's repeats and the watchlist-only setting
  if ($('replay-sound').checked) playSignalTone(batchTone(shown, state.currentSettings, maySound));
  if (state.groupingEnabled) {
    // a new alert may join a group further down: the groups are drawn again
    redrawReplay(new Set(shown));
    return;
  }
  // Newest at the top, as in the live table.
  const body = $('replay-tbody');
  const added = [];
  const fresh = new Set(shown);
  for (let i = shown.length - 1; i >= 0; i -= 1) alertRows(shown[i], null, fresh, added);
  body.prepend(...added);
  while (body.rows.length > MAX_TABLE_ROWS) body.lastElementChild.remove();
  flash(added);
}

function apply({ clock, due, rest }) {
  run.clock = clock;
  run.queue = rest;
  draw(due);
  if (run.queue.length < REFILL_BELOW) loadMore();
  if (run.queue.length === 0 && run.after === null && !run.loading) {
    setStatus('End of the journal');
    pause();
  }
  showBanner();
}

function tick() {
  const now = performance.now();
  const elapsed = now - run.lastTick;
  run.lastTick = now;
  apply(advanceReplay(run, elapsed));
}

function play() {
  if (!run.started || run.playing) return;
  run.playing = true;
  run.lastTick = performance.now();
  run.timer = setInterval(tick, REPLAY_TICK_MS);
  showBanner();
}

function pause() {
  run.playing = false;
  clearInterval(run.timer);
  run.timer = null;
  showBanner();
}

// Starts a replay at the picked time (now minus an hour when none is picked).
export async function startReplay() {
  pause();
  run.generation += 1;
  run.loading = false;
  const picked = $('replay-start').value ? new Date($('replay-start').value).getTime() : Date.now() - 3_600_000;
  if (Number.isNaN(picked)) {
    setStatus('Pick a start time');
    return;
  }
  run.clock = picked;
  run.speed = speedFromPicker();
  run.queue = [];
  run.played = [];
  run.after = null;
  run.started = true;
  $('replay-tbody').replaceChildren();
  setStatus('');
  await loadMore(new Date(picked).toISOString());
  if (run.queue.length === 0 && run.after === null) setStatus('The journal holds no alert from that time on');
  // A quiet stretch before the first alert is skipped: the replay starts where there is something to see.
  else if (run.queue.length > 0) run.clock = Math.max(run.clock, timeOf(run.queue[0]));
  play();
}

// Leaving the Replay tab pauses it; Resume carries on from there.
export function pauseReplay() {
  if (run.playing) pause();
}

export function wireReplay({ openDossier, showContextMenu, toggleGroup }) {
  // A group opens or closes in every table at once: the redraw after it reaches the replay below.
  wireRowActions($('replay-tbody'), { openDossier, showContextMenu, toggleGroup });
  // The sidebar's filters and the grouping apply to what was already played, as in the live table.
  onFullRender(() => {
    if (run.started && !$('replay-panel').classList.contains('hidden')) redrawReplay();
  });
  $('replay-form').addEventListener('submit', (e) => {
    e.preventDefault();
    startReplay();
  });
  $('replay-speed').addEventListener('change', () => {
    run.speed = speedFromPicker();
    showBanner();
  });
  $('replay-pause-btn').addEventListener('click', () => (run.playing ? pause() : play()));
  $('replay-step-btn').addEventListener('click', () => {
    pause();
    apply(stepReplay(run));
  });
  $('replay-jump-btn').addEventListener('click', () => apply(jumpReplay(run, JUMP_MS)));
  showBanner();
}
