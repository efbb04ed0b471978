// The page's controls in headless Chromium: filters, float banner, time range, grouping,
// sorting, tones, sidebar selection and muting, and the context menu.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  afterFrame as nextFrame, baseReplies, closePage as close, drawnSymbols, fireEvent as fire, makeAlert, SETTINGS, sharedBrowser,
} from '../harness.mjs';

const { open } = sharedBrowser();

const text = (page, sel) => page.locator(sel).first().textContent();
const shown = drawnSymbols;
const savedSettings = (page) =>
  page.evaluate(() => window.__calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args.settings));

function withAlerts(alerts, over = {}) {
  return { replies: baseReplies({ get_alerts: { result: alerts }, ...over }) };
}

describe('filters', () => {
  test('Clear then All: unknown kinds stay, every flag is saved, and a failed save keeps the old settings', async () => {
    const alerts = [
      makeAlert({ symbol: 'HODR', alert_type: 'hod_reversal', alert_type_code: 'R' }),
      makeAlert({ symbol: 'ODD', alert_type: 'halt', tier_display: 'S' }),
      makeAlert({ symbol: 'TIERA', tier_display: 'A' }),
    ];
    const page = await open(withAlerts(alerts));
    await page.click('#filters-clear-btn');
    assert.deepEqual(await shown(page), ['ODD']);
    assert.equal(await page.isChecked('#filter-hod-rev'), false);
    let saved = (await savedSettings(page)).at(-1);
    assert.equal(saved.show_hod_reversal, false);
    assert.equal(saved.show_tier_a, false);
    assert.equal(saved.api_key, SETTINGS.api_key, 'the whole record is sent back');

    await page.click('#filters-all-btn');
    assert.deepEqual(await shown(page), ['TIERA', 'ODD', 'HODR']);
    saved = (await savedSettings(page)).at(-1);
    for (const [k, v] of Object.entries(saved)) if (k.startsWith('show_')) assert.equal(v, true, k);
    assert.equal(saved.max_float_filter, 0);

    // a failed save: the filter still applies, and the next save sends it
    await page.evaluate(() => {
      window.__replies.update_settings = { error: 'read-only' };
    });
    await page.click('label[for="filter-tier-a"]');
    assert.deepEqual(await shown(page), ['ODD', 'HODR']);
    await page.evaluate(() => {
      window.__replies.update_settings = { result: null };
    });
    await page.click('label[for="filter-om"]');
    saved = (await savedSettings(page)).at(-1);
    assert.equal(saved.show_tier_a, false);
    assert.equal(saved.show_open_momentum, false);
    await close(page);
  });

  test('settings load the filters; float radios, banner text, dismissal and clear', async () => {
    const alerts = [
      makeAlert({ symbol: 'BIG', float_shares: 10_000_001 }),
      makeAlert({ symbol: 'EDGE', float_shares: 10_000_000 }),
      makeAlert({ symbol: 'NOFL', float_shares: null }),
    ];
    const page = await open(withAlerts(alerts, {
      get_settings: { result: { ...SETTINGS, max_float_filter: 10_000_000, show_squeeze: false } },
    }));
    assert.equal(await page.isChecked('#filter-float-10m'), true);
    assert.equal(await page.isChecked('#filter-squeeze'), false);
    assert.deepEqual(await shown(page), ['NOFL', 'EDGE']);
    assert.equal(await text(page, '#filter-banner-text'), 'Float ≤10M — 1 alert hidden');

    await page.click('#filter-banner-dismiss');
    await page.click('#filter-float-10m + label');
    assert.equal(await page.isVisible('#active-filter-banner'), false, 'still dismissed while the limit stays');
    await page.click('#filter-float-50m + label');
    assert.equal(await text(page, '#filter-banner-text'), 'Float ≤50M — 0 alerts hidden');
    assert.equal((await savedSettings(page)).at(-1).max_float_filter, 50_000_000);

    await page.click('#filter-banner-clear');
    assert.equal(await page.isVisible('#active-filter-banner'), false);
    assert.equal(await page.isChecked('#filter-float-off'), true);
    assert.deepEqual(await shown(page), ['NOFL', 'EDGE', 'BIG']);
    await close(page);
  });

  test('time range hides alerts older than the window; unreadable times stay', async () => {
    const now = Date.now();
    const alerts = [
      makeAlert({ symbol: 'NEW', timestamp: new Date(now - 60_000).toISOString() }),
      makeAlert({ symbol: 'OLD', timestamp: new Date(now - 5.5 * 60_000).toISOString() }),
      makeAlert({ symbol: 'BAD', timestamp: 'not a time' }),
    ];
    const page = await open(withAlerts(alerts));
    await page.click('.time-btn[data-range="5"]');
    assert.deepEqual(await shown(page), ['NEW', 'BAD']);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('.time-btn.active')].map((b) => b.textContent)),
      ['5m'],
    );
    await page.click('.time-btn[data-range="0"]');
    assert.deepEqual(await shown(page), ['NEW', 'OLD', 'BAD']);
    await close(page);
  });
});

describe('grouping and sorting', () => {
  test('groups count their members, expand on click, and new alerts redraw the grouped table', async () => {
    const alerts = [
      makeAlert({ symbol: 'ABC' }), makeAlert({ symbol: 'ABC', alert_type: 'volume_acceleration', alert_type_code: 'V' }),
      makeAlert({ symbol: 'ABC' }), makeAlert({ symbol: 'ABC' }),
    ];
    const page = await open(withAlerts(alerts));
    await page.check('#group-alerts');
    const groups = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#alert-tbody tr.alert-row-1:not(.group-child)')].map((r) => ({
          grouped: r.classList.contains('grouped'),
          count: r.querySelector('.group-count')?.textContent ?? null,
          icon: r.querySelector('.group-expand-icon')?.textContent ?? null,
          type: r.querySelector('.type-badge').textContent,
        })),
      );
    assert.deepEqual(await groups(), [
      { grouped: true, count: '3', icon: '▸', type: 'HOD Break' },
      { grouped: false, count: null, icon: null, type: 'Vol Accel' },
    ]);
    await page.click('.group-expand-icon');
    assert.equal((await groups())[0].icon, '▾');
    assert.equal(await page.locator('tr.group-child[data-group-key="ABC:hod_break"]').count(), 2);
    assert.equal(await page.isVisible('#dossier-panel'), false, 'the expand click opens nothing else');

    await fire(page, 'new-alert', makeAlert({ symbol: 'ABC' }));
    assert.equal(await page.locator('#alert-tbody .new-row').count(), 0, 'not inserted on its own');
    await page.waitForFunction(() => document.querySelector('.group-count').textContent === '4');
    assert.equal(await page.locator('#alert-tbody .new-row').count(), 0, 'grouped rows never flash');
    await close(page);
  });

  test('header clicks sort both ways, equal values keep their order, new alerts still go on top', async () => {
    const alerts = [
      makeAlert({ symbol: 'P5A', price: 5, tier_display: 'B' }),
      makeAlert({ symbol: 'P3', price: 3, tier_display: 'A' }),
      makeAlert({ symbol: 'P5B', price: 5, tier_display: 'C' }),
      makeAlert({ symbol: 'P9', price: 9, tier_display: 'A' }),
    ];
    // get_alerts answers newest first
    const page = await open(withAlerts([...alerts].reverse()));
    const header = (key) => page.click(`th[data-sort="${key}"]`);
    await header('price');
    assert.deepEqual(await shown(page), ['P9', 'P5B', 'P5A', 'P3']);
    assert.equal(await page.getAttribute('th[data-sort="price"]', 'class'), 'sortable sorted desc');
    assert.equal(await text(page, 'th[data-sort="price"] .sort-icon'), '▼');
    await header('price');
    assert.deepEqual(await shown(page), ['P3', 'P5B', 'P5A', 'P9']);
    assert.equal(await text(page, 'th[data-sort="price"] .sort-icon'), '▲');
    assert.equal(await page.getAttribute('th[data-sort="time"]', 'class'), 'sortable');

    await fire(page, 'new-alert', makeAlert({ symbol: 'P1', price: 1 }));
    await fire(page, 'new-alert', makeAlert({ symbol: 'P99', price: 99 }));
    assert.deepEqual((await shown(page)).slice(0, 2), ['P99', 'P1']);

    await header('tier');
    assert.deepEqual(await shown(page), ['P99', 'P1', 'P5B', 'P5A', 'P9', 'P3']);
    await header('time');
    await header('time');
    assert.deepEqual(await shown(page), ['P5A', 'P3', 'P5B', 'P9', 'P1', 'P99']);
    await close(page);
  });
});

describe('tones', () => {
  // Records oscillator and gain calls in place of the audio device.
  function stubAudio() {
    window.__audio = [];
    class Param {
      constructor(name) {
        this.name = name;
      }
      setValueAtTime(v, t) {
        window.__audio.push(['set', this.name, v, t]);
      }
      exponentialRampToValueAtTime(v, t) {
        window.__audio.push(['ramp', this.name, v, t]);
      }
    }
    window.__contexts = 0;
    window.AudioContext = class {
      constructor() {
        window.__contexts += 1;
        this.state = 'running';
        this.destination = {};
      }
      get currentTime() {
        return performance.now() / 1000;
      }
      createOscillator() {
        const osc = {
          type: '', frequency: { value: 0 }, connect() {},
          start: (t) => window.__audio.push(['start', osc.type, osc.frequency.value, t, performance.now()]),
          stop: (t) => window.__audio.push(['stop', t]),
        };
        return osc;
      }
      createGain() {
        return { gain: new Param('gain'), connect() {} };
      }
      resume() {
        return Promise.resolve();
      }
    };
  }

  test('"alert" plays two 0.2 s sawtooth tones 250 ms apart on one shared context', async () => {
    const page = await open({
      replies: baseReplies({ get_settings: { result: { ...SETTINGS, alert_sound: 'alert', sound_volume: 55 } } }),
      beforeLoad: (p) => p.addInitScript(stubAudio),
    });
    await fire(page, 'audio-alert', null);
    await page.waitForFunction(() => window.__audio.filter((c) => c[0] === 'start').length === 2);
    const log = await page.evaluate(() => window.__audio);
    const starts = log.filter((c) => c[0] === 'start');
    assert.deepEqual(starts.map((s) => [s[1], s[2]]), [['sawtooth', 440], ['sawtooth', 440]]);
    const gap = starts[1][4] - starts[0][4];
    assert.ok(gap >= 245 && gap < 1000, `second tone ${gap} ms after the first`);
    const [firstSet, hold, ramp] = log.filter((c) => c[1] === 'gain').slice(0, 3);
    assert.equal(firstSet[2], 0.55);
    assert.equal(hold[2], 0.55, 'without decay the gain holds until 20 ms before the end');
    assert.ok(Math.abs(ramp[3] - firstSet[3] - 0.2) < 1e-9 && ramp[2] === 0.001);
    assert.ok(Math.abs(hold[3] - firstSet[3] - 0.18) < 1e-9);
    assert.equal(await page.evaluate(() => window.__contexts), 1);
    await close(page);
  });

  test('a resync plays one tone when tier-A tones were folded into it, and none otherwise', async () => {
    const page = await open({ beforeLoad: (p) => p.addInitScript(stubAudio) });
    const tones = () => page.evaluate(() => window.__audio.filter((c) => c[0] === 'start').length);
    for (const [payload, want] of [[null, 0], [{ audio: false }, 0], [{}, 0], [{ audio: 'yes' }, 0], [{ audio: true }, 1]]) {
      await fire(page, 'alerts-resync', payload);
      assert.equal(await tones(), want, JSON.stringify(payload));
    }
    await fire(page, 'alerts-resync', { audio: true });
    assert.equal(await tones(), 2, 'one tone per resync');
    await close(page);
  });

  test('unknown sound plays beep; sounds off play nothing', async () => {
    const page = await open({
      replies: baseReplies({ get_settings: { result: { ...SETTINGS, alert_sound: 'klaxon' } } }),
      beforeLoad: (p) => p.addInitScript(stubAudio),
    });
    await fire(page, 'audio-alert', null);
    const start = await page.evaluate(() => window.__audio.find((c) => c[0] === 'start'));
    assert.deepEqual([start[1], start[2]], ['sine', 880]);
    await close(page);

    const quiet = await open({
      replies: baseReplies({ get_settings: { result: { ...SETTINGS, audio_alerts: false } } }),
      beforeLoad: (p) => p.addInitScript(stubAudio),
    });
    await fire(quiet, 'audio-alert', null);
    await fire(quiet, 'alerts-resync', { audio: true });
    assert.deepEqual(await quiet.evaluate(() => window.__audio), []);
    await close(quiet);
  });
});

describe('sidebar', () => {
  const four = ['AAA', 'BBB', 'CCC', 'DDD'].map((symbol) => makeAlert({ symbol }));
  const selected = (page) =>
    page.evaluate(() => [...document.querySelectorAll('.symbol-item.selected')].map((i) => i.dataset.symbol));
  const clickSymbol = async (page, symbol, modifiers = []) => {
    await page.click(`.symbol-item[data-symbol="${symbol}"]`, { modifiers });
    await nextFrame(page);
  };

  test('plain, Shift and Ctrl selection, a range counted over the full list while searching', async () => {
    const page = await open(withAlerts([...four, makeAlert({ symbol: 'AAA' })]));
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('.symbol-item')].map((i) => i.textContent)),
      ['AAA2', 'BBB1', 'CCC1', 'DDD1'],
    );
    await clickSymbol(page, 'DDD', ['Shift']); // no anchor yet: a plain click
    assert.deepEqual(await selected(page), ['DDD']);
    await clickSymbol(page, 'BBB');
    await clickSymbol(page, 'DDD', ['Shift']);
    assert.deepEqual(await selected(page), ['BBB', 'CCC', 'DDD']);
    assert.deepEqual((await shown(page)).sort(), ['BBB', 'CCC', 'DDD']);
    await clickSymbol(page, 'AAA', ['Control']);
    assert.deepEqual(await selected(page), ['AAA', 'BBB', 'CCC', 'DDD']);

    await clickSymbol(page, 'CCC');
    assert.deepEqual(await selected(page), ['CCC']);
    await clickSymbol(page, 'CCC');
    assert.deepEqual(await selected(page), []);
    assert.equal((await shown(page)).length, 5);

    await clickSymbol(page, 'AAA');
    await page.fill('#symbol-search-input', 'dd');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.symbol-item')].map((i) => i.dataset.symbol)), ['DDD']);
    await clickSymbol(page, 'DDD', ['Shift']);
    await page.fill('#symbol-search-input', '');
    assert.deepEqual(await selected(page), ['AAA', 'BBB', 'CCC', 'DDD']);
    assert.ok(
      (await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'fetch_news_for_symbols').at(-1).args)).symbols.length === 4,
    );
    await page.click('#clear-symbols-btn');
    await nextFrame(page);
    assert.deepEqual(await selected(page), []);
    await close(page);
  });

  test('muting hides alerts but keeps them listed and counted; unmute all', async () => {
    const page = await open(withAlerts(four));
    for (const s of ['AAA', 'CCC']) {
      await page.click(`.symbol-item[data-symbol="${s}"]`, { button: 'right' });
      assert.equal(await text(page, '#ctx-mute'), 'Mute Symbol');
      await page.click('#ctx-mute');
    }
    assert.equal(await text(page, '#unmute-all-btn'), 'Unmute (2)');
    assert.deepEqual((await shown(page)).sort(), ['BBB', 'DDD']);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('.symbol-item.muted')].map((i) => i.textContent)),
      ['AAA1', 'CCC1'],
    );
    assert.equal(await text(page, '#stat-total-count'), '4');
    await page.click('.symbol-item[data-symbol="AAA"]', { button: 'right' });
    assert.equal(await text(page, '#ctx-mute'), 'Unmute Symbol');
    await page.mouse.click(5, 790);
    assert.equal(await page.isVisible('#context-menu'), false, 'a click outside closes the menu');
    await page.click('#unmute-all-btn');
    assert.equal(await page.isVisible('#unmute-all-btn'), false);
    assert.equal((await shown(page)).length, 4);
    await close(page);
  });
});

describe('context menu', () => {
  test('items, watchlist choice, timed texts and the actions it calls', async () => {
    const page = await open(withAlerts([makeAlert({ symbol: 'ABC', price: 2.5 })], {
      add_to_pattern_watchlist: { hold: true },
      remove_from_pattern_watchlist: { error: 'not on list' },
      open_tradingview: { result: null },
    }));
    const visibleItems = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#context-menu .ctx-item')].filter((i) => i.offsetParent !== null).map((i) => i.textContent),
      );
    await page.click('#alert-tbody tr.alert-row-1', { button: 'right', position: { x: 30, y: 5 } });
    assert.deepEqual(await visibleItems(), [
      'Symbol Details', 'Mute Symbol', 'Mute for 15 min', 'Mute for 1 hour', 'Open TradingView', 'Copy Symbol',
      'Add to Pattern Watchlist',
    ]);
    await page.click('#ctx-add-pattern');
    assert.equal(await page.isVisible('#context-menu'), true, 'open until the command returns');
    await page.evaluate(() => window.__release('add_to_pattern_watchlist', { result: 'ABC added' }));
    await page.waitForFunction(() => document.getElementById('ctx-add-pattern').textContent === 'Added!');
    assert.equal(await page.isVisible('#context-menu'), false);
    await page.waitForFunction(() => document.getElementById('ctx-add-pattern').textContent === 'Add to Pattern Watchlist');

    // once added, the symbol counts as watched (and so does one with pattern alerts)
    await fire(page, 'new-pattern', { symbol: 'ABC', direction: 'long', tier: 'a', pattern_type: 'bull_flag' });
    await page.click('.symbol-item[data-symbol="ABC"]', { button: 'right' });
    assert.deepEqual((await visibleItems()).at(-1), 'Remove from Pattern Watchlist');
    await page.click('#ctx-remove-pattern');
    await page.waitForFunction(() => document.getElementById('ctx-remove-pattern').textContent === 'Failed!');

    await page.click('#alert-tbody tr.alert-row-1', { button: 'right', position: { x: 30, y: 5 } });
    await page.click('#ctx-tradingview');
    await page.click('#alert-tbody tr.alert-row-1', { button: 'right', position: { x: 30, y: 5 } });
    await page.click('#ctx-symbol-details');
    assert.equal(await text(page, '#dossier-symbol-title'), 'ABC');
    const cmds = await page.evaluate(() => window.__calls.filter((c) => c.kind === 'invoke').map((c) => [c.cmd, c.args]));
    assert.deepEqual(cmds.filter(([c]) => /^(add_to|remove_from)_pattern_watchlist|tradingview/.test(c)), [
      ['add_to_pattern_watchlist', { symbol: 'ABC' }],
      ['remove_from_pattern_watchlist', { symbol: 'ABC' }],
      ['open_tradingview', { symbol: 'ABC' }],
    ]);
    await page.keyboard.press('Escape');
    // the panel slides out before it is hidden
    await page.waitForSelector('#dossier-panel', { state: 'hidden', timeout: 2000 });
    await close(page);
  });
});
