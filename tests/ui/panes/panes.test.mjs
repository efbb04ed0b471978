// The pattern and news panes, the article reader and news context, in the real page with a fake
// bridge.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  afterFrame as nextFrame, baseReplies, closePage as close, fireEvent as fire, makeAlert, SETTINGS, sharedBrowser, waitConsole,
} from '../harness.mjs';
import { providerSource, sourceBadge } from '../../../ui/js/panes/news_sources.js';

const shared = sharedBrowser();

const fireAll = (page, event, payloads) =>
  page.evaluate(([e, list]) => list.forEach((p) => window.__fire(e, p)), [event, payloads]);
const invoked = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const text = (page, sel) => page.locator(sel).first().textContent();
const newsIds = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#news-list .news-item')].map((r) => r.dataset.articleId));
const modalOpen = (page) => page.evaluate(() => !document.getElementById('news-modal').classList.contains('hidden'));

let seq = 0;
function article(over = {}) {
  seq += 1;
  return {
    article_id: `a${seq}`,
    source: 'benzinga',
    symbols: ['ABC'],
    headline: `Headline ${seq}`,
    timestamp: '2025-03-04T14:30:05Z',
    created_at: null,
    url: `https://news.example.com/${seq}`,
    summary: null,
    ...over,
  };
}

function pattern(over = {}) {
  return {
    symbol: 'ABC', pattern_type: 'bull_flag', direction: 'long', tier: 'a', entry_price: 4.5,
    timestamp: '2025-03-04T14:30:05Z', ...over,
  };
}

describe('pattern pane', () => {
  test('rows show direction, type, price and tier for each kind of record', async () => {
    const page = await shared.open();
    const cases = [
      // [record fields, direction sign and class, type, price, tier text and class]
      [{ direction: 'LONG', tier: 'A' }, '▲ long', 'bull flag', '@$4.50', 'A tier-a'],
      [{ direction: 'short', tier: 'b', entry_price: 12.345 }, '▼ short', 'bull flag', '@$12.35', 'B tier-b'],
      [{ direction: 'sideways', tier: 'fade' }, '● neutral', 'bull flag', '@$4.50', 'F tier-fade'],
      [{ direction: null, tier: null, pattern_type: null, entry_price: null }, '● neutral', 'unknown', '@$0.00', 'C tier-c'],
      [{ tier: 'x', pattern_type: 'head_and_shoulders' }, '▲ long', 'head and shoulders', '@$4.50', 'X tier-c'],
    ];
    // oldest first: the last fired is on top
    await fireAll(page, 'new-pattern', cases.map(([over]) => pattern(over)).reverse());
    await page.waitForFunction((n) => document.querySelectorAll('#pattern-list .pattern-item').length === n, cases.length);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#pattern-list .pattern-item')].map((r) => {
        const part = (c) => r.querySelector(`.${c}`);
        return [
          `${part('pattern-direction').textContent} ${part('pattern-direction').classList[1]}`,
          part('pattern-type').textContent,
          part('pattern-price').textContent,
          `${part('pattern-tier').textContent} ${part('pattern-tier').classList[1]}`,
          `${part('pattern-symbol').textContent} ${r.dataset.symbol} ${part('pattern-time').textContent}`,
        ];
      }),
    );
    assert.deepEqual(rows, cases.map(([, dir, type, price, tier]) => [dir, type, price, tier, 'ABC ABC 14:30:05']));
    const colours = await page.evaluate(() =>
      ['.long', '.short', '.tier-fade'].map((s) => getComputedStyle(document.querySelector(`#pattern-list ${s}`)).color
        + '/' + getComputedStyle(document.querySelector(`#pattern-list ${s}`)).backgroundColor),
    );
    assert.deepEqual(colours, ['rgb(34, 197, 94)/rgba(0, 0, 0, 0)', 'rgb(239, 68, 68)/rgba(0, 0, 0, 0)', 'rgb(0, 0, 0)/rgb(249, 115, 22)']);
    await close(page);
  });

  test('the 101st pattern drops the oldest; the newest row flashes only on event drawings', async () => {
    const page = await shared.open();
    await fireAll(page, 'new-pattern', Array.from({ length: 101 }, (_, i) => pattern({ symbol: `P${i}` })));
    await page.waitForFunction(() => document.querySelector('#pattern-list .pattern-item')?.dataset.symbol === 'P100');
    const info = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('#pattern-list .pattern-item')];
      return { n: rows.length, last: rows.at(-1).dataset.symbol, flashing: rows.filter((r) => r.classList.contains('new-row')).length, first: rows[0].classList.contains('new-row') };
    });
    assert.deepEqual(info, { n: 100, last: 'P1', flashing: 1, first: true });
    await page.waitForFunction(() => !document.querySelector('#pattern-list .new-row'), null, { timeout: 3000 });
    // a control's drawing does not flash
    await page.uncheck('#filter-patterns-by-symbol');
    assert.equal(await page.locator('#pattern-list .new-row').count(), 0);
    await close(page);
  });

  test('Filter keeps the selected symbols; click opens the dossier, right-click the menu', async () => {
    const page = await shared.open({
      replies: baseReplies({
        get_alerts: { result: [makeAlert({ symbol: 'ABC' }), makeAlert({ symbol: 'XYZ' })] },
        fetch_news_for_symbols: { result: [] },
      }),
    });
    await fireAll(page, 'new-pattern', [pattern({ symbol: 'ABC' }), pattern({ symbol: 'XYZ' }), pattern({ symbol: 'QQQ' })]);
    await page.waitForFunction(() => document.querySelectorAll('#pattern-list .pattern-item').length === 3);
    const shown = () => page.evaluate(() => [...document.querySelectorAll('#pattern-list .pattern-item')].map((r) => r.dataset.symbol));
    await page.click('.symbol-item[data-symbol="ABC"]');
    await page.waitForFunction(() => document.querySelectorAll('#pattern-list .pattern-item').length === 1);
    assert.deepEqual(await shown(page), ['ABC']);
    await page.uncheck('#filter-patterns-by-symbol');
    assert.deepEqual(await shown(page), ['QQQ', 'XYZ', 'ABC']);
    const saved = await invoked(page, 'update_settings');
    assert.equal(saved.at(-1).settings.filter_patterns_by_symbol, false);

    await page.click('#pattern-list .pattern-item[data-symbol="XYZ"] .pattern-type');
    assert.equal(await page.isVisible('#dossier-panel'), true);
    assert.equal(await text(page, '#dossier-symbol-title'), 'XYZ');
    await page.keyboard.press('Escape');
    await page.click('#pattern-list .pattern-item[data-symbol="QQQ"]', { button: 'right' });
    assert.equal(await page.isVisible('#context-menu'), true);
    // the watchlist choice follows the held patterns
    assert.equal(await page.isVisible('#ctx-remove-pattern'), true);
    await close(page);
  });
});

describe('news pane', () => {
  test('source names and badges', () => {
    const cases = [
      ['benzinga', 'bz', 'BZ'], ['IBKR-BZ', 'bz', 'BZ'], ['Dow Jones', 'dj', 'DJ'], ['dowjones', 'dj', 'DJ'],
      ['ibkr-djnl', 'dj', 'DJ'], ['fly', 'fly', 'FLY'], ['Fly on the Wall', 'fly', 'FLY'], ['ibkr-fly', 'fly', 'FLY'],
      ['alpaca', 'alp', 'ALP'], ['reuters', null, 'REU'], ['ap', null, 'AP'], ['', null, 'UNK'], [null, null, 'UNK'],
      [undefined, null, 'UNK'], ['constructor', null, 'CON'],
    ];
    for (const [source, cls, short] of cases) assert.deepEqual(sourceBadge(source), { cls, short }, String(source));
    const providers = [['BZ', 'ibkr-bz'], ['dj-rts', 'ibkr-djnl'], ['DJ-N', 'ibkr-djnl'], ['DJ-RTG', 'ibkr-djnl'],
      ['fly', 'ibkr-fly'], ['RTRS', 'RTRS'], [null, 'ibkr'], [undefined, 'ibkr']];
    for (const [code, source] of providers) assert.equal(providerSource(code), source, String(code));
    assert.equal(sourceBadge(providerSource('dj-rts')).short, 'DJ');
  });

  test('rows: badge, first three symbols, headline cut to one line, time; markup stays text', async () => {
    const evil = '<img src=x onerror="window.__xss.push(1)">';
    const page = await shared.open();
    await fireAll(page, 'new-news', [
      article({ article_id: 'long', source: 'Dow Jones', symbols: ['AAA', 'BBB', 'CCC', 'DDD'], headline: 'word '.repeat(80) }),
      article({ article_id: 'evil', source: evil, symbols: [evil], headline: evil, timestamp: undefined, created_at: '2025-03-04T09:00:00Z' }),
      article({ article_id: 'bare', source: null, symbols: [], headline: null, timestamp: null }),
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#news-list .news-item').length === 3);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#news-list .news-item')].map((r) => [...r.children].map((c) => `${c.className}|${c.textContent}`)),
    );
    assert.deepEqual(rows, [
      ['news-source-badge|UNK', 'news-symbols|', 'news-headline|', 'news-time|'],
      ['news-source-badge|<IM', `news-symbols|${evil}`, `news-headline|${evil}`, 'news-time|2025-03-04 09:00:00'],
      ['news-source-badge dj|DJ', 'news-symbols|AAA, BBB, CCC', `news-headline|${'word '.repeat(80)}`, 'news-time|2025-03-04 14:30:05'],
    ]);
    const headline = await page.evaluate(() => {
      const h = document.querySelector('#news-list [data-article-id="long"] .news-headline');
      const s = getComputedStyle(h);
      return { cut: h.scrollWidth > h.clientWidth, ellipsis: s.textOverflow, oneLine: h.getBoundingClientRect().height < 20 };
    });
    assert.deepEqual(headline, { cut: true, ellipsis: 'ellipsis', oneLine: true });
    assert.equal(await page.locator('#news-list img').count(), 0);
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    await close(page);
  });

  test('the 201st article drops the oldest', async () => {
    const page = await shared.open();
    await fireAll(page, 'new-news', Array.from({ length: 201 }, (_, i) => article({ article_id: `n${i}` })));
    await page.waitForFunction(() => document.querySelector('#news-list .news-item')?.dataset.articleId === 'n200');
    const ids = await newsIds(page);
    assert.equal(ids.length, 200);
    assert.equal(ids.at(-1), 'n1');
    await close(page);
  });

  test('Pause buffers new articles and counts them; release puts them on top, newest first', async () => {
    const page = await shared.open();
    await fireAll(page, 'new-news', [article({ article_id: 'old1' }), article({ article_id: 'old2' })]);
    await page.waitForFunction(() => document.querySelectorAll('#news-list .news-item').length === 2);
    await page.check('#pause-news');
    assert.equal(await text(page, '#pause-news-label'), 'Pause');
    await fireAll(page, 'new-news', [1, 2, 3, 4, 5].map((i) => article({ article_id: `p${i}` })));
    assert.equal(await text(page, '#pause-news-label'), 'Pause (5)');
    await nextFrame(page);
    assert.deepEqual(await newsIds(page), ['old2', 'old1']);
    await page.uncheck('#pause-news');
    assert.equal(await text(page, '#pause-news-label'), 'Pause');
    assert.deepEqual(await newsIds(page), ['p5', 'p4', 'p3', 'p2', 'p1', 'old2', 'old1']);
    await close(page);
  });

  test('symbol news: loading line, then the fetched list; an empty answer falls back to the live list', async () => {
    const page = await shared.open({
      replies: baseReplies({
        get_alerts: { result: [makeAlert({ symbol: 'ABC' }), makeAlert({ symbol: 'XYZ' })] },
        fetch_news_for_symbols: { hold: true },
      }),
    });
    await fireAll(page, 'new-news', [article({ article_id: 'abc', symbols: ['ABC'] }), article({ article_id: 'xyz', symbols: ['XYZ', 'QQQ'] })]);
    await page.waitForFunction(() => document.querySelectorAll('#news-list .news-item').length === 2);

    await page.click('.symbol-item[data-symbol="XYZ"]');
    assert.equal(await text(page, '#news-list'), 'Loading news...');
    assert.equal(await page.locator('#news-list .news-loading').count(), 1);
    assert.deepEqual(await invoked(page, 'fetch_news_for_symbols'), [{ symbols: ['XYZ'], limit: 50 }]);
    await page.evaluate((a) => window.__release('fetch_news_for_symbols', { result: [a] }), article({ article_id: 'fetched', symbols: ['XYZ'] }));
    await page.waitForFunction(() => document.querySelector('#news-list .news-item')?.dataset.articleId === 'fetched');
    assert.deepEqual(await newsIds(page), ['fetched']);

    // a new selection whose fetch returns nothing: live articles of the selection, or all without Filter
    await page.click('.symbol-item[data-symbol="ABC"]');
    await page.evaluate(() => window.__release('fetch_news_for_symbols', { result: [] }));
    await page.waitForFunction(() => !document.querySelector('#news-list .news-loading'));
    assert.deepEqual(await newsIds(page), ['abc']);
    await page.uncheck('#filter-news-by-symbol');
    assert.deepEqual(await newsIds(page), ['xyz', 'abc']);
    assert.equal((await invoked(page, 'update_settings')).at(-1).settings.filter_news_by_symbol, false);
    await page.check('#filter-news-by-symbol');

    // a failed fetch is reported and leaves the live list
    await page.click('.symbol-item[data-symbol="XYZ"]');
    await page.evaluate(() => window.__release('fetch_news_for_symbols', { error: 'offline' }));
    await page.waitForFunction(() => !document.querySelector('#news-list .news-loading'));
    await waitConsole(page, 'Failed to fetch symbol news:');
    assert.deepEqual(await newsIds(page), ['xyz']);
    await close(page);
  });

  test('start-up history is merged in front without the articles already held', async () => {
    const live = article({ article_id: 'live' });
    const history = [article({ article_id: 'h1' }), article({ article_id: 'live', headline: 'same id' }), article({ article_id: 'h2' })];
    const page = await shared.open({
      replies: baseReplies({ fetch_recent_news: { result: history } }),
      // an article arrives while the history is being fetched
      beforeLoad: (p) =>
        p.addInitScript((a) => {
          const bridge = window.__KESTRUNE__;
          const invoke = bridge.invoke.bind(bridge);
          bridge.invoke = (cmd, args) => {
            if (cmd === 'fetch_recent_news') window.__fire('new-news', a);
            return invoke(cmd, args);
          };
        }, live),
    });
    await nextFrame(page);
    assert.deepEqual(await newsIds(page), ['h1', 'h2', 'live']);
    await waitConsole(page, 'Loaded 3 historical news from API (2 new after dedup)');
    await close(page);
  });
});

describe('selecting and opening articles', () => {
  const contentReply = { result: { article_id: 'x', headline: 'h', content: '<p>Full <b>body</b></p>', summary: 's' } };

  test('click selects and focuses; arrows walk the live list with wrap-around; Enter opens once', async () => {
    const page = await shared.open({ replies: baseReplies({ fetch_article_content: contentReply }) });
    await fireAll(page, 'new-news', ['c', 'b', 'a'].map((id) => article({ article_id: id })));
    await page.waitForFunction(() => document.querySelectorAll('#news-list .news-item').length === 3);
    const selected = () => page.evaluate(() => [...document.querySelectorAll('#news-list .news-item.selected')].map((r) => r.dataset.articleId));

    // with nothing selected, Up takes the last and Enter on the page does nothing
    await page.focus('#news-list');
    await page.keyboard.press('Enter');
    assert.equal(await modalOpen(page), false);
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await selected(), ['c']);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(), ['a'], 'wraps from the last to the first');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await selected(), ['c'], 'wraps from the first to the last');

    await page.click('#news-list .news-item[data-article-id="b"] .news-headline');
    await page.waitForFunction(() => document.querySelector('#news-list .selected')?.dataset.articleId === 'b');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'news-list');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#news-list .selected')).color), 'rgb(255, 255, 255)');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(), ['c']);

    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('news-modal-content').textContent === 'Full body');
    assert.deepEqual(await invoked(page, 'fetch_article_content'), [{ articleId: 'c' }]);
    await page.keyboard.press('Escape');
    assert.equal(await modalOpen(page), false);

    // the page-wide Enter, with the focus elsewhere, opens it once too
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('news-modal-content').textContent === 'Full body');
    assert.equal((await invoked(page, 'fetch_article_content')).length, 2);
    // but not while typing in a field
    await page.keyboard.press('Escape');
    await page.focus('#symbol-search-input');
    await page.keyboard.press('Enter');
    await nextFrame(page);
    assert.equal(await modalOpen(page), false);
    await close(page);
  });

  test('arrows keep the selected row in view in a long list', async () => {
    const page = await shared.open();
    await fireAll(page, 'new-news', Array.from({ length: 40 }, (_, i) => article({ article_id: `s${i}` })));
    await page.waitForFunction(() => document.querySelectorAll('#news-list .news-item').length === 40);
    await page.focus('#news-list');
    await page.keyboard.press('ArrowUp'); // the last, at the bottom of the list
    await page.waitForFunction(() => {
      const list = document.getElementById('news-list').getBoundingClientRect();
      const row = document.querySelector('#news-list .selected').getBoundingClientRect();
      return row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
    }, null, { timeout: 3000 });
    assert.equal(await page.evaluate(() => document.querySelector('#news-list .selected').dataset.articleId), 's0');
    await close(page);
  });

  test('double-click opens from the live list or the symbol list; the modal fills and closes three ways', async () => {
    const page = await shared.open({
      timezoneId: 'America/New_York',
      replies: baseReplies({
        get_alerts: { result: [makeAlert({ symbol: 'XYZ' })] },
        fetch_news_for_symbols: { result: [article({ article_id: 'sym', symbols: ['XYZ'], source: 'alpaca', url: null, headline: null })] },
        fetch_article_content: contentReply,
      }),
    });
    await fire(page, 'new-news', article({ article_id: 'live', source: 'ibkr-fly', symbols: ['ABC', 'DEF'], headline: 'Live one' }));
    await page.waitForSelector('#news-list .news-item[data-article-id="live"]');
    await page.dblclick('#news-list .news-item[data-article-id="live"]');
    await page.waitForFunction(() => document.getElementById('news-modal-content').textContent === 'Full body');
    const header = await page.evaluate(() => ({
      headline: document.getElementById('news-modal-headline').textContent,
      source: `${document.getElementById('news-modal-source').className}|${document.getElementById('news-modal-source').textContent}`,
      symbols: document.getElementById('news-modal-symbols').textContent,
      time: document.getElementById('news-modal-time').textContent,
      href: document.getElementById('news-modal-url').getAttribute('href'),
      linkShown: getComputedStyle(document.getElementById('news-modal-url')).display !== 'none',
      bold: document.querySelector('#news-modal-content p > b')?.textContent,
    }));
    assert.deepEqual(header, {
      headline: 'Live one', source: 'news-source-badge fly|FLY', symbols: 'ABC, DEF', time: '2025-03-04 09:30:05',
      href: header.href, linkShown: true, bold: 'body',
    });
    assert.match(header.href, /^https:\/\/news\.example\.com\/\d+$/);
    await page.click('#news-modal-close');
    assert.equal(await modalOpen(page), false);

    await page.click('.symbol-item[data-symbol="XYZ"]');
    await page.waitForSelector('#news-list .news-item[data-article-id="sym"]');
    await page.dblclick('#news-list .news-item[data-article-id="sym"]');
    // The modal still holds the first article's text until this one is drawn.
    await page.waitForFunction(() => document.getElementById('news-modal-headline').textContent === 'News Article' &&
      document.getElementById('news-modal-content').textContent === 'Full body');
    assert.equal(await page.isVisible('#news-modal-url'), false, 'no link without an address');
    // a click on the backdrop, away from the box
    await page.mouse.click(5, 5);
    assert.equal(await modalOpen(page), false);
    await close(page);
  });

  test('modal body: content, summary, nothing, failures; a late answer does not overwrite a newer article', async () => {
    const page = await shared.open({ replies: baseReplies({ fetch_article_content: { hold: true } }) });
    const body = () => text(page, '#news-modal-content');
    const open = (a) => page.evaluate(async (x) => (await import('/js/panes/news_modal.js')).openNewsModal(x), a);
    const release = (reply) => page.evaluate((r) => window.__release('fetch_article_content', r), reply);
    const cases = [
      // [article's own summary, reply, body text shown]
      [null, { result: { content: '<p>Body</p>', summary: '<p>Sum</p>' } }, 'Body'],
      [null, { result: { content: '', summary: '<p>Sum <script>window.__xss.push(1)</script></p>' } }, 'Sum '],
      [null, { result: { content: null, summary: null } }, 'No content available.'],
      ['<p>Own <img src=x onerror="window.__xss.push(1)">summary</p>', { error: 'HTTP 404' }, 'Own [image]summary'],
      [null, { error: 'HTTP 500: boom' }, 'Failed to load content: HTTP 500: boom'],
    ];
    for (const [summary, reply, shown] of cases) {
      const opened = open(article({ summary }));
      await page.waitForFunction(() => document.getElementById('news-modal-content').textContent === 'Loading...');
      await release(reply);
      await opened;
      assert.equal(await body(), shown, JSON.stringify(reply));
    }
    await waitConsole(page, 'Failed to fetch article content:');

    const first = open(article({ article_id: 'first' }));
    const second = open(article({ article_id: 'second' }));
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'fetch_article_content').length === n, cases.length + 2);
    await release({ result: { content: '<p>first body</p>' } });
    await first;
    assert.equal(await body(), 'Loading...');
    await release({ result: { content: '<p>second body</p>' } });
    await second;
    assert.equal(await body(), 'second body');
    // (the policy may still report the handlers the sanitiser's own inert parse came across)
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    await close(page);
  });
});

describe('news context', () => {
  test('its articles join the news list as company news, only those not yet held', async () => {
    const page = await shared.open();
    await fire(page, 'new-news', article({ article_id: 'held' }));
    await fire(page, 'news-context', {
      symbol: 'ABC', has_breaking_news: true, timestamp: '2025-03-04T14:00:00Z', keywords: [], news_sentiment: null,
      articles: [
        { article_id: 'held', headline: 'Already here', article_time: '2025-03-04T14:06:00Z', provider: 'BZ' },
        { article_id: 'newer', headline: 'Newer', article_time: '2025-03-04T14:05:00Z', provider: 'DJ-RTS' },
        { article_id: 'older', headline: 'Older', article_time: '2025-03-04T14:01:00Z', provider: null },
      ],
    });
    await fire(page, 'news-context', {
      symbol: 'ABC', has_breaking_news: false, articles: [{ article_id: 'ignored', headline: 'x', article_time: '2025-03-04T14:09:00Z' }],
    });
    await page.waitForFunction(() => document.querySelectorAll('#news-list .news-item').length === 3);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#news-list .news-item')].map((r) =>
        [r.dataset.articleId, r.classList.contains('contract-news'), r.querySelector('.news-source-badge').textContent,
          r.querySelector('.news-symbols').textContent, r.querySelector('.news-time').textContent].join(' ')),
    );
    assert.deepEqual(rows, [
      'newer true DJ ABC 2025-03-04 14:05:00',
      'older true IBK ABC 2025-03-04 14:01:00',
      'held false BZ ABC 2025-03-04 14:30:05',
    ]);
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('#news-list .contract-news')).borderLeftColor),
      'rgb(245, 158, 11)',
    );
    await close(page);
  });

  test('a new alert takes the cached context for 60 minutes after it arrived', async () => {
    const page = await shared.open();
    await fire(page, 'news-context', {
      symbol: 'ABC', has_breaking_news: true, timestamp: '2025-03-04T14:00:00Z', keywords: ['FDA'], news_sentiment: 0.5,
      articles: [{ article_id: 'c1', headline: 'ABC cleared', article_time: '2025-03-04T14:05:00Z', provider: 'BZ' }],
    });
    // the cache entry was received this many minutes ago
    const age = (minutes) =>
      page.evaluate(async (m) => {
        const { state } = await import('/js/base/state.js');
        state.newsContextCache.get('ABC').receivedAt = Date.now() - m * 60_000;
      }, minutes);
    const headlineOf = (symbol) =>
      // new alerts are drawn in the next frame
      page.evaluate((s) => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() =>
        r(document.querySelector(`#alert-tbody tr.alert-row-3[data-symbol="${s}"]`)?.textContent ?? null)))), symbol);

    await age(59);
    await fire(page, 'new-alert', makeAlert({ symbol: 'ABC', tier_display: 'A' }));
    assert.equal(await headlineOf('ABC'), '⚡ ABC cleared (14:05:00)');
    assert.equal(await page.locator('#alert-tbody tr.alert-row-1[data-symbol="ABC"] .news-icon').count(), 1);

    await age(61);
    await fire(page, 'new-alert', makeAlert({ symbol: 'ABC', tier_display: 'B', has_breaking_news: false }));
    const first = await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const row = document.querySelector('#alert-tbody tr.alert-row-1');
      const third = row.nextElementSibling.nextElementSibling;
      return { tier: row.classList.contains('tier-b'), icon: row.querySelector('.news-icon') !== null, headlineRow: third.classList.contains('alert-row-3') };
    });
    assert.deepEqual(first, { tier: true, icon: false, headlineRow: false });
    await close(page);
  });
});

describe('settings', () => {
  test('the pane filter switches start from the settings', async () => {
    const page = await shared.open({
      replies: baseReplies({ get_settings: { result: { ...SETTINGS, filter_news_by_symbol: false, filter_patterns_by_symbol: 'no' } } }),
    });
    assert.equal(await page.isChecked('#filter-news-by-symbol'), false);
    assert.equal(await page.isChecked('#filter-patterns-by-symbol'), true, 'true unless exactly false');
    await close(page);
  });
});
