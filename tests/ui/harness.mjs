// Serves the real ui/ files with the window's content-security policy and opens them in
// headless Chromium with a fake bridge that records every call and fires events on demand.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// The one inline script of index.html, hashed the way the window shell allows it.
export async function cspHeader() {
  const html = await readFile(join(UI_DIR, 'index.html'), 'utf8');
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  if (inline.length !== 1) throw new Error(`index.html must hold exactly one inline script, found ${inline.length}`);
  const hash = createHash('sha256').update(inline[0]).digest('base64');
  return `default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-src 'none'; script-src 'self' 'sha256-${hash}'`;
}

export async function startServer() {
  const csp = await cspHeader();
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(UI_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(UI_DIR + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': csp });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
}

// One server and one browser for a test file: registers the file's before and after hooks and
// returns an object whose `browser` and `url` are set once the hooks ran; `open(options)` opens
// a page on them (openPage).
export function sharedBrowser() {
  const shared = { browser: null, url: null, server: null };
  shared.open = (options) => openPage(shared.browser, shared.url, options);
  before(async () => {
    ({ server: shared.server, url: shared.url } = await startServer());
    shared.browser = await launch();
  });
  after(async () => {
    await shared.browser?.close();
    shared.server?.close();
  });
  return shared;
}

// Runs in the page before any page script. `replies` maps a command to {result} or {error};
// a command without a reply is refused, as the core refuses commands it does not answer yet.
// A reply {hold: true} keeps the call pending until window.__release(cmd, reply).
function installFakeBridge(replies) {
  const calls = [];
  const handlers = {};
  const held = {};
  window.__calls = calls;
  window.__csp = [];
  window.__xss = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__replies = replies;
  window.__fire = (event, payload) => {
    for (const h of handlers[event] ?? []) h({ payload });
  };
  window.__release = (cmd, reply) => {
    const { resolve, reject } = held[cmd].shift();
    if ('error' in reply) reject(reply.error);
    else resolve(reply.result);
  };
  window.__KESTRUNE__ = {
    invoke(cmd, args) {
      calls.push({ kind: 'invoke', cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
      const reply = window.__replies[cmd];
      if (!reply) return Promise.reject(`unknown command: ${cmd}`);
      if (reply.hold) return new Promise((resolve, reject) => (held[cmd] ??= []).push({ resolve, reject }));
      if ('error' in reply) return Promise.reject(reply.error);
      return Promise.resolve(JSON.parse(JSON.stringify(reply.result)));
    },
    listen(event, handler) {
      calls.push({ kind: 'listen', event });
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

export const SETTINGS = {
  websocket_url: '', api_key: 'sekret-key', min_tier: 'C', max_alerts: 1000, audio_alerts: true,
  show_hod_break: true, show_lod_break: true, show_volume_accel: true, show_top_reversal: true,
  show_bottom_reversal: true, show_squeeze: true, show_micro_squeeze: true, show_open_momentum: true,
  show_fade_entry: true, show_hod_reversal: true, show_lod_bounce: true, show_tier_a: true, show_tier_b: true,
  show_tier_c: true, float_color_scheme: 'green-cyan-red', volume_color_scheme: 'orange-magenta',
  alert_sound: 'beep', sound_volume: 30, api_url: 'http://127.0.0.1:9', bottom_panes_height: null,
  pattern_pane_ratio: null, filter_news_by_symbol: true, filter_patterns_by_symbol: true, max_float_filter: 0,
  startup_alerts_limit: 50, startup_news_limit: 20, protocol: 'ws', quic_url: 'quic://127.0.0.1:4433',
  desktop_notifications: true, gap_fill: true, journal_retention_days: 30, journal_max_mb: 2048,
  alert_cooldown_secs: 30, alert_tones: [], speech_tiers: [],
  signal_watchlist_only: false, news_include_words: [], news_exclude_words: [], news_include_tone: 'none',
};

export function baseReplies(over = {}) {
  return {
    get_version: { result: '0.9.260 (46e9a5d2)' },
    get_alerts: { result: [] },
    get_connection_status: { result: { connected: true, protocol: 'WebSocket' } },
    get_pattern_connection_status: { result: false },
    get_news_connection_status: { result: false },
    get_settings: { result: SETTINGS },
    update_settings: { result: null },
    clear_alerts: { result: null },
    get_feed_health: { result: null },
    fetch_pattern_watchlist: { result: [] },
    speech_status: { result: { available: true, detail: '' } },
    ...over,
  };
}

const startedUp = () => document.documentElement.dataset.ready === 'true';

// A new page with the fake bridge, loaded and through its start-up (or as far as `until`, a
// condition evaluated in the page, when start-up is meant to wait on a held reply).
export async function openPage(browser, url, { replies = baseReplies(), timezoneId = 'UTC', beforeLoad, until = startedUp } = {}) {
  const context = await browser.newContext({ timezoneId, viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(m.text()));
  page.on('pageerror', (e) => page.consoleLines.push(`PAGEERROR ${e.message}`));
  await page.addInitScript(installFakeBridge, replies);
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  await page.waitForFunction(until);
  return page;
}

// Closes a page opened by openPage, with its context.
export async function closePage(page) {
  await page.context().close();
}

// Console messages reach node asynchronously: polls for a line starting with `prefix`.
export async function waitConsole(page, prefix) {
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline) {
    if (page.consoleLines.some((l) => l.startsWith(prefix))) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`no console line starting with ${prefix}:\n${page.consoleLines.join('\n')}`);
}

let seq = 0;

// A complete alert record with the given fields replaced; each one is a second newer than the
// one made before it, as alerts arrive.
export function makeAlert(over = {}) {
  seq += 1;
  return {
    timestamp: new Date(Date.now() - 3_600_000 + seq * 1000).toISOString(),
    bar_timestamp: null,
    symbol: 'ABC',
    alert_type: 'hod_break',
    alert_type_code: 'H',
    alert_type_display: 'HOD Break',
    price: 4.5,
    move_amount: 0.3,
    move_percent: 7.1,
    volume: 0,
    volume_display: '120K',
    volume_ratio: 1.2,
    tier: 'C',
    tier_display: 'C',
    details: 'new high',
    country: null,
    float_display: null,
    float_shares: null,
    short_percent: null,
    reverse_split_date: null,
    market_cap_display: null,
    company_name: null,
    sector: null,
    industry: null,
    data_source: null,
    recommendation: 'CAUTION',
    confidence_score: 0.5,
    historical_win_rate: null,
    sample_size: null,
    reasoning: [],
    has_breaking_news: false,
    ...over,
  };
}

// Fires an event of the fake bridge into the page.
export const fireEvent = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);

// Answers a command held by a {hold: true} reply with `reply` ({result} or {error}).
export const release = (page, cmd, reply) => page.evaluate(([c, r]) => window.__release(c, r), [cmd, reply]);

// Resolves after the page drew its next frame (what arrived before it is drawn then).
export const afterFrame = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Every row the alert table holds, top to bottom, drawn in view or not: {kind, symbol} with kind
// 'row1', 'row2', 'row3', 'child' or 'empty'; read after the next frame.
export async function heldTableRows(page) {
  await afterFrame(page);
  return page.evaluate(async () => (await import('./js/table/table.js')).tableRows());
}

// Symbols of the alerts (and group members) the table holds, in order, drawn in view or not.
export async function tableSymbols(page) {
  return (await heldTableRows(page)).filter((r) => r.kind === 'row1' || r.kind === 'child').map((r) => r.symbol);
}

// Symbols of the alert rows in the page (those in view and its margin), after the next frame.
export async function drawnSymbols(page) {
  await afterFrame(page);
  return page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => r.dataset.symbol));
}
