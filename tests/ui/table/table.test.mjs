// The alert table draws only the rows in view: scrolling, new alerts above a reader scrolled
// down, groups opening, keyboard choice of an alert, a resized window, and rows recycled for
// other alerts.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  afterFrame, baseReplies, closePage as close, fireEvent as fire, makeAlert, sharedBrowser,
} from '../harness.mjs';

const shared = sharedBrowser();
const withAlerts = (alerts) => shared.open({ replies: baseReplies({ get_alerts: { result: alerts } }) });

// Varied alerts: some with a headline (three rows), flags, keywords, long texts.
function variedAlerts(n, prefix = 'S') {
  return Array.from({ length: n }, (_, i) =>
    makeAlert({
      symbol: `${prefix}${i}`,
      tier_display: ['A', 'B', 'C'][i % 3],
      country: ['usa', null, 'ISR'][i % 3],
      company_name: i % 4 === 0 ? `A company with a very long name indeed, number ${i}, incorporated` : `Co ${i}`,
      details: i % 5 === 0 ? 'a long details text that runs on and on well past the width of its cell '.repeat(3) : 'new high',
      has_breaking_news: i % 3 === 1,
      news_headline: i % 3 === 1 ? `Headline ${i} `.repeat(12) : null,
      breaking_news_keywords: i % 3 === 1 ? ['FDA', 'AI', 'Crypto', 'Merger'] : [],
      float_shares: i * 100_000,
      float_display: `${i / 10}M`,
    }),
  ).reverse(); // newest first, as the core answers
}

// What the view shows: the drawn rows in page order with their boxes, the visible band of the
// body, and every place where drawing went wrong (rows overlapping or apart, a cell whose text
// is cut vertically, rows out of line order, rows missing from the band).
function inspect() {
  const scroller = document.querySelector('.table-scroll');
  const head = document.querySelector('.alert-table thead').getBoundingClientRect();
  const box = scroller.getBoundingClientRect();
  const band = { top: head.bottom, bottom: box.top + scroller.clientHeight };
  const rows = [...document.querySelectorAll('#alert-tbody tr')].map((tr) => {
    const r = tr.getBoundingClientRect();
    return { tr, top: r.top, bottom: r.bottom, symbol: tr.dataset.symbol, cls: tr.className, index: Number(tr.getAttribute('aria-rowindex')) };
  });
  const faults = [];
  rows.forEach((r, i) => {
    const next = rows[i + 1];
    if (next && Math.abs(next.top - r.bottom) > 0.5) faults.push(`${r.symbol} ${r.cls} ends at ${r.bottom}, next starts at ${next.top}`);
    if (next && next.index !== r.index + 1) faults.push(`row index ${next.index} after ${r.index}`);
    for (const td of r.tr.cells) {
      if (td.scrollHeight > td.clientHeight + 1) faults.push(`${r.symbol} ${td.className} cut: ${td.scrollHeight} > ${td.clientHeight}`);
    }
  });
  const held = document.querySelector('.alert-table').getAttribute('aria-rowcount') - 1;
  const last = rows.at(-1);
  if (rows.length && rows[0].top > band.top + 0.5) faults.push(`gap above the first drawn row`);
  if (last && last.bottom < band.bottom - 0.5 && last.index - 1 < held) faults.push(`gap below the last drawn row`);
  const inView = rows.filter((r) => r.bottom > band.top && r.top < band.bottom);
  return {
    faults,
    drawn: rows.length,
    held,
    inView: inView.map((r) => ({ symbol: r.symbol, cls: r.cls.split(' ')[0], top: r.top })),
    scrollTop: scroller.scrollTop,
  };
}

// Drawn rows that differ from a row freshly filled for the line they stand for.
function unlikeFresh(page) {
  return page.evaluate(async () => {
    const { fillAlertRow, newRowElement } = await import('./js/table/rows.js');
    const { allLines } = await import('./js/table/table_view.js');
    const clean = (tr) => {
      const c = tr.cloneNode(true);
      c.removeAttribute('style');
      c.removeAttribute('aria-rowindex');
      return c.outerHTML;
    };
    const out = [];
    const drawn = [...document.querySelectorAll('#alert-tbody tr')];
    const lines = allLines();
    for (const tr of drawn) {
      const line = lines[Number(tr.getAttribute('aria-rowindex')) - 2];
      if (line.kind === 'empty') continue;
      const fresh = fillAlertRow(newRowElement(line.kind), line.kind, line.alert, line.group);
      if (clean(tr) !== clean(fresh)) out.push(`${clean(tr)}\n  !=\n${clean(fresh)}`);
    }
    return { out, checked: drawn.length };
  });
}

const view = async (page) => {
  await afterFrame(page);
  return page.evaluate(inspect);
};
const scrollTo = async (page, top) => {
  await page.evaluate((t) => {
    document.querySelector('.table-scroll').scrollTop = t === 'end' ? 1e9 : t;
  }, top);
  return view(page);
};

describe('drawing only the rows in view', () => {
  test('the scroll area stands for all 200 drawn alerts; scrolling to the end shows the 200th', async () => {
    const alerts = variedAlerts(250);
    const page = await withAlerts(alerts);
    let v = await view(page);
    assert.deepEqual(v.faults, []);
    // 200 alerts, a third of them with a headline row
    const rowsHeld = 200 * 2 + alerts.slice(0, 200).filter((a) => a.has_breaking_news).length;
    assert.equal(v.held, rowsHeld);
    assert.ok(v.drawn < 120, `only the rows in view and a margin are in the page (${v.drawn})`);
    assert.equal(v.inView[0].symbol, 'S249');

    v = await scrollTo(page, 'end');
    assert.deepEqual(v.faults, []);
    const lastAlert = v.inView.filter((r) => r.cls === 'alert-row-1').at(-1);
    assert.equal(lastAlert.symbol, 'S50', 'the 200th alert closes the table');
    v = await scrollTo(page, Math.floor(v.scrollTop / 2));
    assert.deepEqual(v.faults, []);
    v = await scrollTo(page, 0);
    assert.deepEqual(v.faults, []);
    assert.equal(v.inView[0].symbol, 'S249');
    await close(page);
  });

  test('recycled rows show their new alert exactly as freshly built rows do', async () => {
    const page = await withAlerts(variedAlerts(200));
    // scrolling down and back fills the same row elements with other alerts several times
    for (const top of [3000, 900, 'end', 1500, 0, 2200]) await scrollTo(page, top);
    const mismatches = await unlikeFresh(page);
    assert.ok(mismatches.checked > 20);
    assert.deepEqual(mismatches.out, []);
    await close(page);
  });

  test('a full redraw keeps rows whose alert stays as they are; every row shows its alert as a fresh row would', async () => {
    const page = await withAlerts(variedAlerts(60));
    // the rows whose content is written during the filter change
    await page.evaluate(() => {
      const body = document.getElementById('alert-tbody');
      window.__before = new Set([...body.rows].map((tr) => `${tr.dataset.symbol} ${tr.className.split(' ')[0]}`));
      window.__written = new Set();
      new MutationObserver((records) => {
        for (const r of records) {
          const tr = (r.target.nodeType === 1 ? r.target : r.target.parentElement).closest('tr');
          if (tr) window.__written.add(tr);
        }
      }).observe(body, { childList: true, subtree: true, characterData: true });
    });
    await page.click('label[for="filter-tier-c"]');
    await afterFrame(page);
    const stayed = await page.evaluate(() => {
      const rows = [...document.getElementById('alert-tbody').rows].filter((tr) => window.__before.has(`${tr.dataset.symbol} ${tr.className.split(' ')[0]}`));
      return { count: rows.length, rewritten: rows.filter((tr) => window.__written.has(tr)).map((tr) => tr.dataset.symbol) };
    });
    assert.ok(stayed.count > 5);
    assert.deepEqual(stayed.rewritten, []);

    const steps = [
      ['tier C off', async () => {}],
      ['grouping on', () => page.check('#group-alerts')],
      ['news for a shown symbol', () =>
        fire(page, 'news-context', {
          symbol: 'S58', has_breaking_news: true, keywords: ['FDA'],
          articles: [{ article_id: 9, headline: 'Fresh headline', article_time: new Date().toISOString() }],
        })],
      ['grouping off', () => page.uncheck('#group-alerts')],
    ];
    for (const [name, act] of steps) {
      await act();
      await afterFrame(page);
      const m = await unlikeFresh(page);
      assert.ok(m.checked > 10, name);
      assert.deepEqual(m.out, [], name);
    }
    assert.equal(await page.locator('tr[data-symbol="S58"] .news-icon').count(), 1);
    await close(page);
  });

  test('new alerts above a reader scrolled down leave the rows under the eye still; at the top they show', async () => {
    const page = await withAlerts(variedAlerts(150));
    let v = await scrollTo(page, 1200);
    const watched = v.inView[3];
    const topOf = (symbol, cls) =>
      page.evaluate(([s, c]) => document.querySelector(`#alert-tbody tr.${c}[data-symbol="${s}"]`)?.getBoundingClientRect().top, [symbol, cls]);
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate((a) => {
        for (let k = 0; k < 4; k += 1) window.__fire('new-alert', { ...a, symbol: `${a.symbol}-${k}` });
      }, makeAlert({ symbol: `NEW${i}`, has_breaking_news: i === 1, news_headline: 'Breaking' }));
      v = await view(page);
      assert.deepEqual(v.faults, []);
      assert.equal(await topOf(watched.symbol, watched.cls), watched.top, `still after burst ${i}`);
    }
    v = await scrollTo(page, 0);
    assert.equal(v.inView[0].symbol, 'NEW2-3');
    await fire(page, 'new-alert', makeAlert({ symbol: 'TOP' }));
    v = await view(page);
    assert.equal(v.inView[0].symbol, 'TOP', 'a reader at the top sees the newest alert');
    assert.equal(v.scrollTop, 0);
    await close(page);
  });

  test('opening a group puts its members under it and moves the groups after it down', async () => {
    const alerts = [];
    for (let g = 0; g < 40; g += 1) {
      for (let m = 0; m < (g === 20 ? 6 : 1); m += 1) alerts.push(makeAlert({ symbol: `G${g}` }));
    }
    const page = await withAlerts(alerts.reverse());
    await page.check('#group-alerts');
    let v = await scrollTo(page, 20 * 45 - 100);
    assert.deepEqual(v.faults, []);
    const nextTop = v.inView.find((r) => r.symbol === 'G19' && r.cls === 'alert-row-1').top;
    await page.click('tr[data-symbol="G20"] .group-expand-icon');
    v = await view(page);
    assert.deepEqual(v.faults, []);
    const order = v.inView.map((r) => `${r.symbol}:${r.cls}`);
    const at = order.indexOf('G20:alert-row-1');
    assert.deepEqual(order.slice(at, at + 7), [
      'G20:alert-row-1', 'G20:alert-row-2', 'G20:alert-row-1', 'G20:alert-row-1', 'G20:alert-row-1', 'G20:alert-row-1',
      'G20:alert-row-1',
    ]);
    assert.equal(await page.locator('tr.group-child[data-group-key="G20:hod_break"]').count(), 5);
    const moved = v.inView.find((r) => r.symbol === 'G19' && r.cls === 'alert-row-1').top;
    const childHeight = await page.locator('tr.group-child').first().evaluate((tr) => tr.getBoundingClientRect().height);
    assert.equal(moved - nextTop, 5 * childHeight);
    await close(page);
  });

  test('arrow keys choose an alert and scroll it into view; Enter opens it', async () => {
    const page = await withAlerts(variedAlerts(120));
    await page.focus('.table-scroll');
    const chosen = () =>
      page.evaluate(() => {
        const rows = [...document.querySelectorAll('#alert-tbody tr.selected')];
        const band = document.querySelector('.table-scroll').getBoundingClientRect();
        const head = document.querySelector('.alert-table thead').getBoundingClientRect();
        return {
          symbols: [...new Set(rows.map((r) => r.dataset.symbol))],
          rows: rows.length,
          inView: rows.every((r) => r.getBoundingClientRect().top >= head.bottom - 0.5 && r.getBoundingClientRect().bottom <= band.bottom + 0.5),
          aria: rows.every((r) => r.getAttribute('aria-selected') === 'true'),
        };
      });
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await chosen(), { symbols: ['S119'], rows: 2, inView: true, aria: true });
    for (let i = 0; i < 60; i += 1) await page.keyboard.press('ArrowDown');
    let c = await chosen();
    assert.deepEqual(c.symbols, ['S59']);
    assert.equal(c.inView, true);
    assert.ok((await view(page)).scrollTop > 0);
    for (let i = 0; i < 30; i += 1) await page.keyboard.press('ArrowUp');
    c = await chosen();
    assert.deepEqual(c.symbols, ['S89']);
    assert.equal(c.inView, true);
    assert.deepEqual((await view(page)).faults, []);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#dossier-symbol-title').textContent(), 'S89');
    await close(page);
  });

  test('a taller window draws rows down to its new bottom', async () => {
    const page = await withAlerts(variedAlerts(200));
    const before = await view(page);
    await page.setViewportSize({ width: 1200, height: 1400 });
    await page.waitForFunction(() => document.querySelector('.table-scroll').clientHeight > 900);
    const after = await view(page);
    assert.deepEqual(after.faults, []);
    assert.ok(after.inView.length > before.inView.length + 20, `${before.inView.length} -> ${after.inView.length}`);
    await close(page);
  });
});
