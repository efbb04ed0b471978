// The Replay tab: the journal's alerts played again on a clock of their own, into their own
// table, never into the live list.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseReplies, makeAlert, release, sharedBrowser } from '../harness.mjs';

const shared = sharedBrowser();

const T0 = Date.parse('2026-12-15T14:30:00Z');
const at = (s) => new Date(T0 + s * 1000).toISOString();
const invokesOf = (page, cmd) =>
  page.evaluate((c) => window.__calls.filter((x) => x.kind === 'invoke' && x.cmd === c).map((x) => x.args), cmd);
const replayed = (page) => page.evaluate(() => [...document.querySelectorAll('#replay-tbody tr.alert-row-1')].map((r) => r.dataset.symbol));
const banner = (page) => page.textContent('#replay-banner');

describe('replay', () => {
  test('the clock: speeds, max, step and jump', async () => {
    const page = await shared.open();
    const queue = [0, 30, 90, 600, 601].map((s, i) => ({ symbol: `S${i}`, timestamp: at(s) }));
    const cases = [
      ['advance', { clock: T0, speed: 1 }, 100, T0 + 100, ['S0']],
      ['advance', { clock: T0, speed: 10 }, 3000, T0 + 30_000, ['S0', 'S1']],
      ['advance', { clock: T0, speed: 60 }, 1500, T0 + 90_000, ['S0', 'S1', 'S2']],
      ['advance', { clock: T0 - 5000, speed: 'max' }, 100, T0 + 601_000, ['S0', 'S1', 'S2', 'S3', 'S4']],
      ['jump', { clock: T0 + 1000 }, 600_000, T0 + 601_000, ['S0', 'S1', 'S2', 'S3', 'S4']],
      ['jump', { clock: T0 }, 60_000, T0 + 60_000, ['S0', 'S1']],
      ['step', { clock: T0 - 9000 }, 0, T0, ['S0']],
    ];
    for (const [fn, run, ms, clock, due] of cases) {
      const got = await page.evaluate(async ([f, r, q, m]) => {
        const mod = await import('./js/journal/replay.js');
        const out = f === 'advance' ? mod.advanceReplay({ ...r, queue: q }, m) : f === 'jump' ? mod.jumpReplay({ ...r, queue: q }, m) : mod.stepReplay({ ...r, queue: q });
        return { clock: out.clock, due: out.due.map((a) => a.symbol), rest: out.rest.length };
      }, [fn, run, queue, ms]);
      assert.deepEqual(got, { clock, due, rest: queue.length - due.length }, `${fn} ${JSON.stringify(run)} ${ms}`);
    }
    assert.equal(await page.evaluate(async (t) => (await import('./js/journal/replay.js')).replayBanner(t, 10, false), T0 + 65_000),
      'REPLAY 14:31:05 · 10×');
    assert.equal(await page.evaluate(async (t) => (await import('./js/journal/replay.js')).replayBanner(t, 'max', true), T0),
      'REPLAY 14:30:00 · MAX · PAUSED');
    await page.context().close();
  });

  test('start, pause, step, jump and max play the journal into the replay table only, through the filters', async () => {
    const live = [makeAlert({ symbol: 'LIVE', tier: 'A', tier_display: 'A' })];
    const page = await shared.open({
      replies: baseReplies({ get_alerts: { result: live }, read_journal: { hold: true } }),
    });
    await page.click('#view-replay-btn');
    assert.equal(await page.isVisible('#replay-panel'), true);
    assert.equal(await page.isVisible('#replay-banner'), false);
    // Half an hour before the first alert: the quiet stretch is skipped.
    await page.fill('#replay-start', '2026-12-15T14:00:00');
    await page.selectOption('#replay-speed', '1');
    await page.click('#replay-start-btn');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'read_journal'));
    const rows = [
      makeAlert({ symbol: 'R0', tier: 'A', tier_display: 'A', timestamp: at(0) }),
      makeAlert({ symbol: 'R1', tier: 'A', tier_display: 'A', timestamp: at(30) }),
      makeAlert({ symbol: 'HIDDEN', timestamp: at(40), tier_display: 'C' }),
      makeAlert({ symbol: 'R2', tier: 'A', tier_display: 'A', timestamp: at(500) }),
      makeAlert({ symbol: 'R3', tier: 'A', tier_display: 'A', timestamp: at(3600) }),
    ];
    await page.click('label[for="filter-tier-c"]');
    await release(page, 'read_journal', { result: { rows: rows.slice(0, 4), next: 77 } });
    await page.waitForFunction(() => document.querySelectorAll('#replay-tbody tr.alert-row-1').length === 1);
    assert.deepEqual(await replayed(page), ['R0']);
    assert.equal(await page.locator('#replay-tbody tr.new-row').count() > 0, true);
    // The queue ran low: the next page is asked for after the last one.
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'read_journal').length === 2);
    await release(page, 'read_journal', { result: { rows: rows.slice(4), next: null } });

    await page.click('#replay-pause-btn');
    assert.match(await banner(page), /^REPLAY 14:30:0\d · 1× · PAUSED$/);
    await page.click('#replay-step-btn');
    assert.deepEqual(await replayed(page), ['R1', 'R0']);
    assert.equal(await banner(page), 'REPLAY 14:30:30 · 1× · PAUSED');
    await page.click('#replay-jump-btn');
    assert.deepEqual(await replayed(page), ['R2', 'R1', 'R0']); // HIDDEN is tier C, filtered out
    assert.equal(await banner(page), 'REPLAY 14:40:30 · 1× · PAUSED');
    await page.selectOption('#replay-speed', 'max');
    await page.click('#replay-pause-btn');
    await page.waitForFunction(() => document.querySelector('#replay-status').textContent === 'End of the journal');
    assert.deepEqual(await replayed(page), ['R3', 'R2', 'R1', 'R0']);
    assert.equal(await banner(page), 'REPLAY 15:30:00 · MAX · PAUSED');

    assert.deepEqual(await invokesOf(page, 'read_journal'), [
      { limit: 500, from: '2026-12-15T14:00:00.000Z' },
      { limit: 500, after: 77 },
    ]);
    // Nothing of the replay reached the live side.
    await page.click('#view-live-btn');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => r.dataset.symbol)), ['LIVE']);
    assert.equal(await page.textContent('#stat-total-count'), '1');
    // ... and the replay asked the core for nothing but the journal's pages (the rest is the
    // page's start-up and the filter click's save, in the settings and with the window's layout).
    const commands = await page.evaluate(() => [...new Set(window.__calls.filter((c) => c.kind === 'invoke').map((c) => c.cmd))]);
    const startup = ['get_version', 'get_alerts', 'get_connection_status', 'get_pattern_connection_status',
      'get_news_connection_status', 'get_settings', 'get_window', 'fetch_recent_alerts', 'fetch_recent_news', 'get_feed_health',
      'fetch_pattern_watchlist', 'save_window_page'];
    assert.deepEqual(commands.filter((c) => !startup.includes(c)).sort(), ['read_journal', 'update_settings']);
    await page.context().close();
  });

  test('grouping and filters act on what was played, also while paused', async () => {
    const page = await shared.open({ replies: baseReplies({ read_journal: { hold: true } }) });
    await page.click('#view-replay-btn');
    await page.fill('#replay-start', '2026-12-15T14:30:00');
    await page.selectOption('#replay-speed', 'max');
    await page.click('#replay-start-btn');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'read_journal'));
    const hod = { alert_type: 'hod_break', tier: 'A', tier_display: 'A' };
    await release(page, 'read_journal', { result: { rows: [
      makeAlert({ symbol: 'AAA', ...hod, timestamp: at(0) }),
      makeAlert({ symbol: 'BBB', ...hod, timestamp: at(1) }),
      makeAlert({ symbol: 'AAA', ...hod, timestamp: at(2), price: 9.5 }),
      makeAlert({ symbol: 'CCC', alert_type: 'hod_break', tier: 'C', tier_display: 'C', timestamp: at(3) }),
    ], next: null } });
    await page.waitForFunction(() => document.querySelector('#replay-status').textContent === 'End of the journal');
    assert.deepEqual(await replayed(page), ['CCC', 'AAA', 'BBB', 'AAA']);

    await page.click('#group-alerts');
    assert.deepEqual(await replayed(page), ['CCC', 'AAA', 'BBB']);
    assert.equal(await page.textContent('#replay-tbody tr[data-symbol="AAA"] .group-count'), '2');
    await page.click('#replay-tbody .group-expand-icon');
    assert.equal(await page.locator('#replay-tbody tr.group-child').count(), 1);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#alert-tbody tr.group-child').length), 0, 'the live table keeps its own');
    // a filter turned off while paused hides the played rows it no longer passes
    await page.click('label[for="filter-tier-c"]');
    assert.deepEqual(await replayed(page), ['AAA', 'AAA', 'BBB'], 'the open group keeps its member below it');
    await page.keyboard.press('g');
    assert.deepEqual(await replayed(page), ['AAA', 'BBB', 'AAA']);
    await page.context().close();
  });
});
