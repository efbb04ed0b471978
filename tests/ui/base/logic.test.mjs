// The page's pure modules, imported straight into node.

process.env.TZ = 'UTC';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import {
  countryToFlag,
  cutHeadline,
  FLAG_CODES,
  floatClass,
  formatAlertDetails,
  formatHeadline,
  formatNewsIcon,
  formatNewsKeywords,
  formatSource,
  headlineClass,
  splitClass,
  tierBadgeClass,
  typeBadgeClass,
  volumeRatioClass,
} from '../../../ui/js/base/format.js';
import {
  bannerText,
  countFloatHidden,
  defaultFilters,
  filtersFromSettings,
  groupAlerts,
  passesFilter,
  sortAlerts,
} from '../../../ui/js/base/filter_logic.js';

const NOW = Date.parse('2025-03-04T15:00:00Z');
const minutesAgo = (m) => new Date(NOW - m * 60_000).toISOString();
const daysAgo = (d) => new Date(NOW - d * 86_400_000).toISOString();

test('colour classes at their thresholds, in both schemes', () => {
  const cases = [
    [volumeRatioClass, 1.99, 'orange-magenta', 'ratio-normal'],
    [volumeRatioClass, 2.0, 'orange-magenta', 'ratio-medium-om'],
    [volumeRatioClass, 4.99, 'yellow-red', 'ratio-medium-yr'],
    [volumeRatioClass, 5.0, 'yellow-red', 'ratio-high-yr'],
    [volumeRatioClass, 5.0, 'orange-magenta', 'ratio-high-om'],
    [floatClass, 999_999, 'green-cyan-red', 'float-tiny-gcr'],
    [floatClass, 1_000_000, 'green-cyan-red', 'float-low-gcr'],
    [floatClass, 1_000_000, 'green-yellow-red', 'float-low-gyr'],
    [floatClass, 10_000_000, 'green-cyan-red', 'float-normal'],
    [floatClass, 50_000_000, 'green-cyan-red', 'float-normal'],
    [floatClass, 50_000_001, 'green-yellow-red', 'float-high-gyr'],
    [floatClass, 0, 'green-cyan-red', 'float-normal'],
    [floatClass, null, 'green-cyan-red', 'float-normal'],
  ];
  for (const [fn, value, scheme, want] of cases) assert.equal(fn(value, scheme), want, `${fn.name}(${value}, ${scheme})`);

  assert.equal(splitClass(daysAgo(30), NOW), 'split-recent');
  assert.equal(splitClass(daysAgo(30.5), NOW), 'split-medium');
  assert.equal(splitClass(daysAgo(90), NOW), 'split-medium');
  assert.equal(splitClass(daysAgo(91), NOW), 'split-old');
  assert.equal(splitClass(daysAgo(-5), NOW), 'split-recent');
  assert.equal(splitClass(null, NOW), 'split-old');

  assert.equal(headlineClass(0.7), 'news-headline-positive');
  assert.equal(headlineClass(-0.7), 'news-headline-negative');
  assert.equal(headlineClass(0.69), 'news-headline-neutral');
  assert.equal(headlineClass(undefined), 'news-headline-neutral');
});

test('badge classes: a colour class only for a known type or tier', () => {
  const types = [
    ['hod_break', undefined, 'type-badge type-hod'], ['micro_squeeze', 'type-badge small', 'type-badge small type-msq'],
    ['new_kind', undefined, 'type-badge'], ['constructor', 'type-badge small', 'type-badge small'], [null, undefined, 'type-badge'],
  ];
  for (const [type, base, want] of types) assert.equal(typeBadgeClass(type, base), want, String(type));
  const tiers = [['A', 'tier-badge tier-a'], ['b', 'tier-badge tier-b'], ['Q', 'tier-badge'], [null, 'tier-badge']];
  for (const [tier, want] of tiers) assert.equal(tierBadgeClass(tier), want, String(tier));
});

test('headline is cut at 120 characters and carries the news time', () => {
  assert.equal(cutHeadline('x'.repeat(120)), 'x'.repeat(120));
  assert.equal(cutHeadline('x'.repeat(121)), `${'x'.repeat(117)}...`);
  // cut by characters, not UTF-16 units
  assert.equal(cutHeadline('📈'.repeat(121)), `${'📈'.repeat(117)}...`);
  const alert = { has_breaking_news: true, news_headline: 'Deal', latest_news_ts: '2025-03-04T14:05:09Z' };
  assert.equal(formatHeadline(alert), '⚡ Deal (14:05:09)');
  assert.equal(formatHeadline({ ...alert, latest_news_ts: undefined }), '⚡ Deal');
});

test('news icon: age, colour and tooltip', () => {
  const base = { has_breaking_news: true, news_headline: 'Deal', news_sentiment: 0.75, breaking_news_keywords: ['FDA', 'AI'] };
  const fresh = formatNewsIcon({ ...base, latest_news_ts: minutesAgo(30) }, NOW);
  assert.equal(fresh.icon, '⚡');
  assert.equal(fresh.sentiment, 'positive');
  assert.equal(fresh.dim, false);
  const lines = fresh.tooltip.split('\n');
  assert.match(lines[0], /^Breaking News \(\d\d:\d\d:\d\d\)$/);
  assert.deepEqual(lines.slice(1), ['Deal', 'Keywords: FDA, AI', 'Sentiment: +0.75']);

  const old = formatNewsIcon({ ...base, latest_news_ts: minutesAgo(31), news_sentiment: -0.7 }, NOW);
  assert.equal(old.icon, '📰');
  assert.equal(old.label, 'Recent News');
  assert.equal(old.sentiment, 'negative');
  assert.equal(old.dim, true);

  const bare = formatNewsIcon({ has_breaking_news: true }, NOW);
  assert.deepEqual(bare.tooltip.split('\n'), ['Breaking News', 'Breaking news available', 'No keywords', 'Sentiment: 0.00']);
  assert.equal(formatNewsIcon({ has_breaking_news: false }, NOW), null);
});

test('keyword badges: three shown, known ones classed, the rest counted', () => {
  const kw = formatNewsKeywords({ has_breaking_news: true, breaking_news_keywords: ['FDA', 'Crypto', 'Merger', 'AI', 'Prediction Market'] });
  assert.deepEqual(kw.badges.map((b) => b.cls), ['news-badge news-badge-fda', 'news-badge news-badge-crypto', 'news-badge news-badge-other']);
  assert.equal(kw.more, 2);
  assert.equal(formatNewsKeywords({ has_breaking_news: false, breaking_news_keywords: ['FDA'] }), null);
  assert.equal(formatNewsKeywords({ has_breaking_news: true, breaking_news_keywords: [] }), null);
});

test('details text per alert kind', () => {
  const text = (a) => formatAlertDetails(a).map((p) => p.text).join(' ');
  const breakFields = { break_count: 5, acceleration_ratio: 2.04, break_velocity: 1.24, move_from_close: -3.44 };
  assert.equal(
    text({ alert_type: 'hod_break', alert_type_code: 'H', details: 'new high', ...breakFields, volume: 1, volume_display: '1', session_volume_display: '2.1M' }),
    'new high #5 Accel:2.0x 1.2/min -3.4%close Bar:1 Ses:2.1M',
  );
  // break fields belong to H/L/O alerts only; velocity needs more than one break
  assert.equal(text({ alert_type: 'squeeze', alert_type_code: 'S', details: 'sq', ...breakFields }), 'sq');
  assert.equal(text({ alert_type: 'x', alert_type_code: 'O', details: '', break_count: 1, break_velocity: 3 }), '#1');
  const parts = formatAlertDetails({ alert_type: 'top_reversal', details: 'why', reversal_signals: ['RSI', 'wick'], volume: 0 });
  assert.deepEqual(parts, [{ text: 'RSI, wick', cls: 'reversal-signals', title: 'why' }]);
  const classes = formatAlertDetails({ alert_type: 'lod_break', details: 'd', break_count: 3, acceleration_ratio: 5, move_from_close: 0 });
  assert.deepEqual(classes.slice(1).map((p) => p.cls), [
    'break-count break-count-medium', 'accel-ratio ratio-high-yr', 'move-from-close positive',
  ]);
});

test('flags: alpha-3 mapped, only codes with a picture, nothing else reaches the path', () => {
  assert.deepEqual(countryToFlag('usa'), { src: 'flags/us.svg', alt: 'US' });
  assert.deepEqual(countryToFlag('de'), { src: 'flags/de.svg', alt: 'DE' });
  assert.deepEqual(countryToFlag('xk'), { src: 'flags/xk.svg', alt: 'XK' });
  for (const bad of ['XYZ', '', null, '..', 'u/', 'USAX', '1a', 'zz', 'UK', 'aa']) {
    assert.equal(countryToFlag(bad), null, String(bad));
  }
  // the codes offered are exactly the pictures the page ships (made from the flag set at set-up)
  const flags = fileURLToPath(new URL('../../../ui/flags/', import.meta.url));
  const shipped = readdirSync(flags).map((f) => f.replace(/\.svg$/, '')).sort();
  assert.deepEqual([...FLAG_CODES].sort(), shipped);
  assert.equal(formatSource({ data_source: 'sip', subscription_type: 'pro' }), 'SIP [PRO]');
  assert.equal(formatSource({}), '-');
});

test('filter predicate: order of the rules and what is never hidden', () => {
  const ctx = (over = {}) => ({ filters: defaultFilters(), mutedSymbols: new Set(), selectedSymbols: new Set(), timeRangeMinutes: 0, now: NOW, ...over });
  const off = { ...defaultFilters() };
  for (const k of Object.keys(off)) if (k !== 'max_float') off[k] = false;
  const a = (over) => ({ symbol: 'ABC', alert_type: 'hod_break', tier_display: 'A', timestamp: minutesAgo(1), ...over });

  assert.equal(passesFilter(a(), ctx()), true);
  assert.equal(passesFilter(a(), ctx({ filters: off })), false);
  assert.equal(passesFilter(a({ alert_type: 'new_kind', tier_display: 'S' }), ctx({ filters: off })), true);
  assert.equal(passesFilter(a({ tier_display: 'b' }), ctx({ filters: { ...defaultFilters(), tier_b: false } })), false);
  assert.equal(passesFilter(a(), ctx({ mutedSymbols: new Set(['ABC']) })), false);
  assert.equal(passesFilter(a(), ctx({ selectedSymbols: new Set(['XYZ']) })), false);

  const float10 = { ...defaultFilters(), max_float: 10_000_000 };
  assert.equal(passesFilter(a({ float_shares: 10_000_000 }), ctx({ filters: float10 })), true);
  assert.equal(passesFilter(a({ float_shares: 10_000_001 }), ctx({ filters: float10 })), false);
  assert.equal(passesFilter(a({ float_shares: null }), ctx({ filters: float10 })), true);

  assert.equal(passesFilter(a({ timestamp: minutesAgo(5.5) }), ctx({ timeRangeMinutes: 5 })), false);
  assert.equal(passesFilter(a({ timestamp: minutesAgo(4.9) }), ctx({ timeRangeMinutes: 5 })), true);
  assert.equal(passesFilter(a({ timestamp: 'garbage' }), ctx({ timeRangeMinutes: 5 })), true);
});

test('filters from settings and the float banner', () => {
  const f = filtersFromSettings({ show_hod_break: false, show_tier_c: 0, max_float_filter: 20_000_000 });
  assert.equal(f.hod_break, false);
  assert.equal(f.tier_c, true); // only exactly false turns a flag off
  assert.equal(f.lod_bounce, true);
  assert.equal(f.max_float, 20_000_000);
  assert.equal(filtersFromSettings({}).max_float, 0);

  assert.equal(bannerText(10_000_000, 1), 'Float ≤10M — 1 alert hidden');
  assert.equal(bannerText(50_000_000, 0), 'Float ≤50M — 0 alerts hidden');
  assert.equal(bannerText(2_500_000, 3), 'Float ≤2.5M — 3 alerts hidden');
  assert.equal(countFloatHidden([{ float_shares: 10_000_001 }, { float_shares: 10_000_000 }, { float_shares: null }], 10_000_000), 1);
});

test('sorting is stable in both directions and orders every column', () => {
  const list = [
    { id: 1, price: 5, tier_display: 'B', symbol: 'b', timestamp: minutesAgo(3), float_shares: null },
    { id: 2, price: 3, tier_display: 'A', symbol: 'a', timestamp: minutesAgo(1), float_shares: 7 },
    { id: 3, price: 5, tier_display: 'C', symbol: 'C', timestamp: minutesAgo(2), float_shares: 2 },
    { id: 4, price: 5, tier_display: 'x', symbol: 'B', timestamp: minutesAgo(4), float_shares: 0 },
  ];
  const ids = (col, dir) => sortAlerts(list, col, dir).map((a) => a.id);
  assert.deepEqual(ids('price', 'asc'), [2, 1, 3, 4]);
  assert.deepEqual(ids('price', 'desc'), [1, 3, 4, 2]);
  assert.deepEqual(ids('tier', 'desc'), [4, 3, 1, 2]);
  assert.deepEqual(ids('tier', 'asc'), [2, 1, 3, 4]);
  assert.deepEqual(ids('time', 'desc'), [2, 3, 1, 4]);
  assert.deepEqual(ids('float', 'asc'), [1, 4, 3, 2]);
  assert.deepEqual(ids('symbol', 'asc'), [2, 1, 4, 3]);
  // equal texts keep their order both ways
  const dup = [{ id: 1, symbol: 'b' }, { id: 2, symbol: 'a' }, { id: 3, symbol: 'b' }, { id: 4, symbol: 'A' }];
  assert.deepEqual(sortAlerts(dup, 'symbol', 'asc').map((a) => a.id), [2, 4, 1, 3]);
  assert.deepEqual(sortAlerts(dup, 'symbol', 'desc').map((a) => a.id), [1, 3, 4, 2]);
  assert.deepEqual(list.map((a) => a.id), [1, 2, 3, 4], 'the held list keeps its order');
});

test('grouping by symbol and type keeps first-member order and counts', () => {
  const list = [
    { n: 1, symbol: 'ABC', alert_type: 'hod_break' },
    { n: 2, symbol: 'ABC', alert_type: 'volume_acceleration' },
    { n: 3, symbol: 'ABC', alert_type: 'hod_break' },
    { n: 4, symbol: 'XYZ', alert_type: 'hod_break' },
    { n: 5, symbol: 'ABC', alert_type: 'hod_break' },
  ];
  const groups = groupAlerts(list);
  assert.deepEqual(groups.map((g) => [g.key, g.count, g.representative.n]), [
    ['ABC:hod_break', 3, 1], ['ABC:volume_acceleration', 1, 2], ['XYZ:hod_break', 1, 4],
  ]);
  assert.deepEqual(groups[0].members.map((m) => m.n), [1, 3, 5]);
  // the first groups only, each still counting and holding all its members
  const first = groupAlerts(list, 1);
  assert.deepEqual(first.map((g) => [g.key, g.count, g.members.map((m) => m.n)]), [['ABC:hod_break', 3, [1, 3, 5]]]);
});

// Each folder of ui/js imports only from folders on an earlier level (ui/js/README.md).
const FOLDER_LEVEL = { base: 0, signal: 1, panes: 2, table: 3, dossier: 3, journal: 4, settings: 4, window: 5 };

test('the page preloads exactly the modules its script reaches, and its folders import one way', () => {
  const ui = new URL('../../../ui/', import.meta.url);
  const read = (path) => readFileSync(new URL(path, ui), 'utf8');
  const folder = (path) => path.match(/^js\/([a-z]+)\//)?.[1];
  const reached = new Set();
  const backwards = [];
  const walk = (path) => {
    for (const m of read(path).matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+'(\.[^']+)'|^import\s+'(\.[^']+)'/gms)) {
      const next = new URL(m[1] ?? m[2], new URL(path, ui)).href.slice(ui.href.length);
      const [from, to] = [folder(path), folder(next)];
      if (from && to && from !== to && !(FOLDER_LEVEL[to] < FOLDER_LEVEL[from])) backwards.push(`${path} -> ${next}`);
      if (!reached.has(next)) {
        reached.add(next);
        walk(next);
      }
    }
  };
  walk('main.js');
  const preloaded = [...read('index.html').matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.ok(reached.size > 30, `${reached.size} modules found`);
  assert.deepEqual(preloaded.sort(), [...reached].sort());
  assert.deepEqual(backwards, []);
});
