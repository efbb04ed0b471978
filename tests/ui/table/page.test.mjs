// The real page in headless Chromium with a fake bridge: start-up, table, rows, limits,
// pause, clear and the feed badge.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  afterFrame, baseReplies, closePage as close, fireEvent as fire, heldTableRows, makeAlert, SETTINGS, sharedBrowser, tableSymbols, waitConsole,
} from '../harness.mjs';

const { open } = sharedBrowser();

const calls = (page) => page.evaluate(() => window.__calls);
const text = (page, sel) => page.locator(sel).first().textContent();
const symbolsInTable = tableSymbols;

describe('start-up', () => {
  test('listeners come first, then the reads in order; the page shows what they return', async () => {
    const held = makeAlert({ symbol: 'HELD' });
    const page = await open({
      replies: baseReplies({
        get_alerts: { result: [held] },
        get_connection_status: { result: { connected: true, protocol: 'QUIC' } },
        fetch_recent_alerts: { result: [held, makeAlert({ symbol: 'OLD1' }), makeAlert({ symbol: 'OLD2' })] },
      }),
    });
    const log = await calls(page);
    const listens = log.filter((c) => c.kind === 'listen').map((c) => c.event);
    assert.deepEqual(listens, [
      'new-alert', 'connection-status', 'audio-alert', 'error', 'new-pattern', 'pattern-connection-status',
      'new-news', 'news-connection-status', 'news-context', 'open-symbol-dossier', 'alerts-resync',
      'settings-changed', 'windows-changed', 'linked-symbol', 'layout-reset',
    ]);
    const lastListen = log.findLastIndex((c) => c.kind === 'listen');
    const reads = log.slice(lastListen + 1).map((c) => c.cmd);
    assert.deepEqual(reads.filter((c) => c !== 'get_feed_health'), [
      'get_alerts', 'get_connection_status', 'get_pattern_connection_status', 'get_news_connection_status',
      'get_settings', 'get_window', 'fetch_recent_alerts', 'fetch_recent_news', 'fetch_pattern_watchlist',
    ]);
    // The header's health strip is wired with the other controls, before the reads.
    assert.equal(reads[0], 'get_feed_health');
    assert.deepEqual(log.find((c) => c.cmd === 'fetch_recent_alerts').args, {});
    // history is merged without the alert already held
    assert.deepEqual(await symbolsInTable(page), ['OLD2', 'OLD1', 'HELD']);
    await waitConsole(page, 'Loaded 3 historical alerts from API (2 new after dedup)');
    await waitConsole(page, 'Failed to fetch historical news:');
    assert.equal(await text(page, '#stat-total-count'), '3');
    assert.equal(await page.locator('#connection-status').getAttribute('class'), 'status connected');
    assert.equal(await text(page, '#connection-status .status-protocol'), 'QUIC');
    assert.equal(await text(page, '#version-badge'), 'v0.9.260 (46e9a5d2)');
    assert.ok(!page.consoleLines.some((l) => l.includes(SETTINGS.api_key)), 'the API key never reaches the console');
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.equal(await page.evaluate(() => typeof window.LightweightCharts?.createChart), 'function');
    assert.ok(!page.consoleLines.some((l) => l.startsWith('PAGEERROR')), page.consoleLines.join('\n'));
    await close(page);
  });

  test('every read failing leaves a running page on its defaults', async () => {
    const refuse = { error: 'no core' };
    const page = await open({
      replies: { get_alerts: refuse, get_connection_status: refuse, get_settings: refuse },
    });
    for (const t of ['Failed to get initial alerts:', 'Failed to get connection status:', 'Failed to get settings:']) {
      await waitConsole(page, t);
    }
    assert.equal(await text(page, '#alert-tbody .empty-state .empty-title'), 'No alerts yet');
    assert.equal(await text(page, '#alert-tbody .empty-state .empty-text'), 'Waiting for alerts...');
    assert.equal(await text(page, '#connection-status'), 'Disconnected');
    // no settings: at most 1000 alerts held
    await page.evaluate((a) => {
      for (let i = 0; i < 1001; i += 1) window.__fire('new-alert', { ...a, symbol: `S${i}` });
    }, makeAlert());
    await page.waitForFunction(() => document.getElementById('stat-total-count').textContent === '1000');
    assert.equal((await heldTableRows(page)).length, 600);
    await close(page);
  });

  test('controls work while the start-up history is still on its way; it fills in, or says why not', async () => {
    const page = await open({
      replies: baseReplies({
        get_connection_status: { result: { connected: false } },
        fetch_recent_alerts: { hold: true },
        fetch_recent_news: { hold: true },
      }),
      // both history reads asked for, neither answered (as with a service that does not answer)
      until: () => window.__calls.some((c) => c.cmd === 'fetch_recent_news'),
    });
    assert.equal(await text(page, '#alert-tbody .history-status'), 'Loading recent alerts...');
    assert.equal(await text(page, '#news-list .history-status'), 'Loading recent news...');

    await page.click('#pause-btn');
    assert.equal(await text(page, '#pause-btn'), 'Resume (0)');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    assert.equal(await text(page, '#pause-btn'), 'Pause');
    await page.click('label[for="filter-hod"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'update_settings'));
    await page.click('#first-use-settings-btn');
    assert.equal(await page.isVisible('#settings-modal'), true, 'Open Settings');
    await page.click('#settings-cancel');
    await page.click('#settings-btn');
    assert.equal(await page.isVisible('#settings-modal'), true, 'Settings');
    await page.click('#settings-cancel');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), undefined);

    await page.evaluate(() => {
      window.__release('fetch_recent_alerts', { error: 'HTTP request failed: Operation timed out' });
      window.__release('fetch_recent_news', {
        result: [{ article_id: 'h1', source: 'benzinga', symbols: ['ABC'], headline: 'Old news' }],
      });
    });
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.equal(await text(page, '#alert-tbody .history-status'),
      'Recent alerts could not be loaded: HTTP request failed: Operation timed out');
    assert.deepEqual(await page.locator('#news-list .news-item').evaluateAll((rows) => rows.map((r) => r.dataset.articleId)), ['h1']);
    assert.equal(await page.locator('#news-list .history-status').count(), 0);
    await waitConsole(page, 'Failed to fetch historical alerts:');
    await fire(page, 'new-alert', makeAlert({ symbol: 'LIVE', alert_type: 'lod_break' })); // HOD is off now
    assert.deepEqual(await symbolsInTable(page), ['LIVE']);
    await close(page);
  });
});

describe('alert rows', () => {
  test('a new alert is drawn at the top with its formats and classes', async () => {
    const page = await open({
      timezoneId: 'America/New_York',
      replies: baseReplies({ get_alerts: { result: [makeAlert({ symbol: 'OLDER' })] } }),
    });
    const alert = makeAlert({
      symbol: 'NEWS', timestamp: '2025-03-04T14:30:05Z', bar_timestamp: '2025-03-04T14:29:00Z',
      tier_display: 'A', price: 3.456, move_percent: -2.25, volume: 52000, volume_display: '52K', volume_ratio: 5,
      float_shares: 900_000, float_display: '900K', reverse_split_date: new Date(Date.now() - 40 * 86_400_000).toISOString(),
      country: 'usa', company_name: 'News Corp', sector: 'Tech', industry: '', data_source: 'sip',
      subscription_type: 'pro', has_breaking_news: true, news_headline: 'x'.repeat(121), news_sentiment: -0.7,
      latest_news_ts: new Date(Date.now() - 40 * 60_000).toISOString(),
      breaking_news_keywords: ['FDA', 'AI', 'Crypto', 'Merger'],
    });
    await fire(page, 'new-alert', alert);
    await afterFrame(page);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#alert-tbody tr')].slice(0, 4).map((r) => ({
        cls: r.className,
        data: { ...r.dataset },
        cells: [...r.cells].map((c) => ({ cls: c.className, text: c.textContent, span: c.colSpan })),
        inner: [...r.querySelectorAll('span, img')].map((s) => `${s.tagName}.${s.className}`),
        img: r.querySelector('img')?.getAttribute('src') ?? null,
        icon: r.querySelector('.news-icon')?.getAttribute('aria-label') ?? null,
        flash: getComputedStyle(r, '::before').animationName,
        // WebKit keeps memory for every value written to an inline custom property
        custom: [...r.style].filter((name) => name.startsWith('--')),
      })),
    );
    const [r1, r2, r3, next] = rows;
    assert.deepEqual(rows.map((r) => r.flash), ['flash', 'flash', 'flash', 'none']);
    assert.deepEqual(rows.flatMap((r) => r.custom), []);
    assert.equal(r1.cls, 'alert-row-1 tier-a new-row');
    assert.deepEqual(r1.data, { symbol: 'NEWS', alertTimestamp: '2025-03-04T14:30:05Z', alertPrice: '3.456' });
    assert.deepEqual(r1.cells.map((c) => c.text), ['09:30:05', 'HOD Break', 'NEWS ', '$3.46 -2.3%', '52K (5.0x)', '900K', r1.cells[6].text, 'A']);
    assert.match(r1.cells[6].text, /^\d\d\/\d\d$/);
    assert.deepEqual(r1.cells.map((c) => c.cls), [
      'time', 'type-cell', 'symbol has-breaking-news', 'price-cell', 'volume-cell', 'float float-tiny-gcr',
      'reverse-split split-medium', 'tier-cell',
    ]);
    for (const want of ['SPAN.type-badge type-hod', 'SPAN.news-icon news-negative dim news-icon-recent', 'SPAN.move negative',
      'SPAN.volume-ratio ratio-high-om', 'SPAN.tier-badge tier-a']) {
      assert.ok(r1.inner.includes(want), `${want} in ${r1.inner}`);
    }
    assert.equal(r2.cls, 'alert-row-2 tier-a new-row');
    assert.deepEqual(r2.cells.map((c) => c.text), [
      '', 'usa', 'News Corp', 'Tech', 'SIP [PRO]', 'new high Bar:52K', 'FDA AI Crypto +1', '09:29:00',
    ]);
    assert.equal(r2.img, 'flags/us.svg');
    // older news: the newspaper sign, drawn from the page's own picture and named for screen readers
    assert.equal(r1.icon, '📰');
    assert.equal(r3.cls, 'alert-row-3 tier-a new-row');
    assert.equal(r3.cells[1].span, 7);
    assert.equal(r3.cells[1].cls, 'news-headline-cell news-headline-negative');
    assert.match(r3.cells[1].text, new RegExp(`^⚡ ${'x'.repeat(117)}\\.\\.\\. \\(\\d\\d:\\d\\d:\\d\\d\\)$`));
    assert.equal(next.data.symbol, 'OLDER');
    // a text cut short shows whole in its tooltip once the pointer is over it
    const headline = page.locator('#alert-tbody tr.alert-row-3 .news-headline-cell');
    assert.equal(await headline.getAttribute('title'), null);
    await headline.hover();
    assert.equal(await headline.getAttribute('title'), r3.cells[1].text);
    const company = page.locator('#alert-tbody tr.alert-row-2 .company-name').first();
    await company.hover();
    assert.equal(await company.getAttribute('title'), 'News Corp');
    // the flash ends after a second
    await page.waitForFunction(() => !document.querySelector('#alert-tbody .new-row'), null, { timeout: 5000 });
    assert.equal(await page.locator('img.flag-icon').evaluate((img) => img.naturalWidth > 0), true, 'flag image served');
    await close(page);
  });

  test('country, float and tier fallbacks', async () => {
    const page = await open();
    for (const a of [
      makeAlert({ symbol: 'XYZC', country: 'XYZ', float_shares: 0, float_display: '', tier_display: 'Q' }),
      makeAlert({ symbol: 'ZZ', country: 'zz', tier_display: 'B' }), // two letters without a flag picture
      makeAlert({ symbol: 'NONE', country: null, float_shares: 50_000_000, float_display: '50.0M' }),
    ]) await fire(page, 'new-alert', a);
    await afterFrame(page);
    const info = await page.evaluate(() =>
      [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => ({
        cls: r.className,
        float: `${r.cells[5].className}|${r.cells[5].textContent}`,
        country: r.nextElementSibling.cells[1].textContent,
        imgs: r.nextElementSibling.querySelectorAll('img').length,
        rs: r.cells[6].textContent,
      })),
    );
    assert.deepEqual(info, [
      { cls: 'alert-row-1 tier-c new-row', float: 'float float-normal|50.0M', country: '', imgs: 0, rs: '-' },
      { cls: 'alert-row-1 tier-b new-row', float: 'float float-normal|-', country: 'zz', imgs: 0, rs: '-' },
      { cls: 'alert-row-1 new-row', float: 'float float-normal|-', country: 'XYZ', imgs: 0, rs: '-' },
    ]);
    await close(page);
  });

  test('breaking-news context marks held alerts and those arriving after it', async () => {
    const page = await open({
      replies: baseReplies({ get_alerts: { result: [makeAlert({ symbol: 'ABC' }), makeAlert({ symbol: 'XYZ' })] } }),
    });
    await fire(page, 'news-context', { symbol: 'ABC', has_breaking_news: false, articles: [] });
    await fire(page, 'news-context', {
      symbol: 'ABC', has_breaking_news: true, timestamp: '2025-03-04T14:00:00Z', keywords: ['FDA'], news_sentiment: 0.9,
      articles: [{ article_id: 'n1', headline: 'ABC wins approval', article_time: '2025-03-04T14:05:00Z', provider: 'BZ' }],
    });
    await page.waitForSelector('#alert-tbody tr.alert-row-3[data-symbol="ABC"]');
    await fire(page, 'new-alert', makeAlert({ symbol: 'ABC' }));
    await afterFrame(page);
    const headlines = await page.evaluate(() =>
      [...document.querySelectorAll('#alert-tbody tr.alert-row-3')].map((r) => `${r.dataset.symbol} ${r.cells[1].className} ${r.textContent}`),
    );
    assert.deepEqual(headlines, [
      'ABC news-headline-cell news-headline-positive ⚡ ABC wins approval (14:05:00)',
      'ABC news-headline-cell news-headline-positive ⚡ ABC wins approval (14:05:00)',
    ]);
    assert.equal(await page.locator('tr.alert-row-1[data-symbol="XYZ"] .news-icon').count(), 0);
    assert.equal(await page.locator('#alert-tbody .news-badge-fda').count(), 2);
    await close(page);
  });

  test('markup in any record value is shown as text and never runs', async () => {
    const evil = '<img src=x onerror="window.__xss.push(1)">';
    const page = await open();
    const alert = makeAlert({
      symbol: evil, alert_type: evil, alert_type_code: 'H', tier_display: evil, details: evil, country: evil,
      float_display: evil, volume_display: evil, company_name: evil, sector: evil, industry: evil, data_source: evil,
      subscription_type: evil, session_volume_display: evil, volume: 5, reversal_signals: [evil],
      has_breaking_news: true, news_headline: evil, latest_news_ts: evil, breaking_news_keywords: [evil],
      timestamp: evil, bar_timestamp: evil, reverse_split_date: evil,
    });
    await fire(page, 'new-alert', alert);
    await fire(page, 'new-alert', { ...alert, symbol: 'SAFE' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.locator('.symbol-item').first().click({ button: 'right' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#alert-tbody img:not(.flag-icon), #symbol-list img').length), 0);
    assert.ok((await text(page, '#alert-tbody tr.alert-row-1 td.symbol')).startsWith('SAFE'));
    assert.ok((await page.locator('#symbol-list').textContent()).includes(evil));
    assert.ok((await page.locator('#alert-tbody').textContent()).includes(`⚡ ${evil}`));
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    await close(page);
  });
});

describe('recovered alerts', () => {
  test('take their place by time, marked and without a flash, also when they come while paused', async () => {
    const now = Date.now();
    const at = (s) => new Date(now - s * 1000).toISOString();
    const page = await open({
      replies: baseReplies({
        get_alerts: { result: [makeAlert({ symbol: 'P60', timestamp: at(60) }), makeAlert({ symbol: 'P120', timestamp: at(120) })] },
      }),
    });
    const held = () => page.evaluate(async () => (await import('./js/base/state.js')).state.alerts.map((a) => a.symbol));
    // after a reconnect: a live alert first, then the fill with what was missed, in any order;
    // the rows as the frame after them draws them (well within a flash's second)
    const recovered = [['R30', 30], ['R90', 90], ['R200', 200], ['R60', 60]]
      .map(([symbol, s]) => makeAlert({ symbol, timestamp: at(s), received_at: at(0), recovered: true }));
    const rows = await page.evaluate(([live, fill]) => new Promise((resolve) => {
      window.__fire('new-alert', live);
      requestAnimationFrame(() => {
        for (const a of fill) window.__fire('new-alert', a);
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(
          [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => [
            r.dataset.symbol, r.classList.contains('new-row'), r.querySelector('.recovered-mark')?.textContent ?? null,
          ]),
        )));
      });
    }), [makeAlert({ symbol: 'L1', timestamp: at(1) }), recovered]);
    assert.deepEqual(rows, [
      ['L1', false, null], ['R30', false, 'recovered'], ['P60', false, null], ['R60', false, 'recovered'],
      ['R90', false, 'recovered'], ['P120', false, null], ['R200', false, 'recovered'],
    ]);
    assert.deepEqual(await held(), ['L1', 'R30', 'P60', 'R60', 'R90', 'P120', 'R200']);

    // paused: the buffer counts them; on resume live ones go on top, recovered ones to their time
    await page.click('#pause-btn');
    await fire(page, 'new-alert', makeAlert({ symbol: 'R45', timestamp: at(45), recovered: true }));
    await fire(page, 'new-alert', makeAlert({ symbol: 'L2', timestamp: at(0) }));
    assert.equal(await text(page, '#pause-btn'), 'Resume (2)');
    await page.click('#pause-btn');
    assert.deepEqual(await held(), ['L2', 'L1', 'R30', 'R45', 'P60', 'R60', 'R90', 'P120', 'R200']);
    assert.deepEqual(await symbolsInTable(page), ['L2', 'L1', 'R30', 'R45', 'P60', 'R60', 'R90', 'P120', 'R200']);
    await close(page);
  });
});

describe('table limits and controls', () => {

  test('200 alerts drawn of 250 held; incremental inserts stop at 600 rows', async () => {
    const held = Array.from({ length: 250 }, (_, i) => makeAlert({ symbol: `H${i}` }));
    const page = await open({ replies: baseReplies({ get_alerts: { result: held } }) });
    assert.equal((await symbolsInTable(page)).length, 200);
    assert.equal(await text(page, '#stat-total-count'), '250');
    assert.equal(await text(page, '#stat-hod-count'), '250');
    // a burst in one task: counters and rows are drawn once, in the next frame
    const drawings = await page.evaluate(async (a) => {
      const watch = (node, opts) => {
        let n = 0;
        const o = new MutationObserver((records) => {
          n += records.length;
        });
        o.observe(node, opts);
        return () => n + o.takeRecords().length;
      };
      const counter = watch(document.getElementById('stat-total-count'), { childList: true, characterData: true, subtree: true });
      const body = watch(document.getElementById('alert-tbody'), { childList: true });
      for (let i = 0; i < 150; i += 1) window.__fire('new-alert', { ...a, symbol: `N${i}` });
      const before = { counter: counter(), body: body() };
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return { before, after: { counter: counter(), bodyChanged: body() > before.body } };
    }, makeAlert());
    assert.deepEqual(drawings, { before: { counter: 0, body: 0 }, after: { counter: 1, bodyChanged: true } });
    assert.equal((await heldTableRows(page)).length, 600);
    const first = await symbolsInTable(page);
    assert.equal(first[0], 'N149');
    assert.equal(first.at(-1), 'H100');
    await page.waitForFunction(() => document.getElementById('stat-total-count').textContent === '400');
    await close(page);
  });

  test('a filtered-out alert is counted but not drawn; the first passing one replaces the empty state', async () => {
    const page = await open({ replies: baseReplies({ get_settings: { result: { ...SETTINGS, show_lod_break: false } } }) });
    await fire(page, 'new-alert', makeAlert({ symbol: 'LOD', alert_type: 'lod_break' }));
    await page.waitForFunction(() => document.getElementById('stat-lod-count').textContent === '1');
    assert.equal(await page.locator('#alert-tbody .empty-state').count(), 1);
    assert.equal(await page.locator('.symbol-item[data-symbol="LOD"]').count(), 1);
    await fire(page, 'new-alert', makeAlert({ symbol: 'HOD' }));
    assert.deepEqual(await symbolsInTable(page), ['HOD']);
    assert.equal(await page.locator('#alert-tbody .empty-state').count(), 0);
    await close(page);
  });

  test('a full render in the same task as new alerts draws each of them once', async () => {
    const page = await open();
    const drawn = await page.evaluate(async (a) => {
      const { renderAlerts } = await import('./js/table/table.js');
      window.__fire('new-alert', { ...a, symbol: 'A1' });
      renderAlerts();
      window.__fire('new-alert', { ...a, symbol: 'A2' });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => r.dataset.symbol);
    }, makeAlert());
    assert.deepEqual(drawn, ['A2', 'A1']);
    await close(page);
  });

  test('pause buffers newest first and resume puts the buffer on top, cut to the maximum', async () => {
    const held = [makeAlert({ symbol: 'H1' }), makeAlert({ symbol: 'H2' })];
    const page = await open({
      replies: baseReplies({ get_alerts: { result: held }, get_settings: { result: { ...SETTINGS, max_alerts: 3 } } }),
    });
    await page.keyboard.press('Space');
    assert.equal(await text(page, '#pause-btn'), 'Resume (0)');
    assert.match(await page.locator('#pause-btn').getAttribute('class'), /\bpaused\b/);
    for (const s of ['P1', 'P2']) await fire(page, 'new-alert', makeAlert({ symbol: s }));
    await fire(page, 'audio-alert', null);
    assert.equal(await text(page, '#pause-btn'), 'Resume (2)');
    assert.deepEqual(await symbolsInTable(page), ['H2', 'H1']);
    await page.click('#pause-btn');
    assert.equal(await text(page, '#pause-btn'), 'Pause');
    assert.deepEqual(await symbolsInTable(page), ['P2', 'P1', 'H1']);
    assert.equal(await text(page, '#stat-total-count'), '3');
    await close(page);
  });

  test('clear: failure keeps everything, success empties and resumes but keeps mutes', async () => {
    const held = [makeAlert({ symbol: 'AAA' }), makeAlert({ symbol: 'BBB' })];
    const page = await open({
      replies: baseReplies({ get_alerts: { result: held }, clear_alerts: { error: 'disk full' } }),
    });
    await page.click('.symbol-item[data-symbol="AAA"]');
    await page.fill('#symbol-search-input', 'a');
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    await fire(page, 'new-alert', makeAlert({ symbol: 'CCC' }));
    await page.click('#clear-btn');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'clear_alerts'));
    await page.waitForFunction(() => document.getElementById('pause-btn').textContent === 'Resume (1)');
    await waitConsole(page, 'Failed to clear alerts:');
    assert.deepEqual(await symbolsInTable(page), ['AAA']);
    assert.equal(await page.locator('.symbol-item.selected').count(), 1);

    await page.evaluate(() => {
      window.__replies.clear_alerts = { result: null };
    });
    await page.click('.symbol-item[data-symbol="AAA"]', { button: 'right' });
    await page.click('#ctx-mute');
    await page.click('#clear-btn');
    await page.waitForFunction(() => document.getElementById('pause-btn').textContent === 'Pause');
    assert.equal(await page.locator('#alert-tbody .empty-state').count(), 1);
    assert.equal(await text(page, '#stat-total-count'), '0');
    assert.equal(await page.locator('.symbol-item').count(), 0);
    assert.equal(await page.inputValue('#symbol-search-input'), '');
    assert.equal(await text(page, '#unmute-all-btn'), 'Unmute (1)');
    // nothing buffered is replayed later
    await page.keyboard.press('Space');
    await page.keyboard.press('Space');
    assert.equal(await text(page, '#stat-total-count'), '0');
    await close(page);
  });

  test('feed badge: events, reconnect and its failure', async () => {
    const page = await open({
      replies: baseReplies({ get_connection_status: { result: { connected: false, protocol: 'WebSocket' } }, reconnect: { hold: true } }),
    });
    assert.equal(await text(page, '#connection-status'), 'Disconnected');
    await fire(page, 'connection-status', true);
    assert.equal(await page.locator('#connection-status').getAttribute('class'), 'status connected');
    await page.click('#reconnect-btn');
    assert.equal(await page.locator('#connection-status').getAttribute('class'), 'status reconnecting');
    assert.equal(await text(page, '#connection-status'), 'Reconnecting...');
    await page.evaluate(() => window.__release('reconnect', { error: 'supervisor gone' }));
    await page.waitForFunction(() => document.getElementById('connection-status').textContent === 'Disconnected');
    await waitConsole(page, 'Reconnect failed: supervisor gone');
    await fire(page, 'error', 'boom');
    await waitConsole(page, 'Error from backend: boom');
    await close(page);
  });

  test('keyboard shortcuts act outside input fields only', async () => {
    const page = await open({ replies: baseReplies({ open_devtools: { result: null }, close_window: { result: null } }) });
    await page.keyboard.press('Control+Shift+D');
    await page.keyboard.press('Control+w');
    await page.keyboard.press('g');
    assert.equal(await page.isChecked('#group-alerts'), true);
    await page.focus('#symbol-search-input');
    await page.keyboard.press('g');
    await page.keyboard.press('Space');
    assert.equal(await page.isChecked('#group-alerts'), true);
    assert.equal(await text(page, '#pause-btn'), 'Pause');
    const cmds = (await calls(page)).map((c) => c.cmd);
    assert.ok(cmds.includes('open_devtools') && cmds.includes('close_window'));
    await close(page);
  });

  test('resize handles: saved sizes applied at start, a drag clamps and saves both', async () => {
    const page = await open({
      replies: baseReplies({ get_settings: { result: { ...SETTINGS, bottom_panes_height: 300, pattern_pane_ratio: 0.25 } } }),
    });
    const size = (sel) => page.locator(sel).evaluate((e) => e.getBoundingClientRect());
    const panes = await size('#bottom-panes');
    assert.equal(panes.height, 300);
    assert.equal((await size('#news-pane')).width, (panes.width - 4) * 0.75);

    const dragBy = async (sel, dx, dy) => {
      const box = await size(sel);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      assert.match(await page.getAttribute(sel, 'class'), /dragging/);
      await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2 + dy, { steps: 3 });
      await page.mouse.up();
    };
    await dragBy('#resize-handle-h', 0, -500);
    assert.equal((await size('#bottom-panes')).height, 600, 'kept at most 600 px');
    await dragBy('#resize-handle-v', 200, 0);
    const news = (await size('#news-pane')).width;
    assert.equal(news, (panes.width - 4) * 0.75 - 200);
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'update_settings').length === 2);
    const saved = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'update_settings').at(-1).args.settings);
    assert.equal(saved.bottom_panes_height, 600);
    assert.ok(Math.abs(saved.pattern_pane_ratio - (panes.width - news - 4) / (panes.width - 4)) < 1e-9);
    assert.equal(saved.api_key, SETTINGS.api_key);
    await close(page);
  });

  test('the start-up tip dismisses on click', async () => {
    const page = await open();
    const tip = page.locator('#startup-tip');
    assert.equal(
      (await tip.textContent()).replace(/\s+/g, ' ').trim(),
      'ℹ Volume note: HOD, LOD, and VOL alerts show 30-second window volume. TOP and BOT reversals show 1-minute candle volume. ×',
    );
    await tip.click();
    assert.match(await tip.getAttribute('class'), /hiding/);
    await tip.waitFor({ state: 'hidden' });
    await close(page);
  });

  test('a clicked desktop notification opens its symbol\'s dossier', async () => {
    const page = await open();
    assert.equal(await page.isVisible('#dossier-panel'), false);
    await fire(page, 'open-symbol-dossier', { symbol: 'abcd' });
    await page.locator('#dossier-panel').waitFor({ state: 'visible' });
    assert.equal(await text(page, '#dossier-symbol-title'), 'ABCD');
    await close(page);
  });
});
