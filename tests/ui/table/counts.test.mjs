// Sidebar counts and header counters kept up to date as alerts arrive and are cut from the
// back of the held list, and counted afresh when the list is replaced.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseReplies, makeAlert, SETTINGS, sharedBrowser } from '../harness.mjs';

const { open } = sharedBrowser();

// What the page shows: sidebar "SYM:count" in list order and the counters that are not zero.
// Given the expected view as JSON, tells whether the page shows it (for waitForFunction).
function snapshot(want) {
  const seen = {
    symbols: [...document.querySelectorAll('#symbol-list .symbol-item')].map(
      (i) => `${i.dataset.symbol}:${i.querySelector('.symbol-count').textContent}`,
    ),
    counters: Object.fromEntries(
      [...document.querySelectorAll('[id^="stat-"][id$="-count"]')]
        .filter((c) => c.textContent !== '0')
        .map((c) => [c.id, c.textContent]),
    ),
  };
  return want === undefined ? seen : JSON.stringify(seen) === want;
}

// Waits for the next frames to draw the expected view, then compares (a mismatch shows the difference).
async function shownCounts(page, expected) {
  await page.waitForFunction(snapshot, JSON.stringify(expected), { timeout: 5000 }).catch(() => {});
  assert.deepEqual(await page.evaluate(snapshot), expected);
}

test('counts follow alerts put in front and cut from the back, and a replaced list is counted afresh', async () => {
  const page = await open({
    replies: baseReplies({
      get_alerts: { result: [makeAlert({ symbol: 'OLD' })] },
      get_settings: { result: { ...SETTINGS, max_alerts: 3 } },
    }),
  });
  const fireAll = (list) => page.evaluate((l) => l.forEach((a) => window.__fire('new-alert', a)), list);
  await shownCounts(page, { symbols: ['OLD:1'], counters: { 'stat-hod-count': '1', 'stat-total-count': '1' } });

  // five in one task with room for three: OLD and B drop out, A's count falls back to two
  await fireAll([
    makeAlert({ symbol: 'A' }),
    makeAlert({ symbol: 'B', alert_type: 'lod_break' }),
    makeAlert({ symbol: 'A' }),
    makeAlert({ symbol: 'C', alert_type: 'volume_acceleration' }),
    makeAlert({ symbol: 'A', alert_type: 'lod_break' }),
  ]);
  await shownCounts(page, {
    symbols: ['A:2', 'C:1'],
    counters: { 'stat-hod-count': '1', 'stat-lod-count': '1', 'stat-vol-count': '1', 'stat-total-count': '3' },
  });

  // one at a time over several frames: B comes back, A's oldest alert and the hod kind go;
  // the entries of A and C stay the same elements (a stream of alerts must not rebuild the list)
  await page.evaluate(() => document.querySelectorAll('#symbol-list .symbol-item').forEach((i) => { i.__kept = true; }));
  await fireAll([makeAlert({ symbol: 'B', alert_type: 'squeeze' })]);
  await shownCounts(page, {
    symbols: ['A:1', 'B:1', 'C:1'],
    counters: { 'stat-lod-count': '1', 'stat-vol-count': '1', 'stat-sq-count': '1', 'stat-total-count': '3' },
  });
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#symbol-list .symbol-item')].map((i) => i.__kept === true)),
    [true, false, true],
  );

  // Clear replaces the list: nothing left over from the counts before it
  await page.click('#clear-btn');
  await shownCounts(page, { symbols: [], counters: {} });
  await fireAll([makeAlert({ symbol: 'D' })]);
  await shownCounts(page, { symbols: ['D:1'], counters: { 'stat-hod-count': '1', 'stat-total-count': '1' } });
  await page.context().close();
});

test('a resync from the core brings in the alerts the page missed, in place, and counts them', async () => {
  const a1 = makeAlert({ symbol: 'A1' });
  const page = await open({ replies: baseReplies({ get_alerts: { result: [a1] } }) });
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
  const a2 = makeAlert({ symbol: 'A2' });
  await fire('new-alert', a2);
  // The core coalesced A3 and A4 into the resync; A5 arrives while the list is being read.
  const a3 = makeAlert({ symbol: 'A3', alert_type: 'lod_break' });
  const a4 = makeAlert({ symbol: 'A4' });
  const a5 = makeAlert({ symbol: 'A5' });
  await page.evaluate(() => { window.__replies.get_alerts = { hold: true }; });
  await fire('alerts-resync', null);
  await fire('new-alert', a5);
  // The core's list already holds A6, whose event comes only after the answer.
  const a6 = makeAlert({ symbol: 'A6' });
  await page.evaluate((list) => window.__release('get_alerts', { result: list }), [a6, a4, a3, a2, a1]);
  await fire('new-alert', a6);
  await shownCounts(page, {
    symbols: ['A1:1', 'A2:1', 'A3:1', 'A4:1', 'A5:1', 'A6:1'],
    counters: { 'stat-hod-count': '5', 'stat-lod-count': '1', 'stat-total-count': '6' },
  });
  const order = await page.evaluate(() =>
    [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => r.dataset.symbol));
  assert.deepEqual(order, ['A6', 'A5', 'A4', 'A3', 'A2', 'A1']);  // the table shows newest first
  await page.context().close();
});
