// Feed health strip, arrival marks and timed mutes: the pure parts in node, the page in headless
// Chromium on a fake clock.

process.env.TZ = 'UTC';

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseReplies, makeAlert, sharedBrowser } from '../harness.mjs';
import { arrivalMark } from '../../../ui/js/table/arrival_marks.js';
import { feedView } from '../../../ui/js/window/feed_health.js';

const shared = sharedBrowser();

const T0 = Date.parse('2026-12-15T14:30:00.000Z');
const iso = (ms) => new Date(ms).toISOString();

describe('arrival marks', () => {
  test('late beyond 2 s, recovered whatever the delay, nothing without an arrival time', () => {
    const cases = [
      { name: 'in time', over: { received_at: iso(T0 + 1900) }, want: null },
      { name: 'exactly 2 s is not late', over: { received_at: iso(T0 + 2000) }, want: null },
      { name: 'late', over: { received_at: iso(T0 + 3400) }, want: ['late', '+3.4s'] },
      { name: 'arrived before it was raised', over: { received_at: iso(T0 - 5000) }, want: null },
      { name: 'no arrival time (history, older cache)', over: {}, want: null },
      { name: 'unreadable arrival time', over: { received_at: 'soon' }, want: null },
      {
        name: 'recovered and late: only the recovered mark',
        over: { received_at: iso(T0 + 95_000), recovered: true },
        want: ['recovered', 'recovered'],
      },
    ];
    for (const c of cases) {
      const mark = arrivalMark({ timestamp: iso(T0), ...c.over });
      assert.deepEqual(mark && [mark.kind, mark.text], c.want, c.name);
    }
    const late = arrivalMark({ timestamp: iso(T0), received_at: iso(T0 + 3400) });
    assert.match(late.title, /Alert time 14:30:00\.000\nArrived 14:30:03\.400/);
    assert.match(arrivalMark({ timestamp: iso(T0), received_at: iso(T0 + 95_000), recovered: true }).title,
      /Recovered after a reconnect[\s\S]*Arrived 14:31:35\.000/);
  });

  test('the marks sit in the time cell of the row', async () => {
    const page = await shared.open({
      replies: baseReplies({
        get_alerts: {
          result: [
            makeAlert({ symbol: 'LATE', timestamp: iso(T0), received_at: iso(T0 + 3400) }),
            makeAlert({ symbol: 'BACK', timestamp: iso(T0), received_at: iso(T0 + 60_000), recovered: true }),
            makeAlert({ symbol: 'FINE', timestamp: iso(T0), received_at: iso(T0 + 300) }),
          ],
        },
      }),
    });
    const marks = await page.evaluate(() =>
      [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => [
        r.dataset.symbol,
        r.querySelector('td.time .arrival-mark')?.textContent ?? null,
      ]),
    );
    assert.deepEqual(
      marks.sort(),
      [['BACK', 'recovered'], ['FINE', null], ['LATE', '+3.4s']],
    );
    // The mark comes with the live path too.
    await page.evaluate((a) => window.__fire('new-alert', a), makeAlert({
      symbol: 'NEW', timestamp: iso(T0), received_at: iso(T0 + 2500),
    }));
    await page.waitForSelector('#alert-tbody tr[data-symbol="NEW"] td.time .late-mark');
    assert.equal(await page.textContent('#alert-tbody tr[data-symbol="NEW"] td.time .late-mark'), '+2.5s');
    await page.context().close();
  });
});

describe('feed health strip', () => {
  test('the view of one feed (a table of cases)', () => {
    const now = T0;
    const cases = [
      { info: { state: 'connected', last_message_ms: now - 29_999 }, cls: '', text: '29s' },
      { info: { state: 'connected', last_message_ms: now - 30_000 }, cls: 'quiet', text: '30s' },
      { info: { state: 'connected', last_message_ms: now - 60_000 }, cls: 'stale', text: '1m00s' },
      { info: { state: 'connected', last_message_ms: null }, since: now - 45_000, cls: 'quiet', text: '45s' },
      { info: { state: 'connecting', last_message_ms: now - 600_000 }, cls: '', text: 'connecting' },
      { info: { state: 'down', last_message_ms: now - 600_000 }, cls: '', text: 'down' },
      { info: undefined, cls: '', text: 'down' },
    ];
    for (const c of cases) {
      const v = feedView('Alerts', c.info, now, c.since ?? null);
      assert.deepEqual([v.cls, v.text], [c.cls, c.text], JSON.stringify(c));
    }
    const alerts = feedView('Alerts', { state: 'connected', last_message_ms: now - 61_000, median_delay_ms: 412, skew_ms: 1500 }, now);
    assert.equal(alerts.delay, '0.4s');
    const early = feedView('Alerts', { state: 'connected', last_message_ms: now, median_delay_ms: -30, skew_ms: 0 }, now);
    assert.equal(early.delay, '0.0s');
    assert.match(alerts.title, /Last message 1m01s ago/);
    assert.match(alerts.title, /Median arrival delay \(last minute\): 0\.4s/);
    assert.match(alerts.title, /1\.5s ahead of the service's/);
  });

  test('classes follow the page clock; a message clears them', async () => {
    const health = (lastAlerts) => ({
      alerts: { state: 'connected', last_message_ms: lastAlerts, median_delay_ms: 420, skew_ms: 0 },
      patterns: { state: 'connecting', last_message_ms: null },
      news: { state: 'down', last_message_ms: T0 - 5000 },
    });
    const page = await shared.open({
      replies: baseReplies({ get_feed_health: { result: health(T0 - 2000) } }),
      beforeLoad: (p) => p.clock.install({ time: T0 }),
    });
    await page.clock.pauseAt(T0 + 10_000); // from here on only the test moves the clock
    await page.clock.runFor(1000);
    const entry = (feed) =>
      page.evaluate((f) => {
        const e = document.querySelector(`#feed-health [data-feed="${f}"]`);
        return { state: e.dataset.state, cls: [...e.classList].filter((c) => c !== 'feed-entry').join(' '),
          age: e.querySelector('.feed-age').textContent, delay: e.querySelector('.feed-delay')?.textContent ?? null,
          title: e.title };
      }, feed);
    let alerts = await entry('alerts');
    assert.equal(alerts.state, 'connected');
    assert.equal(alerts.cls, '');
    assert.equal(alerts.delay, 'Δ0.4s');
    assert.deepEqual([(await entry('patterns')).state, (await entry('patterns')).age], ['connecting', 'connecting']);
    assert.deepEqual([(await entry('news')).state, (await entry('news')).age], ['down', 'down']);

    await page.clock.runFor(18_000); // the strip looks once a second: 30 to 31 s of silence
    alerts = await entry('alerts');
    assert.equal(alerts.cls, 'quiet');
    assert.match(alerts.title, /Silent for 3[01]s/);
    assert.match(alerts.age, /^3[01]s$/);

    await page.clock.runFor(30_000);
    assert.equal((await entry('alerts')).cls, 'stale');

    // A ping arrives: fresh again at the next look.
    const now = await page.evaluate(() => Date.now());
    await page.evaluate((h) => { window.__replies.get_feed_health = { result: h }; }, health(now));
    await page.clock.runFor(1000);
    alerts = await entry('alerts');
    assert.equal(alerts.cls, '');
    assert.match(alerts.age, /^[01]s$/);
    await page.context().close();
  });
});

describe('timed mute', () => {
  const alerts = () => [makeAlert({ symbol: 'AAA' }), makeAlert({ symbol: 'BBB' })];
  const shown = (page) =>
    page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((r) => r.dataset.symbol));
  const timer = (page, symbol) =>
    page.evaluate((s) => document.querySelector(`#symbol-list [data-symbol="${s}"] .mute-timer`)?.textContent ?? null, symbol);
  const muted = (page, symbol) =>
    page.evaluate((s) => document.querySelector(`#symbol-list [data-symbol="${s}"]`).classList.contains('muted'), symbol);

  async function muteFromRow(page, symbol, item) {
    await page.click(`#alert-tbody tr.alert-row-1[data-symbol="${symbol}"]`, { button: 'right' });
    await page.click(item);
  }

  test('mutes for 15 minutes, counts down in the sidebar, survives a reload and unmutes itself', async () => {
    const page = await shared.open({
      replies: baseReplies({ get_alerts: { result: alerts() } }),
      beforeLoad: (p) => p.clock.install({ time: T0 }),
    });
    await page.clock.pauseAt(T0 + 10_000);
    await muteFromRow(page, 'AAA', '#ctx-mute-15m');
    assert.deepEqual(await shown(page), ['BBB']);
    assert.equal(await muted(page, 'AAA'), true);
    assert.equal(await timer(page, 'AAA'), '15:00');
    assert.equal(await page.textContent('#unmute-all-btn'), 'Unmute (1)');

    await page.clock.runFor(61_000);
    // The sidebar looks once a second, so the count may be a second behind.
    assert.match(await timer(page, 'AAA'), /^(13:59|14:00)$/);

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.deepEqual(await shown(page), ['BBB'], 'still muted after a reload');
    assert.match(await timer(page, 'AAA'), /^1[34]:\d\d$/, 'the page clock runs on through the reload');

    await page.clock.runFor(14 * 60_000);
    assert.deepEqual((await shown(page)).sort(), ['AAA', 'BBB']);
    assert.equal(await muted(page, 'AAA'), false);
    assert.equal(await timer(page, 'AAA'), null);
    assert.equal(await page.isHidden('#unmute-all-btn'), true);

    // Gone for good: a reload does not bring it back.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.deepEqual((await shown(page)).sort(), ['AAA', 'BBB']);
    await page.context().close();
  });

  test('an hour shows hours; unmuting by hand drops the timer, also after a reload', async () => {
    const page = await shared.open({
      replies: baseReplies({ get_alerts: { result: alerts() } }),
      beforeLoad: (p) => p.clock.install({ time: T0 }),
    });
    await page.clock.pauseAt(T0 + 10_000);
    await muteFromRow(page, 'BBB', '#ctx-mute-1h');
    assert.equal(await timer(page, 'BBB'), '1:00:00');
    await muteFromRow(page, 'AAA', '#ctx-mute-15m');
    assert.deepEqual(await shown(page), []);

    // Unmute BBB from the sidebar's menu, AAA with "Unmute all".
    await page.click('#symbol-list [data-symbol="BBB"]', { button: 'right' });
    assert.equal(await page.textContent('#ctx-mute'), 'Unmute Symbol');
    await page.click('#ctx-mute');
    await page.clock.runFor(1000);
    assert.equal(await timer(page, 'BBB'), null);
    assert.match(await timer(page, 'AAA'), /^(14:59|15:00)$/);
    await page.click('#unmute-all-btn');
    await page.clock.runFor(1000);
    assert.equal(await timer(page, 'AAA'), null);

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.deepEqual((await shown(page)).sort(), ['AAA', 'BBB']);
    await page.clock.runFor(3_600_000);
    assert.deepEqual((await shown(page)).sort(), ['AAA', 'BBB']);
    await page.context().close();
  });
});
