// The header's feed health strip: each feed's state and how long ago it last said anything
// (pings included), turning amber after 30 s and red after 60 s of silence while connected; the
// alerts entry adds the median arrival delay of the last minute. The core keeps the facts
// ("get_feed_health"); ages are worked out here against the page's own clock.

import { invoke } from '../base/bridge.js';

const $ = (id) => document.getElementById(id);

export const QUIET_MS = 30_000;
export const STALE_MS = 60_000;
const POLL_MS = 1000;
const FEEDS = [
  ['alerts', 'Alerts'],
  ['patterns', 'Patterns'],
  ['news', 'News'],
];

// When the page first saw a feed connected without any message yet: its silence counts from there.
const connectedSince = new Map();

function ageText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m${String(s % 60).padStart(2, '0')}s`;
  return `${Math.floor(m / 60)}h${String(m % 60).padStart(2, '0')}m`;
}

function delayText(ms) {
  return `${(ms / 1000).toFixed(1)}s`;
}

// What one entry shows, from the core's record of the feed and the page's time (pure; the page
// tests call it directly).
export function feedView(label, info, nowMs, since = null) {
  const state = ['connected', 'connecting', 'down'].includes(info?.state) ? info.state : 'down';
  const last = Number.isFinite(info?.last_message_ms) ? info.last_message_ms : null;
  const view = { state, cls: '', text: '', title: '' };
  const lines = [`${label} feed: ${state}`];
  if (last !== null) lines.push(`Last message ${ageText(nowMs - last)} ago`);
  else lines.push('No message yet');
  if (state === 'connected') {
    const quietFor = nowMs - (last ?? since ?? nowMs);
    view.text = ageText(quietFor);
    if (quietFor >= STALE_MS) view.cls = 'stale';
    else if (quietFor >= QUIET_MS) view.cls = 'quiet';
    if (view.cls) lines.push(`Silent for ${ageText(quietFor)}`);
  } else {
    view.text = state === 'connecting' ? 'connecting' : 'down';
  }
  if ('median_delay_ms' in (info ?? {})) {
    if (Number.isFinite(info.median_delay_ms)) {
      // Slightly below zero is the noise of the clock estimate, not an alert from the future.
      const delay = delayText(Math.max(0, info.median_delay_ms));
      view.delay = delay;
      lines.push(`Median arrival delay (last minute): ${delay}`);
    } else {
      lines.push('Median arrival delay (last minute): no alerts');
    }
    if (Number.isFinite(info.skew_ms) && info.skew_ms !== 0) {
      const sign = info.skew_ms > 0 ? 'ahead of' : 'behind';
      lines.push(`This clock runs ${delayText(Math.abs(info.skew_ms))} ${sign} the service's (taken off)`);
    }
  }
  view.title = lines.join('\n');
  return view;
}

let latest = null;

function drawEntry(entry, view) {
  entry.dataset.state = view.state;
  entry.classList.toggle('quiet', view.cls === 'quiet');
  entry.classList.toggle('stale', view.cls === 'stale');
  entry.title = view.title;
  entry.querySelector('.feed-age').textContent = view.text;
  const delay = entry.querySelector('.feed-delay');
  if (delay) {
    delay.textContent = view.delay ? `Δ${view.delay}` : '';
    delay.classList.toggle('hidden', !view.delay);
  }
}

export function renderFeedHealth(now = Date.now()) {
  if (!latest) return;
  for (const [feed, label] of FEEDS) {
    const entry = document.querySelector(`#feed-health [data-feed="${feed}"]`);
    if (!entry) continue;
    const info = latest[feed] ?? {};
    if (info.state === 'connected') {
      if (!connectedSince.has(feed)) connectedSince.set(feed, now);
    } else {
      connectedSince.delete(feed);
    }
    drawEntry(entry, feedView(label, info, now, connectedSince.get(feed) ?? null));
  }
}

let failedOnce = false;

async function poll() {
  try {
    latest = await invoke('get_feed_health');
    failedOnce = false;
  } catch (err) {
    // Said once: the strip is hidden below and the rest of the page is unaffected.
    if (!failedOnce) console.warn('Feed health is not available:', err);
    failedOnce = true;
  }
  // Without the core's answers the strip would only claim every feed is down: hide it instead.
  const strip = $('feed-health');
  if (strip) strip.hidden = failedOnce;
  renderFeedHealth();
}

export function startFeedHealth() {
  poll();
  setInterval(poll, POLL_MS);
}
