// Page benchmark: the real ui/ files with 5,000 alerts held, in headless Chromium (through the
// page tests' harness and its fake bridge) and in the real WebKitGTK window (bench_shell_page,
// under its own X server and session bus), side by side. Both run the same measurements,
// bench/ui/page_bench.js, inside the page:
//
// 1. A filter, a sort and a grouping change with 5,000 held: the change's script and the style
//    and layout it causes (forced at once), median of 20 each; and a sort by a column not sorted
//    lately (the page keeps the orders last used), which sorts every held alert.
// 2. A burst of 500 "new-alert" events per second for 10 s, then 100 per second for 10 s, each
//    event stamped with the wall clock when it is sent and handed to the page in per-frame
//    batches (Chromium: every due event in one task every 4 ms; WebKitGTK: the shell's batch per
//    main-loop turn): frame intervals (median, p95, longest, how many over 50 ms) and wire to
//    pixel, the time from an alert's stamp to the animation frame in which its first row is
//    drawn (median, p95, p99).
//
//   node bench/ui/run.mjs                       (after building bench_shell_page)
//   BUILD=build SECONDS=10 RATES=500,100 ENGINES=chromium,webkit node bench/ui/run.mjs
//   BENCH_CSS=try.css node bench/ui/run.mjs     (a style sheet added over the app's own, to
//                                                try a look of the rows before building it)
//
// 3. The bare engine's baseline (bench/ui/bare_bench.js) in the same browser or window, of the
//    same size, just before the app's page: the frame clock with nothing to do, a page whose
//    300 visible text cells all change in every frame, and the same texts drawn on a canvas.
//    The app's figures are printed as ratios to it.
//
// Figures only: the machine is shared, so read them with the printed load average, and the
// ratios to the baseline of the same run rather than the bare figures.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { baseReplies, launch, openPage, SETTINGS, startServer } from '../../tests/ui/harness.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const PAGE_BENCH = join(ROOT, 'bench', 'ui', 'page_bench.js');
const BARE_BENCH = join(ROOT, 'bench', 'ui', 'bare_bench.js');
const HELD = 5000;
const SECONDS = Number(process.env.SECONDS ?? 10);
const RATES = (process.env.RATES ?? '500,100').split(',').map(Number);
const ENGINES = (process.env.ENGINES ?? 'chromium,webkit').split(',');
const BUILD = process.env.BUILD ?? join(ROOT, 'build');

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

// The page's own script added by the benchmark: the extra style sheet (as a constructed sheet,
// which the page's content policy leaves alone), then the measurements.
async function benchScript() {
  const measure = await readFile(PAGE_BENCH, 'utf8');
  if (!process.env.BENCH_CSS) return measure;
  const css = await readFile(process.env.BENCH_CSS, 'utf8');
  const extra = `(() => {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(${JSON.stringify(css)});
  const add = () => { document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet]; };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', add); else add();
})();
`;
  return extra + measure;
}

const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

async function chromiumBare(browser) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  try {
    const page = await context.newPage();
    await page.setContent('<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>');
    await page.addScriptTag({ path: BARE_BENCH });
    return await page.evaluate((seconds) => window.__bareBench.run({ seconds }), SECONDS);
  } finally {
    await context.close();
  }
}

async function chromiumRun(held, templates) {
  const { server, url } = await startServer();
  const browser = await launch();
  try {
    const bare = await chromiumBare(browser);
    const replies = baseReplies({
      get_alerts: { result: held },
      get_settings: { result: { ...SETTINGS, max_alerts: HELD } },
    });
    const script = await benchScript();
    const page = await openPage(browser, url, { replies, beforeLoad: (p) => p.addInitScript({ content: script }) });
    const result = await page.evaluate(
      async ({ templates, seconds, rates }) => {
        // every event due by now is fired in one task, as the shell hands over one batch per turn
        const deliver = (rate, secs) =>
          new Promise((done) => {
            const start = performance.now();
            const total = Math.floor(rate * secs);
            let fired = 0;
            const pump = () => {
              const due = Math.min(total, Math.floor(((performance.now() - start) / 1000) * rate));
              while (fired < due) {
                const t = templates[fired % templates.length];
                window.__fire('new-alert', { ...t, timestamp: new Date().toISOString() });
                fired += 1;
              }
              if (fired < total) setTimeout(pump, 4);
              else done();
            };
            setTimeout(pump, 4);
          });
        return window.__pageBench.run(deliver, { seconds, rates });
      },
      { templates, seconds: SECONDS, rates: RATES },
    );
    return { ...result, bare };
  } finally {
    await browser.close();
    server.close();
  }
}

async function webkitRun(held, templates) {
  const exe = join(BUILD, 'bench', 'shell', 'bench_shell_page');
  if (!existsSync(exe)) return { error: `${exe} not built` };
  const wrapper = join(ROOT, 'src', 'shell', 'tests', 'run_headless.sh');
  // the same alerts as the Chromium run; each event's stamp is written when it is emitted
  const dir = await mkdtemp(join(tmpdir(), 'kestrune-page-bench-'));
  const heldFile = join(dir, 'held.json');
  const templatesFile = join(dir, 'templates.jsonl');
  const scriptFile = join(dir, 'page_bench.js');
  await writeFile(scriptFile, await benchScript());
  await writeFile(heldFile, JSON.stringify(held));
  await writeFile(templatesFile, templates.map((t) => JSON.stringify({ ...t, timestamp: '__TS__' })).join('\n'));
  return new Promise((resolve) => {
    const args = [exe, scriptFile, heldFile, templatesFile, String(SECONDS), RATES.join(','), BARE_BENCH];
    const child = spawn(wrapper, args, {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    child.on('close', (code) => {
      rm(dir, { recursive: true, force: true });
      const lines = out.split('\n');
      const line = lines.find((l) => l.startsWith('page-bench: '));
      const bare = lines.find((l) => l.startsWith('bare-bench: '));
      if (!line || !bare) resolve({ error: `bench_shell_page ended with ${code} and no report` });
      else resolve({ ...JSON.parse(line.slice('page-bench: '.length)), bare: JSON.parse(bare.slice('bare-bench: '.length)) });
    });
  });
}

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');

function print(results) {
  const names = Object.keys(results);
  const col = (text) => String(text).padEnd(46);
  console.log(col('') + names.map(col).join(''));
  const line = (label, get) => console.log(col(label) + names.map((n) => col(results[n].error ? '' : get(results[n]))).join(''));
  for (const n of names) if (results[n].error) console.log(`${n}: ${results[n].error}`);
  console.log('Bare engine, same run and size (frames median / p95 / max ms, over 50 ms):');
  for (const [kind, label] of [['idle', 'nothing to do'], ['cells', '300 cells change each frame'], ['canvas', 'the same on one canvas']]) {
    line(`  ${label}`, (r) => `${f1(r.bare[kind].median)} / ${f1(r.bare[kind].p95)} / ${f1(r.bare[kind].max)}, ${r.bare[kind].over50}`);
  }
  console.log('Change with 5,000 held (script + style + layout, median / p95 ms, and the script alone; goal <= 10):');
  for (const [kind, label] of [['filter', 'filter'], ['sort', 'sort'], ['grouping', 'grouping'], ['coldSort', 'sort, a column not sorted lately']]) {
    line(`  ${label}`, (r) => `${f1(r.changes[kind].median)} / ${f1(r.changes[kind].p95)} (script ${f1(r.changes[kind].script)})`);
  }
  const rates = results[names.find((n) => !results[n].error)]?.bursts.map((b) => b.rate) ?? [];
  rates.forEach((rate, i) => {
    console.log(`Burst of ${rate} alerts/s for ${SECONDS} s with ${HELD} held:`);
    line('  frames median / p95 / max ms', (r) => `${f1(r.bursts[i].frames.median)} / ${f1(r.bursts[i].frames.p95)} / ${f1(r.bursts[i].frames.max)}`);
    line('  frames over 50 ms', (r) => `${r.bursts[i].over50} of ${r.bursts[i].frames.count}`);
    line('  wire to pixel median / p95 / p99', (r) => `${f1(r.bursts[i].wire.median)} / ${f1(r.bursts[i].wire.p95)} / ${f1(r.bursts[i].wire.p99)}`);
    line('  wire to pixel max (alerts drawn)', (r) => `${f1(r.bursts[i].wire.max)} (${r.bursts[i].wire.count})`);
    line('  frames p95 / bare cells p95 (goal <= 1.2)', (r) => f2(r.bursts[i].frames.p95 / r.bare.cells.p95));
    line('  wire median - bare frame (goal <= 4 ms)', (r) => f1(r.bursts[i].wire.median - r.bare.idle.median));
    line('  wire p99 in bare frames (goal <= 2)', (r) => f2(r.bursts[i].wire.p99 / r.bare.idle.median));
    line('  end: rows in page / in table', (r) => `${r.bursts[i].drawnRows} / ${r.bursts[i].tableRows}`);
    line('  end: DOM elements, ALL', (r) => `${r.bursts[i].domNodes}, ${r.bursts[i].heldAfter}`);
  });
  if (rates.length) {
    console.log(`Filter clicks (tier C, twice a second) during a burst of ${rates[0]} alerts/s:`);
    line('  queued to its frame median / max ms', (r) => `${f1(r.input.clicks.median)} / ${f1(r.input.clicks.max)}`);
    line('  frames it waited, at most (clicks)', (r) => `${r.input.clicks.frames} (${r.input.clicks.count})`);
  }
  console.log('goals at 500/s: frames p95 <= 1.2x the bare cells page, none over 50 ms, wire to pixel median <= a frame + 4 ms, p99 <= 2 frames; a change <= 10 ms; a filter click drawn in the next frame');
}

async function main() {
  console.log(`kestrune Monitor page benchmark, ${HELD} alerts held; load average at start: ${load()}`);
  if (process.env.BENCH_CSS) console.log(`with the style sheet ${process.env.BENCH_CSS} added`);
  const now = Date.now();
  const held = makeAlerts(HELD, 1, now);
  const templates = makeAlerts(500, 2, now).map((a, i) => ({ ...a, symbol: `S${i % 400}` }));
  const results = {};
  if (ENGINES.includes('chromium')) results['Chromium (headless)'] = await chromiumRun(held, templates);
  if (ENGINES.includes('webkit')) results['WebKitGTK (real window, Xvfb)'] = await webkitRun(held, templates);
  print(results);
  if (process.env.JSON_OUT) {
    await writeFile(process.env.JSON_OUT, JSON.stringify(results, null, 2));
  }
  console.log(`load average at end: ${load()}`);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
