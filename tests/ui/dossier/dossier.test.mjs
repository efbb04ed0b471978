// The symbol dossier, its live chart and the hover preview in headless Chromium, with canned
// profile, history and bars from the fake bridge and the real chart kit watched by a spy.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseReplies, closePage as close, fireEvent as fire, makeAlert, release, sharedBrowser, waitConsole,
} from '../harness.mjs';
import { profileRows } from '../../../ui/js/dossier/dossier_format.js';

const shared = sharedBrowser();

const T0 = Date.parse('2025-03-04T15:00:00Z');
const KOLKATA = 19800; // +05:30, a half-hour offset: a shift by whole hours would hide a wrong unit

// `n` bars `step` seconds apart, newest first as the service sends them, ending at T0.
function makeBars(n, step = 5) {
  const bars = [];
  for (let i = 0; i < n; i += 1) {
    const open = 10 + Math.sin(i / 3);
    const close = open + (i % 2 ? 0.2 : -0.15);
    bars.push({
      ts: new Date(T0 - i * step * 1000).toISOString(),
      open, high: Math.max(open, close) + 0.1, low: Math.min(open, close) - 0.1, close, volume: 1000 + i * 10,
    });
  }
  return bars;
}

const PROFILE = {
  company_name: 'Acme <b>Robotics</b>', sector: 'Technology', industry: 'Machinery', country: 'US', is_etf: false,
  float_shares: 12_345, shares_outstanding: 950, market_cap: 2_500_000_000, shortable_shares: 1_234_567,
  last_reverse_split: '2024-02-03T14:05:06Z', last_reverse_split_ratio: 10, total_alerts: 1234, total_news: 3,
  first_alert: '2023-01-02T03:04:05Z', last_alert: null,
};

const historyAlert = (over = {}) => ({
  timestamp: '2025-03-04T15:00:00Z', alert_type: 'hod_break', price: 4.5, percent_move: 7.06, quality_tier: 'A', ...over,
});
const alertPage = (page, pages, alerts, total = 5) => ({ page, pages, total, alerts });
const XSS = '<img src=x onerror="window.__xss.push(1)">';
const NEWS = {
  page: 1, pages: 1, total: 1,
  articles: [{ article_id: 'n-1', timestamp: '2025-03-04T14:00:00Z', source: 'Benzinga', headline: `Acme wins ${XSS}` }],
};

function dossierReplies(over = {}) {
  return baseReplies({
    fetch_symbol_profile: { result: PROFILE },
    fetch_symbol_alerts: { result: alertPage(1, 1, [historyAlert()], 1) },
    fetch_symbol_news: { result: NEWS },
    fetch_candles: { result: makeBars(30) },
    ...over,
  });
}

// Counts live intervals and resize observers from before the page's first script.
function countTimers() {
  const intervals = new Set();
  window.__liveIntervals = intervals;
  const setI = window.setInterval;
  const clearI = window.clearInterval;
  window.setInterval = (...a) => {
    const id = setI(...a);
    intervals.add(id);
    return id;
  };
  window.clearInterval = (id) => {
    intervals.delete(id);
    return clearI(id);
  };
  const RO = window.ResizeObserver;
  window.__liveObservers = 0;
  window.ResizeObserver = class extends RO {
    observe(...a) {
      if (!this.counted) window.__liveObservers += 1;
      this.counted = true;
      return super.observe(...a);
    }
    disconnect() {
      if (this.counted) window.__liveObservers -= 1;
      this.counted = false;
      return super.disconnect();
    }
  };
}

// Wraps the chart kit: every chart made, its options, series, data, markers, price lines,
// fits and range changes, and whether it was removed.
function spyCharts(light) {
  const real = window.LightweightCharts;
  const plain = (v) => JSON.parse(JSON.stringify(v ?? null));
  const tap = (obj, name, fn) => {
    const orig = obj[name].bind(obj);
    obj[name] = (...a) => {
      const r = orig(...a);
      fn(r, ...a);
      return r;
    };
  };
  window.__charts = [];
  window.__chartApis = [];
  window.LightweightCharts = {
    ...real,
    createChart(container, options) {
      const chart = real.createChart(container, options);
      const rec = { container: container.id, options: plain(options), removed: false, fits: 0, ranges: [], series: [], scales: {} };
      window.__charts.push(rec);
      tap(chart, 'remove', () => { rec.removed = true; });
      // The memory check only counts: holding charts or copies of their data would be a leak of its own.
      if (light) return chart;
      window.__chartApis.push(chart);
      for (const kind of ['addCandlestickSeries', 'addHistogramSeries']) {
        tap(chart, kind, (series, opts) => {
          const s = { kind, options: plain(opts), data: [], sets: 0, markers: [], priceLines: [] };
          rec.series.push(s);
          tap(series, 'setData', (_, d) => { s.data = plain(d); s.sets += 1; s.markers = []; });
          tap(series, 'setMarkers', (_, m) => { s.markers = plain(m); });
          tap(series, 'createPriceLine', (_, o) => { s.priceLines.push(plain(o)); });
        });
      }
      tap(chart, 'priceScale', (scale, id) => tap(scale, 'applyOptions', (_, o) => { rec.scales[id] = plain(o); }));
      const ts = chart.timeScale();
      tap(ts, 'fitContent', () => { rec.fits += 1; });
      tap(ts, 'setVisibleLogicalRange', (_, r) => { rec.ranges.push(plain(r)); });
      return chart;
    },
  };
}

async function open(replies, { timezoneId = 'UTC', light = false } = {}) {
  const page = await shared.open({ replies, timezoneId, beforeLoad: (p) => p.addInitScript(countTimers) });
  await page.evaluate(spyCharts, light);
  page.baseIntervals = await page.evaluate(() => window.__liveIntervals.size);
  return page;
}

// Intervals the dossier added to those the page runs anyway.
const ownIntervals = async (page) => (await page.evaluate(() => window.__liveIntervals.size)) - page.baseIntervals;

const text = (page, sel) => page.locator(sel).first().textContent();
const charts = (page) => page.evaluate(() => window.__charts);
const lastChart = async (page) => (await charts(page)).at(-1);
const invokes = (page, re = /^fetch_(symbol|candles)/) =>
  page.evaluate(() => window.__calls.filter((c) => c.kind === 'invoke').map((c) => [c.cmd, c.args]))
    .then((list) => list.filter(([cmd]) => re.test(cmd)));
const candleCalls = async (page) => (await invokes(page, /^fetch_candles$/)).map(([, a]) => a);
const setReply = (page, cmd, reply) => page.evaluate(([c, r]) => { window.__replies[c] = r; }, [cmd, reply]);
const lookup = async (page, symbol) => {
  await page.fill('#dossier-search-input', symbol);
  await page.press('#dossier-search-input', 'Enter');
};
const waitStatus = (page, want) =>
  page.waitForFunction((w) => document.getElementById('dossier-chart-status').textContent === w, want);

describe('dossier panel', () => {
  test('lookup opens it; profile, alerts and news one after the other, then the chart; values as text', async () => {
    const page = await open(dossierReplies({
      fetch_symbol_profile: { hold: true },
      fetch_symbol_alerts: {
        result: alertPage(1, 3, [historyAlert(), historyAlert({ alert_type: 'fade_entry', percent_move: -3.21, quality_tier: 'C' })]),
      },
    }));
    await lookup(page, '  abc  ');
    assert.equal(await text(page, '#dossier-symbol-title'), 'ABC');
    assert.equal(await page.inputValue('#dossier-search-input'), '');
    assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'dossier-search-input');
    assert.equal(await page.isVisible('#dossier-loading'), true);
    assert.equal(await text(page, '#dossier-loading'), 'Loading...');
    assert.equal(await page.isVisible('#dossier-content'), false);
    // the alert history is asked for only once the profile has come back
    assert.deepEqual(await invokes(page), [['fetch_symbol_profile', { symbol: 'ABC' }]]);
    await release(page, 'fetch_symbol_profile', { result: PROFILE });
    await waitStatus(page, '30 bars · 5s');
    assert.deepEqual(await invokes(page), [
      ['fetch_symbol_profile', { symbol: 'ABC' }],
      ['fetch_symbol_alerts', { symbol: 'ABC', page: 1, perPage: 50 }],
      ['fetch_symbol_news', { symbol: 'ABC', page: 1, perPage: 50 }],
      ['fetch_candles', { symbol: 'ABC', timeframe: '5s', limit: 1000 }],
    ]);
    assert.equal(await page.isVisible('#dossier-loading'), false);
    assert.equal(await page.isVisible('#dossier-content'), true);

    const grid = await page.evaluate(() =>
      [...document.querySelectorAll('#dossier-profile > *')].map((p) => [p.children[0].textContent, p.children[1].textContent, p.classList.contains('wide')]),
    );
    assert.deepEqual(grid, profileRows(PROFILE).map(([l, v]) => [l, v, l === 'Company']));
    assert.equal(grid[0][1], 'Acme <b>Robotics</b>');

    const alertRows = () =>
      page.evaluate(() => [...document.querySelectorAll('#dossier-alerts > *')].map((r) => [...r.children].map((c) => c.textContent)));
    assert.deepEqual(await alertRows(), [
      ['2025-03-04 15:00:00', 'HOD Break', '$4.50 +7.1%', 'A'],
      ['2025-03-04 15:00:00', 'Fade', '$4.50 -3.2%', 'C'],
    ]);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#dossier-alerts > * > :nth-child(3) > span, #dossier-alerts .type-badge, #dossier-alerts .tier-badge')].map((n) => n.className)),
      ['type-badge small type-hod', 'positive', 'tier-badge tier-a', 'type-badge small type-fade', 'negative', 'tier-badge tier-c'],
    );
    assert.equal(await text(page, '#dossier-alert-count'), '(5)');

    // paging: 1 of 3, two more pages appended below, then the button goes
    assert.equal(await page.isVisible('#dossier-load-more-alerts'), true);
    for (const p of [2, 3]) {
      await setReply(page, 'fetch_symbol_alerts', { result: alertPage(p, 3, [historyAlert({ price: p })]) });
      await page.click('#dossier-load-more-alerts');
      await page.waitForFunction((n) => document.querySelectorAll('#dossier-alerts > *').length === n, p + 1);
    }
    assert.deepEqual((await alertRows()).map((r) => r[2].split(' ')[0]), ['$4.50', '$4.50', '$2.00', '$3.00']);
    assert.equal(await page.isVisible('#dossier-load-more-alerts'), false);
    assert.deepEqual((await invokes(page, /^fetch_symbol_alerts$/)).map(([, a]) => a.page), [1, 2, 3]);

    // news: count, meta line with the source as received, headline as text; a click opens the reader
    assert.equal(await text(page, '#dossier-news-count'), '(1)');
    assert.equal(await page.isVisible('#dossier-load-more-news'), false);
    const item = page.locator('#dossier-news .dossier-news-item');
    assert.equal(await item.getAttribute('data-article-id'), 'n-1');
    assert.equal(await item.locator('.news-source-badge').getAttribute('class'), 'news-source-badge bz');
    assert.equal(await item.locator('.news-source-badge').textContent(), 'Benzinga');
    assert.equal(await item.locator('.dossier-news-headline').textContent(), `Acme wins ${XSS}`);
    await item.click();
    assert.equal(await page.isVisible('#news-modal'), true);
    assert.equal(await text(page, '#news-modal-headline'), `Acme wins ${XSS}`);
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    await close(page);
  });

  test('the reader opened from the news history stands above the dossier, a dossier opened over the reader above it; Escape closes the top one', async () => {
    const page = await open(dossierReplies());
    await lookup(page, 'abc');
    await waitStatus(page, '30 bars · 5s');
    // which overlay a point where the reader's box and the panel overlap belongs to
    const topAt = () => page.evaluate(() => {
      const box = document.querySelector('#news-modal .modal-box').getBoundingClientRect();
      const panel = document.getElementById('dossier-panel').getBoundingClientRect();
      if (!(box.right > panel.left + 20)) return `no overlap: box ${box.left}-${box.right}, panel from ${panel.left}`;
      return document.elementFromPoint(box.right - 10, box.top + 10)?.closest('#news-modal, #dossier-panel')?.id ?? null;
    });
    const shown = (id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
    await page.click('#dossier-news .dossier-news-item');
    assert.equal(await topAt(), 'news-modal');
    await page.keyboard.press('Escape');
    assert.deepEqual([await shown('news-modal'), await shown('dossier-panel')], [false, true]);

    await page.click('#dossier-news .dossier-news-item');
    await fire(page, 'open-symbol-dossier', { symbol: 'xyz' }); // a desktop notification's dossier
    await waitStatus(page, '30 bars · 5s');
    assert.equal(await topAt(), 'dossier-panel');
    await page.keyboard.press('Escape');
    assert.deepEqual([await shown('news-modal'), await shown('dossier-panel')], [true, false]);
    await close(page);
  });

  test('failures: the panel shows the error, a reopening starts at Loading..., a failed page changes nothing', async () => {
    const page = await open(dossierReplies({ fetch_symbol_profile: { error: 'API returned status 404 Not Found' } }));
    await lookup(page, 'abc');
    await page.waitForFunction(() => document.getElementById('dossier-loading').textContent.startsWith('Failed'));
    assert.equal(await text(page, '#dossier-loading'), 'Failed to load: API returned status 404 Not Found');
    assert.equal(await page.isVisible('#dossier-content'), false);
    await waitConsole(page, 'Failed to load dossier: API returned status 404 Not Found');
    assert.deepEqual(await candleCalls(page), [], 'no chart for a dossier that failed');

    await setReply(page, 'fetch_symbol_profile', { hold: true });
    await setReply(page, 'fetch_symbol_alerts', { result: alertPage(1, 2, [historyAlert()]) });
    await setReply(page, 'fetch_candles', { error: 'HTTP request failed: timed out' });
    await lookup(page, 'abc');
    assert.equal(await text(page, '#dossier-loading'), 'Loading...');
    await release(page, 'fetch_symbol_profile', { result: PROFILE });
    await waitStatus(page, 'Failed to load chart data');
    await waitConsole(page, 'Failed to load chart: HTTP request failed: timed out');
    assert.equal(await ownIntervals(page), 0, 'no refresh for a chart that failed');

    await setReply(page, 'fetch_symbol_alerts', { error: 'down' });
    await page.click('#dossier-load-more-alerts');
    await waitConsole(page, 'Failed to load more alerts: down');
    assert.equal(await page.locator('#dossier-alerts > *').count(), 1);
    assert.equal(await page.isVisible('#dossier-load-more-alerts'), true);
    await close(page);
  });

  test('a symbol without bars: "No bar data available", an empty chart, no refresh', async () => {
    const page = await open(dossierReplies({ fetch_candles: { result: [] } }));
    await lookup(page, 'none');
    await waitStatus(page, 'No bar data available');
    const chart = await lastChart(page);
    assert.equal(chart.removed, false);
    assert.deepEqual(chart.series.map((s) => s.sets), [0, 0]);
    assert.equal(await ownIntervals(page), 0);
    await close(page);
  });

  test('answers for a dossier that was replaced are dropped', async () => {
    const page = await open(dossierReplies({ fetch_symbol_profile: { hold: true } }));
    await lookup(page, 'old');
    await lookup(page, 'new');
    await release(page, 'fetch_symbol_profile', { result: { ...PROFILE, company_name: 'Old Co' } });
    await release(page, 'fetch_symbol_profile', { result: { ...PROFILE, company_name: 'New Co' } });
    await waitStatus(page, '30 bars · 5s');
    assert.equal(await text(page, '#dossier-symbol-title'), 'NEW');
    assert.equal(await text(page, '#dossier-profile .profile-value'), 'New Co');
    assert.deepEqual((await invokes(page, /^fetch_(symbol_alerts|candles)$/)).map(([c, a]) => [c, a.symbol]), [
      ['fetch_symbol_alerts', 'NEW'], ['fetch_candles', 'NEW'],
    ]);
    await close(page);
  });
});

describe('dossier chart', () => {
  // 1.4 s before bar 10: whole seconds make it 2 s, still nearer to bar 10 than to bar 11
  const alertTs = new Date(T0 - 10 * 5000 - 1400).toISOString();

  test('first load from an alert row: options, shifted bars, volume scale, marker and price line; timeframe switch', async () => {
    const alert = makeAlert({ symbol: 'ABC', timestamp: alertTs, price: 10.25 });
    const page = await open(dossierReplies({ get_alerts: { result: [alert] } }), { timezoneId: 'Asia/Kolkata' });
    await page.click('#alert-tbody tr.alert-row-1 td.symbol');
    await waitStatus(page, '30 bars · 5s');
    const chart = await lastChart(page);
    const width = await page.evaluate(() => document.getElementById('dossier-chart').clientWidth);
    assert.ok(width > 300, `chart container width ${width}`);
    assert.equal(chart.container, 'dossier-chart');
    assert.deepEqual(chart.options, {
      width, height: 280,
      layout: { background: { color: '#131722' }, textColor: '#9B9EA3', attributionLogo: false },
      grid: { vertLines: { color: '#1E222D' }, horzLines: { color: '#1E222D' } },
      crosshair: { mode: 0 },
      rightPriceScale: { borderColor: '#2B2B43' },
      timeScale: { borderColor: '#2B2B43', timeVisible: true, secondsVisible: true, fixLeftEdge: true },
      localization: { locale: 'en-US' },
    });
    const [candles, volume] = chart.series;
    assert.equal(candles.kind, 'addCandlestickSeries');
    assert.deepEqual(candles.options, {
      upColor: '#26a69a', borderUpColor: '#26a69a', wickUpColor: '#26a69a',
      downColor: '#ef5350', borderDownColor: '#ef5350', wickDownColor: '#ef5350',
    });
    assert.deepEqual(volume.options, { color: '#26a69a', priceFormat: { type: 'volume' }, priceScaleId: '' });
    assert.deepEqual(chart.scales[''], { scaleMargins: { top: 0.8, bottom: 0 } });
    const bars = makeBars(30);
    assert.deepEqual(candles.data.map((c) => c.time), bars.map((b) => Date.parse(b.ts) / 1000 + KOLKATA).reverse());
    assert.deepEqual(candles.data.at(-1), { time: T0 / 1000 + KOLKATA, open: bars[0].open, high: bars[0].high, low: bars[0].low, close: bars[0].close });
    assert.deepEqual(volume.data.map((v) => v.time), candles.data.map((c) => c.time));
    assert.equal(volume.data.at(-1).value, bars[0].volume);
    assert.equal(chart.fits, 1);
    const marker = { time: (T0 - 10 * 5000) / 1000 + KOLKATA, position: 'aboveBar', color: '#ff9800', shape: 'arrowDown', text: 'ALERT' };
    assert.deepEqual(candles.markers, [marker]);
    const line = { price: 10.25, color: '#ff9800', lineWidth: 1, lineStyle: 2, axisLabelVisible: true, title: 'Alert' };
    assert.deepEqual(candles.priceLines, [line]);

    // D: a new chart without times on the axis, marker and price line drawn again. Daily bars
    // (at midnight UTC) are calendar days: not shifted, the alert's marker on its own day.
    const days = makeBars(20, 86400).map((b) => ({ ...b, ts: new Date(Date.parse(b.ts) - 15 * 3600_000).toISOString() }));
    await setReply(page, 'fetch_candles', { result: days });
    await page.click('.chart-tf-btn[data-tf="D"]');
    await waitStatus(page, '20 bars · D');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.chart-tf-btn.active')].map((b) => b.dataset.tf)), ['D']);
    const all = await charts(page);
    assert.equal(all.length, 2);
    assert.equal(all[0].removed, true);
    const daily = all[1];
    assert.deepEqual([daily.options.timeScale.timeVisible, daily.options.timeScale.secondsVisible], [false, false]);
    assert.deepEqual(daily.series[0].data.map((c) => c.time), days.map((b) => Date.parse(b.ts) / 1000).reverse());
    assert.deepEqual(daily.series[0].markers, [{ ...marker, time: Date.parse('2025-03-04T00:00:00Z') / 1000 }]);
    assert.deepEqual(daily.series[0].priceLines, [line]);
    assert.equal(await ownIntervals(page), 1, 'one refresh timer');

    // the next dossier keeps D; from the lookup field it has neither marker nor price line
    await page.keyboard.press('Escape');
    await lookup(page, 'xyz');
    await waitStatus(page, '20 bars · D');
    assert.deepEqual((await candleCalls(page)).map((a) => [a.symbol, a.timeframe]), [['ABC', '5s'], ['ABC', 'D'], ['XYZ', 'D']]);
    const third = await lastChart(page);
    assert.deepEqual([third.series[0].markers, third.series[0].priceLines], [[], []]);

    // the chart follows the panel's width
    await page.setViewportSize({ width: 1000, height: 800 });
    await page.waitForFunction((before) => {
      const box = document.getElementById('dossier-chart');
      return box.clientWidth < before - 50 && box.firstElementChild.getBoundingClientRect().width === box.clientWidth;
    }, width);
    await close(page);
  });

  test('the 5 s refresh keeps the visible range and the marker; closing stops it for good', async () => {
    const alert = makeAlert({ symbol: 'ABC', timestamp: alertTs, price: 10.25 });
    const page = await open(dossierReplies({ get_alerts: { result: [alert] } }));
    await page.click('#alert-tbody tr.alert-row-1 td.symbol');
    await waitStatus(page, '30 bars · 5s');
    await page.evaluate(() => window.__chartApis.at(-1).timeScale().setVisibleLogicalRange({ from: 5, to: 15 }));
    await setReply(page, 'fetch_candles', { result: [{ ...makeBars(1)[0], ts: new Date(T0 + 5000).toISOString() }, ...makeBars(30)] });
    await waitStatus(page, '31 bars · 5s');
    const chart = await lastChart(page);
    assert.equal((await charts(page)).length, 1, 'a refresh draws into the same chart');
    assert.equal(chart.fits, 1, 'a refresh does not refit');
    assert.deepEqual(chart.ranges.at(-1), chart.ranges[0]);
    assert.equal(chart.ranges[0].from, 5);
    const [candles] = chart.series;
    assert.equal(candles.sets, 2);
    assert.equal(candles.data.length, 31);
    assert.equal(candles.markers.length, 1, 'the marker is set again after the new data');
    assert.equal(candles.priceLines.length, 1, 'a refresh adds no second price line');
    assert.deepEqual(await candleCalls(page), [
      { symbol: 'ABC', timeframe: '5s', limit: 1000 },
      { symbol: 'ABC', timeframe: '5s', limit: 1000 },
    ]);

    await page.click('#dossier-close');
    assert.equal((await lastChart(page)).removed, true);
    assert.equal(await ownIntervals(page), 0);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#dossier-chart canvas').length), 0);
    await page.waitForTimeout(6000);
    assert.equal((await candleCalls(page)).length, 2, 'no refresh after close');
    await close(page);
  });

  test('opening and closing 200 dossiers leaves no chart, timer or observer behind and does not grow memory', async () => {
    const page = await open(dossierReplies({ fetch_candles: { result: makeBars(1000) } }), { light: true });
    const cdp = await page.context().newCDPSession(page);
    const measure = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      const dom = await cdp.send('Memory.getDOMCounters');
      const live = await page.evaluate(() => ({
        intervals: window.__liveIntervals.size,
        observers: window.__liveObservers,
        charts: window.__charts.filter((c) => !c.removed).length,
        canvases: document.querySelectorAll('canvas').length,
      }));
      return { usedSize, nodes: dom.nodes, listeners: dom.jsEventListeners, ...live };
    };
    const cycle = (n) =>
      page.evaluate(async (count) => {
        const dossier = await import('/js/dossier/dossier.js');
        for (let i = 0; i < count; i += 1) {
          await dossier.openSymbolDossier(`S${i % 7}`, '2025-03-04T14:59:00Z', 10);
          if (document.getElementById('dossier-chart-status').textContent !== '1000 bars · 5s') throw new Error('chart not loaded');
          dossier.closeSymbolDossier();
        }
      }, n);
    const start = await measure();
    await cycle(20);
    const warm = await measure();
    await cycle(200);
    const end = await measure();
    assert.equal((await charts(page)).length, 220);
    for (const key of ['intervals', 'observers', 'charts', 'canvases']) {
      assert.equal(end[key], start[key], `${key}: ${JSON.stringify({ start, end })}`);
    }
    // One chart kept alive holds its 1000 bars, canvases and listeners: 180 of them would cost
    // tens of megabytes and thousands of nodes.
    const grew = { heap: end.usedSize - warm.usedSize, nodes: end.nodes - warm.nodes, listeners: end.listeners - warm.listeners };
    assert.ok(grew.heap < 3_000_000, JSON.stringify({ warm, end }));
    assert.ok(grew.nodes < 200, JSON.stringify({ warm, end }));
    assert.ok(grew.listeners < 20, JSON.stringify({ warm, end }));
    await close(page);
  });
});

describe('hover preview', () => {
  const rows = [makeAlert({ symbol: 'AAA' }), makeAlert({ symbol: 'BBB' }), makeAlert({ symbol: 'CCC' })];
  const hoverCell = async (page, symbol, cell = 'td.symbol') => {
    const box = await page.locator(`#alert-tbody tr.alert-row-1[data-symbol="${symbol}"] ${cell}`).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  };
  const previewCalls = async (page) => (await candleCalls(page)).filter((a) => a.timeframe === '1m');
  // Page timers from here on run only when the test moves the clock.
  const holdClock = async (page) => {
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  };

  test('500 ms on one row, one request in flight, placed inside the window, gone on leave and on click', async () => {
    const page = await open(dossierReplies({ get_alerts: { result: rows }, fetch_candles: { hold: true } }));
    await holdClock(page);
    await hoverCell(page, 'AAA');
    await page.clock.runFor(499);
    await hoverCell(page, 'BBB');
    await page.clock.runFor(499);
    await hoverCell(page, 'BBB', 'td.time'); // another cell of the row restarts the delay
    await page.clock.runFor(499);
    assert.deepEqual(await previewCalls(page), []);
    await page.clock.runFor(1);
    assert.deepEqual(await previewCalls(page), [{ symbol: 'BBB', timeframe: '1m', limit: 120 }]);

    // while BBB's bars are on their way, rows crossed wait for them instead of each asking
    await hoverCell(page, 'CCC');
    await page.clock.runFor(600);
    await hoverCell(page, 'AAA');
    await page.clock.runFor(600);
    assert.equal((await previewCalls(page)).length, 1);
    await release(page, 'fetch_candles', { result: makeBars(120, 60) });
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'fetch_candles').length === 2);
    assert.deepEqual((await previewCalls(page)).map((a) => a.symbol), ['BBB', 'AAA']);
    assert.equal(await page.isVisible('#chart-preview'), false, 'BBB is no longer under the pointer');
    await release(page, 'fetch_candles', { result: makeBars(120, 60) });
    await page.waitForFunction(() => !document.getElementById('chart-preview').classList.contains('hidden'));
    assert.equal(await text(page, '#chart-preview-title'), 'AAA (1m)');
    const chart = await lastChart(page);
    assert.equal(chart.container, 'chart-preview-chart');
    assert.deepEqual(chart.options, {
      width: 300, height: 155,
      layout: { background: { color: '#1a1e2e' }, textColor: '#9B9EA3', fontSize: 9, attributionLogo: false },
      grid: { vertLines: { color: '#1E222D' }, horzLines: { color: '#1E222D' } },
      crosshair: { mode: 0 },
      rightPriceScale: { borderColor: '#2B2B43', scaleMargins: { top: 0.05, bottom: 0.05 } },
      timeScale: { borderColor: '#2B2B43', timeVisible: true, secondsVisible: false },
      handleScroll: false, handleScale: false,
      localization: { locale: 'en-US' },
    });
    assert.equal(chart.series.length, 1);
    assert.equal(chart.series[0].data.length, 120);
    assert.equal(chart.fits, 1);
    // the row spans the table: no room on either side, so the box stays inside the window's left edge
    const row = await page.locator('#alert-tbody tr.alert-row-1[data-symbol="AAA"]').boundingBox();
    const box = await page.locator('#chart-preview').boundingBox();
    assert.equal(box.x, 8);
    assert.equal(box.y, Math.max(8, row.y - 40));
    assert.ok(box.x + box.width <= 1200 && box.y + box.height <= 800);

    await page.mouse.move(600, 10); // into the header: the row is left
    assert.equal(await page.isVisible('#chart-preview'), false);
    assert.equal(chart.removed, false);
    assert.equal((await lastChart(page)).removed, true);

    // shown again, then any click ends it
    await setReply(page, 'fetch_candles', { result: makeBars(120, 60) });
    await hoverCell(page, 'CCC');
    await page.clock.runFor(500);
    await page.waitForFunction(() => document.getElementById('chart-preview-title').textContent === 'CCC (1m)');
    await page.mouse.click(600, 10);
    assert.equal(await page.isVisible('#chart-preview'), false);
    assert.equal((await lastChart(page)).removed, true);
    await close(page);
  });

  test('no preview for the symbol whose dossier is open; other rows still preview', async () => {
    const page = await open(dossierReplies({ get_alerts: { result: rows } }));
    await lookup(page, 'aaa');
    await waitStatus(page, '30 bars · 5s');
    await holdClock(page);
    await hoverCell(page, 'AAA');
    await page.clock.runFor(1000);
    assert.deepEqual(await previewCalls(page), []);
    await hoverCell(page, 'BBB');
    await page.clock.runFor(500);
    await page.waitForFunction(() => document.getElementById('chart-preview-title').textContent === 'BBB (1m)');
    await close(page);
  });
});
