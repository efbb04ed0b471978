// Windows beside the main one: which window a page is, its own saved state, the link colours
// and the panes popped out of the main window. The core is the fake bridge; each test is one
// window's page with the replies the core would give that window.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseReplies, fireEvent, makeAlert, openPage, sharedBrowser } from '../harness.mjs';
import { readPageState, windowFromQuery } from '../../../ui/js/base/window_role.js';

describe('window role and saved state, without the page', () => {
  test('the address names the window; anything else is the main window', () => {
    const main = { label: 'main', kind: 'main' };
    const cases = [
      ['', main],
      ['?window=w2&kind=alerts', { label: 'w2', kind: 'alerts' }],
      ['?kind=dossier&window=w12', { label: 'w12', kind: 'dossier' }],
      ['?window=w2&kind=main', main],
      ['?window=main&kind=news', main],
      ['?window=w2&kind=chart', main],
      ['?window=../x&kind=news', main],
      ['?window=w2', main],
    ];
    for (const [query, want] of cases) assert.deepEqual(windowFromQuery(query), want, query);
  });

  test('saved state: only known fields of the right type are taken', () => {
    const flags = ['tier_a', 'tier_b'];
    assert.deepEqual(readPageState({
      filters: { tier_a: false, tier_b: 'no', other: true, max_float: 20000000 },
      timeRange: 15, grouping: true, sort: ['price', 'asc'], symbols: ['AAPL', 'bad symbol', 7, 'BRK.B'],
      newsBySymbol: false, dossier: 'TSLA', extra: 1,
    }, flags), {
      filters: { tier_a: false, max_float: 20000000 }, timeRange: 15, grouping: true, sort: ['price', 'asc'],
      symbols: ['AAPL', 'BRK.B'], newsBySymbol: false, dossier: 'TSLA',
    });
    for (const junk of [null, 'x', [], { timeRange: 7, sort: ['price', 'up'], filters: 3, dossier: '<b>' }]) {
      assert.deepEqual(readPageState(junk, flags), {}, JSON.stringify(junk));
    }
  });
});

const shared = sharedBrowser();

const WINDOWS = [
  { label: 'main', kind: 'main', link: 'red' },
  { label: 'w1', kind: 'alerts', link: 'red' },
  { label: 'w2', kind: 'dossier', link: 'red' },
  { label: 'w3', kind: 'news', link: '' },
];

const DOSSIER = {
  fetch_symbol_profile: { result: { company_name: 'Acme' } },
  fetch_symbol_alerts: { result: { page: 1, pages: 1, total: 0, alerts: [] } },
  fetch_symbol_news: { result: { page: 1, pages: 1, total: 0, articles: [] } },
  fetch_candles: { result: [] },
  fetch_news_for_symbols: { result: [] },
};

function windowPage(label, kind, { link = '', page = {}, windows = WINDOWS, over = {} } = {}) {
  const now = Date.now();
  const alerts = [
    makeAlert({ symbol: 'AAA', timestamp: new Date(now - 60_000).toISOString() }),
    makeAlert({ symbol: 'BBB', tier: 'B', tier_display: 'B', timestamp: new Date(now - 30_000).toISOString() }),
  ].reverse();
  const query = label === 'main' ? '' : `?window=${label}&kind=${kind}`;
  return openPage(shared.browser, shared.url + query, {
    replies: baseReplies({
      get_alerts: { result: alerts },
      get_window: { result: { label, kind, link, page, windows } },
      save_window_page: { result: null },
      set_window_link: { result: null },
      open_window: { result: 'w4' },
      close_window_by_label: { result: null },
      ...DOSSIER,
      ...over,
    }),
  });
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const shown = (page, sel) => page.evaluate((s) => {
  const n = document.querySelector(s);
  return n !== null && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
}, sel);
const tableSymbols = (page) => page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => r.dataset.symbol));

describe('windows in the page', () => {
  test('an alert window takes its own saved filters and keeps changes with the layout, not in the settings', async () => {
    const page = await windowPage('w1', 'alerts', {
      page: { filters: { tier_b: false }, timeRange: 15, sort: ['symbol', 'asc'], grouping: false },
    });
    assert.equal(await page.evaluate(() => document.getElementById('filter-tier-b').checked), false);
    assert.equal(await page.evaluate(() => document.querySelector('.time-btn.active').dataset.range), '15');
    assert.equal(await page.evaluate(() => document.querySelector('th.sorted').dataset.sort), 'symbol');
    assert.deepEqual(await tableSymbols(page), ['AAA'], 'the tier-B alert is filtered out');
    assert.equal(await shown(page, '#bottom-panes'), false);
    assert.equal(await shown(page, '.alert-table'), true);

    await page.click('label[for="filter-tier-a"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'save_window_page'));
    const [saved] = await calls(page, 'save_window_page');
    assert.equal(saved.page.filters.tier_a, false);
    assert.equal(saved.page.filters.tier_b, false);
    assert.equal(saved.page.timeRange, 15);
    assert.deepEqual(await calls(page, 'update_settings'), [], "the main window's filters stay as they are");
    await page.context().close();
  });

  test('a click in a linked window goes to the linked dossier window instead of its own overlay', async () => {
    const cases = [
      // [reply of link_symbol, own dossier opens]
      [['dossier'], false],
      [['alerts'], true],
      [{ error: 'gone' }, true],
    ];
    for (const [reply, ownOpens] of cases) {
      const page = await windowPage('w1', 'alerts', {
        link: 'red',
        over: { link_symbol: Array.isArray(reply) ? { result: reply } : reply },
      });
      await page.click('#alert-tbody tr.alert-row-1[data-symbol="AAA"]');
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'link_symbol'));
      assert.deepEqual(await calls(page, 'link_symbol'), [{ symbol: 'AAA' }]);
      if (ownOpens) await page.waitForFunction(() => !document.getElementById('dossier-panel').classList.contains('hidden'));
      else await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => !document.getElementById('dossier-panel').classList.contains('hidden')), ownOpens, JSON.stringify(reply));
      await page.context().close();
    }
  });

  test('an unlinked window keeps its choices to itself', async () => {
    const page = await windowPage('w1', 'alerts', { windows: [{ label: 'main', kind: 'main', link: '' }, { label: 'w1', kind: 'alerts', link: '' }] });
    await page.click('#alert-tbody tr.alert-row-1[data-symbol="AAA"]');
    await page.waitForFunction(() => !document.getElementById('dossier-panel').classList.contains('hidden'));
    assert.deepEqual(await calls(page, 'link_symbol'), []);
    await page.context().close();
  });

  test('a symbol from a linked window: the dossier window loads it, an alert window filters to it, the news window too', async () => {
    const dossier = await windowPage('w2', 'dossier', { link: 'red' });
    assert.equal(await shown(dossier, '#dossier-panel'), true);
    assert.equal(await shown(dossier, '.alert-table'), false);
    await fireEvent(dossier, 'linked-symbol', { symbol: 'AAA', from: 'w1' });
    await dossier.waitForFunction(() => document.getElementById('dossier-symbol-title').textContent === 'AAA');
    assert.deepEqual((await calls(dossier, 'fetch_symbol_profile')).map((a) => a.symbol), ['AAA']);
    assert.deepEqual(await calls(dossier, 'link_symbol'), [], 'a linked symbol goes no further');
    await dossier.context().close();

    const alerts = await windowPage('w1', 'alerts', { link: 'red' });
    await fireEvent(alerts, 'linked-symbol', { symbol: 'BBB', from: 'main' });
    await alerts.waitForFunction(() => document.querySelectorAll('#alert-tbody tr.alert-row-1').length === 1);
    assert.deepEqual(await tableSymbols(alerts), ['BBB']);
    await fireEvent(alerts, 'linked-symbol', { symbol: '<img src=x>', from: 'main' });
    assert.deepEqual(await tableSymbols(alerts), ['BBB'], 'not a symbol: ignored');
    await alerts.context().close();

    const news = await windowPage('w3', 'news');
    assert.equal(await shown(news, '#news-pane'), true);
    assert.equal(await shown(news, '#pattern-pane'), false);
    await news.click('#filter-news-by-symbol'); // off
    await fireEvent(news, 'linked-symbol', { symbol: 'AAA', from: 'main' });
    await news.waitForFunction(() => window.__calls.some((c) => c.cmd === 'fetch_news_for_symbols'));
    assert.equal(await news.evaluate(() => document.getElementById('filter-news-by-symbol').checked), true);
    assert.deepEqual((await calls(news, 'fetch_news_for_symbols')).at(-1).symbols, ['AAA']);
    await news.context().close();
  });

  test('the main window hides a pane while it has a window of its own, and its button puts it back', async () => {
    const page = await windowPage('main', 'main', { link: 'red' });
    assert.equal(await shown(page, '#news-pane'), false);
    assert.equal(await shown(page, '#pattern-pane'), true);
    assert.equal(await page.evaluate(() => document.getElementById('link-colour').value), 'red');
    await fireEvent(page, 'windows-changed', { windows: [{ label: 'main', kind: 'main', link: 'red' }, { label: 'w5', kind: 'patterns', link: '' }] });
    assert.equal(await shown(page, '#news-pane'), true);
    assert.equal(await shown(page, '#pattern-pane'), false);
    assert.equal(await shown(page, '#bottom-panes'), true);

    await page.click('#pop-news');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_window'));
    assert.equal((await calls(page, 'open_window'))[0].kind, 'news');
    await fireEvent(page, 'windows-changed', { windows: [{ label: 'main', kind: 'main', link: 'red' }, { label: 'w5', kind: 'patterns', link: '' }, { label: 'w6', kind: 'news', link: '' }] });
    assert.equal(await shown(page, '#bottom-panes'), false, 'both panes out');
    await page.context().close();
  });

  test('window actions in the palette and Ctrl+N', async () => {
    const page = await windowPage('w1', 'alerts');
    await page.keyboard.press('Control+n');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_window'));
    const [opened] = await calls(page, 'open_window');
    assert.equal(opened.kind, 'alerts');
    assert.equal(typeof opened.page.filters, 'object', 'the new window starts with these filters');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('link blue');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.link === 'blue');
    assert.deepEqual(await calls(page, 'set_window_link'), [{ link: 'blue' }]);
    await page.context().close();
  });
});
