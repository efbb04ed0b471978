// Page benchmark: the real ui/ files in headless Chromium (through the page tests' harness and
// its fake bridge), with 5,000 alerts held.
//
//   node bench/ui/run.mjs
//   RUNS=5 BURST_SECONDS=10 BURST_RATE=500 PARTS=render,burst node bench/ui/run.mjs   (the defaults but RUNS=3)
//
// 1. Full table render of 200 drawn alerts with 5,000 held against only 200 held: the script
//    time of renderAlerts and that time plus the style and layout it causes (forced at once).
// 2. A burst of 500 "new-alert" events per second for 10 s fired through the fake bridge,
//    several per task when the page falls behind (as the shell batches them): frame lengths
//    from requestAnimationFrame, the longest and the 95th percentile; the longest animation
//    frame as Chromium itself reports it where it can; rows and alerts at the end.
//
// Each measurement runs RUNS times (default 3) in a fresh page; the median is printed with
// every run. Figures only: the machine is shared, so read them with the printed load average.

import { loadavg } from 'node:os';
import { baseReplies, launch, openPage, SETTINGS, startServer } from '../../tests/ui/harness.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
const HELD = 5000;
const DRAWN = 200;
const BURST_RATE = Number(process.env.BURST_RATE ?? 500);
const PARTS = (process.env.PARTS ?? 'render,burst').split(',');
const BURST_SECONDS = Number(process.env.BURST_SECONDS ?? 10);

const TYPES = [
  ['hod_break', 'H'], ['lod_break', 'L'], ['volume_acceleration', 'V'], ['top_reversal', 'T'],
  ['bottom_reversal', 'B'], ['squeeze', 'S'], ['micro_squeeze', 'M'], ['open_momentum', 'O'],
  ['fade_entry', 'F'], ['hod_reversal', 'R'], ['lod_bounce', 'D'],
];
const COUNTRIES = ['USA', 'us', 'CHN', 'ISR', 'CAN', null, 'GB', 'XYZ'];
const KEYWORDS = ['FDA', 'AI', 'Crypto', 'Prediction Market', 'Merger', 'Offering'];

// A small deterministic generator, so every run draws the same alerts.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Realistic rows: all fields a live alert carries, a mix of kinds and tiers, about a fifth
// with a headline (a third table row), flags, keyword badges and details parts.
export function makeAlerts(count, seed, newestMs) {
  const r = rng(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const [type, code] = pick(TYPES);
    const tier = pick(['A', 'B', 'C', 'C']);
    const news = r() < 0.2;
    const price = 1 + r() * 40;
    out.push({
      timestamp: new Date(newestMs - i * 700).toISOString(),
      bar_timestamp: new Date(newestMs - i * 700 - 10_000).toISOString(),
      symbol: `S${Math.floor(r() * 400)}`,
      alert_type: type,
      alert_type_code: code,
      alert_type_display: type,
      price,
      move_amount: price * 0.05,
      move_percent: r() * 40 - 10,
      volume: Math.floor(r() * 500_000),
      volume_display: `${Math.floor(r() * 500)}K`,
      volume_ratio: r() * 8,
      session_volume_display: `${(r() * 20).toFixed(1)}M`,
      tier,
      tier_display: tier,
      details: 'Broke high of day with volume',
      country: pick(COUNTRIES),
      float_display: `${(r() * 80).toFixed(1)}M`,
      float_shares: Math.floor(r() * 80_000_000),
      short_percent: null,
      reverse_split_date: r() < 0.1 ? new Date(newestMs - r() * 200 * 86_400_000).toISOString() : null,
      market_cap_display: '120M',
      company_name: `Company ${i} Holdings Incorporated`,
      sector: 'Healthcare',
      industry: 'Biotechnology',
      data_source: 'polygon',
      subscription_type: 'realtime',
      recommendation: 'CAUTION',
      confidence_score: 0.5,
      historical_win_rate: null,
      sample_size: null,
      reasoning: [],
      reversal_signals: type.endsWith('reversal') ? ['RSI divergence', 'volume climax'] : [],
      break_count: Math.floor(r() * 8),
      acceleration_ratio: r() * 6,
      break_velocity: r() * 3,
      move_from_close: r() * 30 - 5,
      has_breaking_news: news,
      news_headline: news ? `Headline ${i}: the company announces results of its phase two trial in a press release` : null,
      news_sentiment: news ? r() * 2 - 1 : null,
      latest_news_ts: news ? new Date(newestMs - r() * 3_600_000).toISOString() : null,
      breaking_news_keywords: news ? KEYWORDS.slice(0, 1 + Math.floor(r() * 5)) : [],
    });
  }
  return out;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

async function heldPage(browser, url, held) {
  const replies = baseReplies({
    get_alerts: { result: held },
    get_settings: { result: { ...SETTINGS, max_alerts: HELD } },
  });
  const page = await openPage(browser, url, { replies });
  // the start-up tip and its timers play no part in the figures
  await page.evaluate(() => document.getElementById('startup-tip').classList.add('hidden'));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  page.metrics = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  return page;
}

// Where the main thread's time went between two metric readings, in ms.
function split(before, after) {
  const d = (k) => (after[k] - before[k]) * 1000;
  return { script: d('ScriptDuration'), style: d('RecalcStyleDuration'), layout: d('LayoutDuration'), task: d('TaskDuration') };
}
const splitText = (s) =>
  `script ${s.script.toFixed(0)}, style ${s.style.toFixed(0)}, layout ${s.layout.toFixed(0)}, all tasks ${s.task.toFixed(0)} ms`;

// Median over REPEAT full renders in one page, after a few to warm the code up.
async function fullRender(browser, url, held) {
  const page = await heldPage(browser, url, held);
  const m0 = await page.metrics();
  const result = await page.evaluate(async () => {
    const { renderAlerts } = await import('./js/table.js');
    const script = [];
    const total = [];
    for (let i = 0; i < 45; i += 1) {
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t0 = performance.now();
      renderAlerts();
      const t1 = performance.now();
      void document.body.offsetHeight; // style and layout of the new rows, now
      const t2 = performance.now();
      if (i >= 5) {
        script.push(t1 - t0);
        total.push(t2 - t0);
      }
    }
    const mid = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return {
      script: mid(script),
      total: mid(total),
      rows: document.getElementById('alert-tbody').rows.length,
      drawn: document.querySelectorAll('#alert-tbody tr.alert-row-1').length,
    };
  });
  result.split = split(m0, await page.metrics());
  await page.context().close();
  return result;
}

async function burst(browser, url, held, templates) {
  const page = await heldPage(browser, url, held);
  const m0 = await page.metrics();
  const result = await page.evaluate(
    async ({ templates, rate, seconds }) => {
      const frames = [];
      let loafMax = 0;
      let loafCount = 0;
      let observer = null;
      if (PerformanceObserver.supportedEntryTypes?.includes('long-animation-frame')) {
        observer = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            loafCount += 1;
            loafMax = Math.max(loafMax, e.duration);
          }
        });
        observer.observe({ type: 'long-animation-frame' });
      }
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
        // events due by now are fired in one task, like one script evaluation of the shell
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
      observer?.disconnect();
      const sorted = [...frames].sort((a, b) => a - b);
      return {
        frames: frames.length,
        longest: sorted.at(-1),
        p95: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))],
        median: sorted[Math.floor(sorted.length / 2)],
        over50: frames.filter((f) => f > 50).length,
        loafMax: observer ? loafMax : null,
        loafCount: observer ? loafCount : null,
        fired,
        rows: document.getElementById('alert-tbody').rows.length,
        total: document.getElementById('stat-total-count').textContent,
      };
    },
    { templates, rate: BURST_RATE, seconds: BURST_SECONDS },
  );
  result.split = split(m0, await page.metrics());
  result.load = loadavg()[0];
  await page.context().close();
  return result;
}

async function main() {
  const { server, url } = await startServer();
  const browser = await launch();
  const now = Date.now();
  const held5000 = makeAlerts(HELD, 1, now);
  const held200 = held5000.slice(0, DRAWN);
  const templates = makeAlerts(500, 2, now).map((a, i) => ({ ...a, symbol: `S${i % 400}` }));
  console.log(`kestrune Monitor page benchmark: ${RUNS} runs each, Chromium headless`);
  console.log(`load average at start: ${load()}`);
  try {
    const renders = { 200: [], 5000: [] };
    for (let i = 0; PARTS.includes('render') && i < RUNS; i += 1) {
      renders[200].push(await fullRender(browser, url, held200));
      renders[5000].push(await fullRender(browser, url, held5000));
    }
    const row = (label, runs) => {
      const script = median(runs.map((r) => r.script));
      const total = median(runs.map((r) => r.total));
      console.log(
        `  ${label}: renderAlerts ${ms(script)}, with style+layout ${ms(total)} ` +
          `(${runs[0].drawn} alerts drawn, ${runs[0].rows} rows; runs: ${runs.map((r) => r.total.toFixed(1)).join(', ')})`,
      );
      console.log(`    main thread over the 45 renders of the first run: ${splitText(runs[0].split)}`);
      return total;
    };
    if (PARTS.includes('render')) {
      console.log('Full render of 200 drawn alerts (median of runs; each run the median of 40 renders):');
      const t200 = row(' 200 held', renders[200]);
      const t5000 = row('5000 held', renders[5000]);
      console.log(`  ratio 5000/200 held: ${(t5000 / t200).toFixed(2)}x (goal <= 1.2x; and under 10 ms)`);
    }

    if (!PARTS.includes('burst')) return;
    const bursts = [];
    for (let i = 0; i < RUNS; i += 1) bursts.push(await burst(browser, url, held5000, templates));
    console.log(`Burst of ${BURST_RATE} new-alert events/s for ${BURST_SECONDS} s with ${HELD} held (median of runs):`);
    const pick = (k) => median(bursts.map((b) => b[k]));
    console.log(
      `  frames: longest ${ms(pick('longest'))}, p95 ${ms(pick('p95'))}, median ${ms(pick('median'))}, ` +
        `over 50 ms: ${pick('over50')} of ${pick('frames')} (goals: none over 50 ms; p95 under 16.7 ms)`,
    );
    if (bursts[0].loafMax !== null) {
      console.log(`  longest animation frame reported by Chromium: ${ms(pick('loafMax'))} (${pick('loafCount')} over 50 ms)`);
    }
    for (const b of bursts) {
      console.log(
        `  run: longest ${ms(b.longest)}, p95 ${ms(b.p95)}, ${b.frames} frames, fired ${b.fired}, ` +
          `end: ${b.rows} rows, ALL ${b.total}; load ${b.load.toFixed(2)}`,
      );
      console.log(`    main thread: ${splitText(b.split)}`);
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`load average at end: ${load()}`);
}

import { pathToFileURL } from 'node:url';
if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
