// Where the page's main thread spends its time during a burst of "new-alert" events: a
// Chromium performance trace of the burst, summed by trace event (self time, so nested events
// are not counted twice).
//
//   node bench/ui/profile.mjs                 (BURST_SECONDS=3 BURST_RATE=500 TOP=30)
//   TRACE_OUT=/tmp/burst.json node bench/ui/profile.mjs    (also keep the trace, for a trace viewer)

import { writeFile } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { baseReplies, launch, openPage, SETTINGS, startServer } from '../../tests/ui/harness.mjs';
import { makeAlerts } from './run.mjs';

const HELD = 5000;
const BURST_RATE = Number(process.env.BURST_RATE ?? 500);
const BURST_SECONDS = Number(process.env.BURST_SECONDS ?? 3);
const TOP = Number(process.env.TOP ?? 30);
const CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'blink',
  'v8',
  'toplevel',
  'cc',
];

// Self time per event name on the renderer's main thread, in ms.
function selfTimes(trace) {
  const events = trace.traceEvents ?? trace;
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) throw new Error('no renderer main thread in the trace');
  // several renderers may run; take the busiest one named CrRendererMain
  const mains = events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const busy = (m) => events.filter((e) => e.pid === m.pid && e.tid === m.tid && e.ph === 'X').length;
  const thread = mains.reduce((a, b) => (busy(b) > busy(a) ? b : a));
  const spans = [];
  const open = [];
  for (const e of events) {
    if (e.pid !== thread.pid || e.tid !== thread.tid) continue;
    if (e.ph === 'X' && typeof e.dur === 'number') spans.push({ name: e.name, ts: e.ts, end: e.ts + e.dur });
    else if (e.ph === 'B') open.push(e);
    else if (e.ph === 'E') {
      const b = open.pop();
      if (b) spans.push({ name: b.name, ts: b.ts, end: e.ts });
    }
  }
  spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const self = new Map();
  const total = new Map();
  const count = new Map();
  const stack = [];
  const add = (m, k, v) => m.set(k, (m.get(k) ?? 0) + v);
  for (const s of spans) {
    while (stack.length && stack.at(-1).end <= s.ts) stack.pop();
    const dur = s.end - s.ts;
    add(self, s.name, dur);
    add(total, s.name, dur);
    add(count, s.name, 1);
    if (stack.length) add(self, stack.at(-1).name, -Math.min(dur, stack.at(-1).end - s.ts));
    stack.push(s);
  }
  return [...self.keys()].map((name) => ({
    name,
    self: self.get(name) / 1000,
    total: total.get(name) / 1000,
    count: count.get(name),
  }));
}

async function main() {
  const { server, url } = await startServer();
  const browser = await launch();
  const now = Date.now();
  const held = makeAlerts(HELD, 1, now);
  const templates = makeAlerts(500, 2, now).map((a, i) => ({ ...a, symbol: `S${i % 400}` }));
  console.log(`load average at start: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  try {
    const replies = baseReplies({
      get_alerts: { result: held },
      get_settings: { result: { ...SETTINGS, max_alerts: HELD } },
    });
    const page = await openPage(browser, url, { replies });
    await page.evaluate(() => document.getElementById('startup-tip').classList.add('hidden'));
    await browser.startTracing(page, { categories: CATEGORIES });
    const frames = await page.evaluate(
      async ({ templates, rate, seconds }) => {
        const frames = [];
        const start = performance.now();
        const end = start + seconds * 1000;
        let fired = 0;
        let last = null;
        await new Promise((done) => {
          const onFrame = (t) => {
            if (last !== null) frames.push(t - last);
            last = t;
            if (t < end) requestAnimationFrame(onFrame);
          };
          requestAnimationFrame(onFrame);
          const pump = () => {
            const now = performance.now();
            const due = Math.min(rate * seconds, Math.floor(((now - start) / 1000) * rate));
            while (fired < due) {
              const t = templates[fired % templates.length];
              window.__fire('new-alert', { ...t, timestamp: new Date().toISOString() });
              fired += 1;
            }
            if (now < end) setTimeout(pump, 4);
            else setTimeout(done, 300);
          };
          setTimeout(pump, 4);
        });
        return frames;
      },
      { templates, rate: BURST_RATE, seconds: BURST_SECONDS },
    );
    const buffer = await browser.stopTracing();
    if (process.env.TRACE_OUT) await writeFile(process.env.TRACE_OUT, buffer);
    const rows = selfTimes(JSON.parse(buffer.toString()));
    rows.sort((a, b) => b.self - a.self);
    const sorted = [...frames].sort((a, b) => a - b);
    console.log(
      `burst ${BURST_RATE}/s for ${BURST_SECONDS} s: ${frames.length} frames, ` +
        `p95 ${sorted[Math.floor(sorted.length * 0.95)].toFixed(1)} ms, longest ${sorted.at(-1).toFixed(1)} ms`,
    );
    console.log('main thread, by trace event: self ms, total ms, count');
    for (const r of rows.slice(0, TOP)) {
      console.log(`  ${r.self.toFixed(0).padStart(7)} ${r.total.toFixed(0).padStart(7)} ${String(r.count).padStart(7)}  ${r.name}`);
    }
    await page.context().close();
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`load average at end: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
}

await main();
