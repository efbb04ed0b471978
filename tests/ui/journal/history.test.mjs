// The History view: the journal's search from the form, its rows drawn like the live table's,
// paging, failures, and the live table going on behind it.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseReplies, closePage as close, fireEvent, makeAlert, release, sharedBrowser, tableSymbols,
} from '../harness.mjs';

const shared = sharedBrowser();

const invokesOf = (page, cmd) =>
  page.evaluate((c) => window.__calls.filter((x) => x.kind === 'invoke' && x.cmd === c).map((x) => x.args), cmd);

// The results as rows drawn for them; and the same alerts' rows filled afresh by the live
// table's row drawing, to compare with.
function drawnRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#history-tbody tr')].map((tr) => tr.outerHTML));
}
function freshRows(page, alerts) {
  return page.evaluate(async (list) => {
    const { alertRowKinds, fillAlertRow, newRowElement } = await import('./js/table/rows.js');
    return list.flatMap((a) => alertRowKinds(a).map((k) => fillAlertRow(newRowElement(k), k, a).outerHTML));
  }, alerts);
}

describe('history', () => {
  test('form values become the search arguments (times sent as UTC)', async () => {
    const page = await shared.open({ timezoneId: 'America/New_York' });
    const cases = [
      [{}, null, { limit: 100 }],
      [{ symbol: '  kcxa ', text: '  fda approval ', type: '', tier: '' }, null, { limit: 100, symbol: 'KCXA', text: 'fda approval' }],
      [{ type: 'squeeze', tier: 'A' }, 123, { limit: 100, types: ['squeeze'], tiers: ['A'], before: 123 }],
      [{ from: '2026-12-15T09:30', to: '2026-12-15T16:00:05' }, null,
        { limit: 100, from: '2026-12-15T14:30:00.000Z', to: '2026-12-15T21:00:05.000Z' }],
      [{ from: 'not a time' }, null, { limit: 100 }],
    ];
    for (const [form, before, want] of cases) {
      const got = await page.evaluate(async ([f, b]) => (await import('./js/journal/history.js')).historyArgs(f, b), [form, before]);
      assert.deepEqual(got, want, JSON.stringify(form));
    }
    await close(page);
  });

  test('a search draws its results with the live rows, unflashed, text as text; More fetches older ones', async () => {
    const first = [
      makeAlert({ symbol: 'KCXA', tier: 'A', tier_display: 'A', details: '<img src=x onerror="window.__xss.push(1)">' }),
      makeAlert({ symbol: 'KCXA', has_breaking_news: true, news_headline: '<b>FDA</b> approves', breaking_news_keywords: ['FDA'] }),
    ].reverse();
    const older = [makeAlert({ symbol: 'KCXA', timestamp: '2026-12-01T14:00:00Z' })];
    const page = await shared.open({ replies: baseReplies({ search_journal: { hold: true } }) });
    assert.equal(await page.isVisible('#history-panel'), false);
    await page.click('#view-history-btn');
    assert.equal(await page.isVisible('#history-panel'), true);
    assert.equal(await page.isVisible('.table-scroll'), false);

    await page.fill('#history-symbol', 'kcxa');
    await page.selectOption('#history-tier', 'A');
    await page.press('#history-symbol', 'Enter');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'search_journal'));
    assert.equal(await page.textContent('#history-status'), 'Searching...');
    await release(page, 'search_journal', { result: { rows: first, next: 4242 } });
    await page.waitForFunction(() => document.querySelectorAll('#history-tbody tr').length === 5);

    assert.deepEqual(await drawnRows(page), await freshRows(page, first));
    assert.equal(await page.locator('#history-tbody .new-row').count(), 0);
    assert.equal(await page.textContent('#history-status'), '2 alerts (older ones below: More)');
    assert.match(await page.textContent('#history-tbody'), /<img src=x onerror=/);
    assert.match(await page.textContent('#history-tbody'), /<b>FDA<\/b> approves/);

    await page.click('#history-more');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'search_journal').length === 2);
    await release(page, 'search_journal', { result: { rows: older, next: null } });
    await page.waitForFunction(() => document.querySelectorAll('#history-tbody tr').length === 7);
    assert.deepEqual(await drawnRows(page), await freshRows(page, [...first, ...older]));
    assert.equal(await page.textContent('#history-status'), '3 alerts');
    assert.equal(await page.isVisible('#history-more'), false);
    assert.deepEqual(await invokesOf(page, 'search_journal'), [
      { limit: 100, symbol: 'KCXA', tiers: ['A'] },
      { limit: 100, symbol: 'KCXA', tiers: ['A'], before: 4242 },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    await close(page);
  });

  test('a result row opens the dossier like a live row', async () => {
    const alert = makeAlert({ symbol: 'KCXA', price: 3.21 });
    const page = await shared.open({
      replies: baseReplies({ search_journal: { result: { rows: [alert], next: null } }, fetch_symbol_profile: { hold: true } }),
    });
    await page.click('#view-history-btn');
    await page.click('#history-search');
    await page.click('#history-tbody tr.alert-row-2');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'fetch_symbol_profile'));
    assert.deepEqual(await invokesOf(page, 'fetch_symbol_profile'), [{ symbol: 'KCXA' }]);
    assert.equal(await page.isVisible('#dossier-panel'), true);
    await close(page);
  });

  test('no match and a failed search each say so; the rows of an earlier search go', async () => {
    const page = await shared.open({
      replies: baseReplies({ search_journal: { result: { rows: [makeAlert({ symbol: 'OLD' })], next: null } } }),
    });
    await page.click('#view-history-btn');
    await page.click('#history-search');
    await page.waitForFunction(() => document.querySelector('#history-tbody tr[data-symbol="OLD"]'));

    await page.evaluate(() => { window.__replies.search_journal = { result: { rows: [], next: null } }; });
    await page.click('#history-search');
    await page.waitForFunction(() => document.querySelector('#history-tbody .empty-state'));
    assert.match(await page.textContent('#history-tbody'), /No alerts found/);
    assert.equal(await page.textContent('#history-status'), '0 alerts');

    await page.evaluate(() => { window.__replies.search_journal = { error: 'The journal is not available' }; });
    await page.click('#history-search');
    await page.waitForFunction(() => document.querySelector('#history-status').textContent.startsWith('Search failed'));
    assert.equal(await page.textContent('#history-status'), 'Search failed: The journal is not available');
    assert.equal(await page.locator('#history-tbody tr').count(), 0);
    await close(page);
  });

  test('export sends the form\'s search without paging and says where the file went, or why not', async () => {
    const page = await shared.open({ replies: baseReplies({ export_journal: { hold: true } }) });
    await page.click('#view-history-btn');
    await page.fill('#history-text', 'fda');
    const cases = [
      ['#history-export-csv', 'csv', { result: { path: '/home/u/<b>x</b>.csv', rows: 1, truncated: false } }, 'Exported 1 alert to /home/u/<b>x</b>.csv'],
      ['#history-export-json', 'json', { result: { path: '/tmp/h.json', rows: 100000, truncated: true } },
        'Exported 100000 alerts to /tmp/h.json (the newest only: narrow the search for the rest)'],
      ['#history-export-csv', 'csv', { result: null }, 'Export cancelled'],
      ['#history-export-json', 'json', { error: 'Could not write "/x.json": Permission denied' }, 'Export failed: Could not write "/x.json": Permission denied'],
    ];
    for (const [i, [button, format, reply, status]] of cases.entries()) {
      await page.click(button);
      await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'export_journal').length === n, i + 1);
      await release(page, 'export_journal', reply);
      await page.waitForFunction((s) => document.querySelector('#history-status').textContent === s, status);
      assert.deepEqual((await invokesOf(page, 'export_journal'))[i], { text: 'fda', format });
    }
    await close(page);
  });

  test('alerts that arrive while History is shown are in the live table when Live comes back', async () => {
    const page = await shared.open({ replies: baseReplies({ get_alerts: { result: [makeAlert({ symbol: 'A1' })] } }) });
    await page.click('#view-history-btn');
    await fireEvent(page, 'new-alert', makeAlert({ symbol: 'A2' }));
    await fireEvent(page, 'new-alert', makeAlert({ symbol: 'A3' }));
    await page.click('#view-live-btn');
    assert.equal(await page.isVisible('#history-panel'), false);
    assert.equal(await page.isVisible('.table-scroll'), true);
    assert.deepEqual(await tableSymbols(page), ['A3', 'A2', 'A1']);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => r.dataset.symbol)),
      ['A3', 'A2', 'A1'],
    );
    await close(page);
  });
});
