// The dossier's and the chart's pure modules, imported straight into node.

process.env.TZ = 'UTC';

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { barsToSeries, chartLocale, chartOffsetSeconds, chartTime, markerIndex, nearestIndex } from '../../../ui/js/dossier/chart_data.js';
import { profileRows } from '../../../ui/js/dossier/dossier_format.js';
import { placePreview } from '../../../ui/js/dossier/preview.js';

const FULL = {
  company_name: 'Acme Robotics Inc',
  sector: 'Technology',
  industry: null,
  country: 'US',
  is_etf: false,
  float_shares: 12_345,
  shares_outstanding: 950,
  market_cap: 2_500_000_000,
  shortable_shares: 1_234_567,
  last_reverse_split: '2024-02-03T14:05:06Z',
  last_reverse_split_ratio: 10,
  total_alerts: 1234567,
  total_news: 0,
  first_alert: '2023-01-02T03:04:05Z',
  last_alert: 'not a time',
};

test('profile grid: every row in order with its formats', () => {
  assert.deepEqual(profileRows(FULL), [
    ['Company', 'Acme Robotics Inc'],
    ['Sector', 'Technology'],
    ['Industry', '-'],
    ['Country', 'US'],
    ['ETF', 'No'],
    ['Float', '12.3K'],
    ['Shares Out', '950'],
    ['Market Cap', '$2.50B'],
    ['Shortable', '1.23M'],
    ['R/S', '2024-02-03 14:05:06 (10:1)'],
    ['Total Alerts', '1,234,567'],
    ['Total News', '0'],
    ['First Alert', '2023-01-02 03:04:05'],
    ['Last Alert', '-'],
  ]);
});

test('profile values: short numbers at their thresholds, fallbacks for missing values', () => {
  const value = (over, label) => profileRows({ ...over }).find(([l]) => l === label)[1];
  const cases = [
    [{ float_shares: 999 }, 'Float', '999'],
    [{ float_shares: 1000 }, 'Float', '1.0K'],
    [{ float_shares: 999_999 }, 'Float', '1000.0K'],
    [{ float_shares: 1_000_000 }, 'Float', '1.00M'],
    [{ float_shares: 1_000_000_000 }, 'Float', '1.00B'],
    [{ float_shares: 9_999 }, 'Float', '10.0K'],
    [{}, 'Float', '-'],
    [{ shortable_shares: null }, 'Shortable', '-'],
    [{ market_cap: 0 }, 'Market Cap', '-'],
    [{}, 'Market Cap', '-'],
    [{ market_cap: 850_000 }, 'Market Cap', '$850.0K'],
    [{ is_etf: true }, 'ETF', 'Yes'],
    [{}, 'ETF', 'No'],
    [{ company_name: '' }, 'Company', '-'],
    [{ last_reverse_split: '2024-02-03T14:05:06Z' }, 'R/S', '2024-02-03 14:05:06'],
    [{ last_reverse_split_ratio: 10 }, 'R/S', '-'],
    [{}, 'Total Alerts', '-'],
    [{ first_alert: null }, 'First Alert', '-'],
  ];
  for (const [profile, label, want] of cases) {
    assert.equal(value(profile, label), want, `${label} of ${JSON.stringify(profile)}`);
  }
});

test('bars: newest-first reversed, whole seconds shifted by the offset, volume coloured by direction', () => {
  const bars = [
    { ts: '2025-03-04T15:00:10.900Z', open: 2, high: 2.5, low: 1.9, close: 1.95, volume: 300 },
    { ts: '2025-03-04T15:00:05Z', open: 1.9, high: 2.1, low: 1.8, close: 2, volume: 200 },
    { ts: '2025-03-04T15:00:00Z', open: 2, high: 2, low: 2, close: 2, volume: 100 },
  ];
  const t0 = Date.parse('2025-03-04T15:00:00Z') / 1000;
  const offset = -5 * 3600;
  const { candles, volumes } = barsToSeries(bars, offset);
  assert.deepEqual(candles.map((c) => c.time), [t0 + offset, t0 + 5 + offset, t0 + 10 + offset]);
  assert.deepEqual(candles[1], { time: t0 + 5 + offset, open: 1.9, high: 2.1, low: 1.8, close: 2 });
  assert.deepEqual(volumes.map((v) => [v.value, v.color]), [
    [100, 'rgba(38, 166, 154, 0.4)'],
    [200, 'rgba(38, 166, 154, 0.4)'],
    [300, 'rgba(239, 83, 80, 0.4)'],
  ]);
  assert.ok(Number.isNaN(chartTime('yesterday', 0)));
  assert.ok(Number.isNaN(chartTime(null, 0)));
});

test('nearest candle: exact, between, outside, ties go to the earlier one, none', () => {
  const candles = [{ time: 100 }, { time: 110 }, { time: 120 }];
  const cases = [[110, 1], [104, 0], [105, 0], [106, 1], [115, 1], [50, 0], [500, 2]];
  for (const [t, want] of cases) assert.equal(nearestIndex(candles, t), want, `time ${t}`);
  assert.equal(nearestIndex([], 100), -1);
  assert.equal(nearestIndex(candles, NaN), -1);
});

test('daily bars are not shifted; their marker goes on the day that holds the alert', () => {
  const winter = new Date('2025-01-15T12:00:00Z');
  assert.equal(chartOffsetSeconds('D', winter), 0);
  assert.equal(chartOffsetSeconds('5s', winter), -winter.getTimezoneOffset() * 60);
  const day = (d) => Date.parse(`2025-03-0${d}T00:00:00Z`) / 1000;
  const days = [{ time: day(3) }, { time: day(4) }, { time: day(5) }];
  const at = (iso) => Date.parse(iso) / 1000;
  const cases = [
    ['late in a day: that day, not the nearer next one', at('2025-03-04T20:30:00Z'), 1],
    ['at its very start', day(4), 1],
    ['after the last day', at('2025-03-07T10:00:00Z'), 2],
    ['before the first day: the first', at('2025-03-01T10:00:00Z'), 0],
  ];
  for (const [name, t, want] of cases) assert.equal(markerIndex(days, t, true), want, name);
  assert.equal(markerIndex(days, at('2025-03-04T20:30:00Z'), false), 2, 'intraday: the nearest');
  assert.equal(markerIndex(days, NaN, true), -1);
});

test('preview placement: beside the row, flipped and kept inside the window', () => {
  const W = 1200;
  const H = 800;
  const row = (left, right, top) => ({ left, right, top, bottom: top + 20 });
  const cases = [
    ['room on the right', row(100, 500, 300), { left: 508, top: 260 }],
    ['no room on the right: left of the row', row(700, 1000, 300), { left: 392, top: 260 }],
    ['no room on either side: inside the left edge', row(150, 1200, 300), { left: 8, top: 260 }],
    ['near the top: 8 px from it', row(100, 500, 20), { left: 508, top: 8 }],
    ['near the bottom: 188 px above it', row(100, 500, 700), { left: 508, top: 612 }],
    ['window smaller than the box', row(100, 500, 100), { left: 8, top: 0 }, 200, 150],
  ];
  for (const [name, rect, want, w = W, h = H] of cases) assert.deepEqual(placePreview(rect, w, h), want, name);
});

test('chart locale: the page language when it is one, else en-US', () => {
  const cases = [['de-DE', 'de-DE'], ['en_GB.UTF-8', 'en-GB'], ['C', 'en-US'], ['', 'en-US'], [undefined, 'en-US']];
  for (const [language, want] of cases) assert.equal(chartLocale(language), want, String(language));
});
