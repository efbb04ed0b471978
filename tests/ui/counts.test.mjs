// Sidebar counts and header counters kept up to date as alerts arrive and are cut from the
// back of the held list, and counted afresh when the list is replaced.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseReplies, makeAlert, openPage, SETTINGS, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();
const open = (options) => openPage(shared.browser, shared.url, options);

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

  // one at a time over several frames: B comes back, A's oldest alert and the hod kind go
  await fireAll([makeAlert({ symbol: 'B', alert_type: 'squeeze' })]);
  await shownCounts(page, {
    symbols: ['A:1', 'B:1', 'C:1'],
    counters: { 'stat-lod-count': '1', 'stat-vol-count': '1', 'stat-sq-count': '1', 'stat-total-count': '3' },
  });

  // Clear replaces the list: nothing left over from the counts before it
  await page.click('#clear-btn');
  await shownCounts(page, { symbols: [], counters: {} });
  await fireAll([makeAlert({ symbol: 'D' })]);
  await shownCounts(page, { symbols: ['D:1'], counters: { 'stat-hod-count': '1', 'stat-total-count': '1' } });
  await page.context().close();
});
