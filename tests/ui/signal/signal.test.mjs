// What a trader hears and sees of busy names: keyword matching and the tone table (pure, in
// node), and in the page: the cooldown's silence and "×N", watchlist marks, spoken alerts,
// news keywords and the dialog's Signals section.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { afterFrame, baseReplies, fireEvent as fire, makeAlert, SETTINGS, sharedBrowser } from '../harness.mjs';
import { keywordMatcher, parseWords } from '../../../ui/js/panes/news_keywords.js';
import { storedCells, toneToPlay } from '../../../ui/js/signal/tone_table.js';
import { batchTone } from '../../../ui/js/signal/signal.js';

const shared = sharedBrowser();
const invokes = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

// Records every tone started: [wave, frequency].
function stubAudio() {
  window.__tones = [];
  const param = () => ({ value: 0, setValueAtTime() {}, exponentialRampToValueAtTime() {} });
  window.AudioContext = class {
    constructor() {
      this.state = 'running';
      this.destination = {};
    }
    get currentTime() {
      return performance.now() / 1000;
    }
    createOscillator() {
      const osc = { type: '', frequency: param(), connect() {}, stop() {},
        start: () => window.__tones.push([osc.type, osc.frequency.value]) };
      return osc;
    }
    createGain() {
      return { gain: param(), connect() {} };
    }
    resume() {
      return Promise.resolve();
    }
  };
}

const open = (settings = {}, over = {}) =>
  shared.open({
    replies: baseReplies({ get_settings: { result: { ...SETTINGS, ...settings } }, ...over }),
    beforeLoad: (p) => p.addInitScript(stubAudio),
  });

describe('news keywords', () => {
  test('whole words, any case, phrases, and an exclude match wins', () => {
    const cases = [
      // [headline, include, exclude, expected]
      ['FDA approves new drug', ['fda'], [], 'include'],
      ["Company wins FDA's nod", ['FDA'], [], 'include'],
      ['(FDA) decision due', ['fda'], [], 'include'],
      ['FDAX index falls', ['FDA'], [], null],
      ['Readiness of the plant', ['dine'], [], null],
      ['Merger   deal signed', ['merger deal'], [], 'include'],
      ['Merger talks, no deal', ['merger deal'], [], null],
      ['FDA approval, public offering priced', ['fda'], ['offering'], 'exclude'],
      ['Offerings close', [], ['offering'], null],
      ['Price up 10% (C$) today', ['c$', '10%'], [], 'include'],
      ['Ünïcode Größe news', ['größe'], [], 'include'],
      ['Nothing to see', [], [], null],
      ['', ['fda'], ['x'], null],
    ];
    for (const [headline, inc, exc, expected] of cases) {
      assert.equal(keywordMatcher(inc, exc)(headline), expected, `${headline} / ${inc} / ${exc}`);
    }
    assert.deepEqual(parseWords(' fda, Merger  deal ,FDA,, '), ['fda', 'Merger deal']);
  });
});

describe('tone table', () => {
  test('defaults keep tier A on the Alert Sound and tier B silent; stored cells win', () => {
    const cells = [
      { tier: 'A', kind: 'squeeze', tone: 'gong', on: true },
      { tier: 'A', kind: 'lod_break', tone: 'chime', on: false },
      { tier: 'B', kind: 'hod_break', tone: 'tick', on: true },
      { tier: 'B', kind: 'fade_entry', tone: 'none', on: true },
    ];
    const cases = [
      // [tier, kind, expected]: '' is the Alert Sound, null silence
      ['A', 'hod_break', ''],
      ['a', 'hod_break', ''],
      ['A', 'squeeze', 'gong'],
      ['A', 'lod_break', null],
      ['B', 'hod_break', 'tick'],
      ['B', 'squeeze', null],
      ['B', 'fade_entry', null],
      ['C', 'hod_break', null],
    ];
    for (const [tier, kind, expected] of cases) {
      assert.equal(toneToPlay({ alert_tones: cells }, tier, kind), expected, `${tier} ${kind}`);
    }
    // only cells away from their default are stored
    assert.deepEqual(storedCells([
      { tier: 'A', kind: 'hod_break', tone: '', on: true },
      { tier: 'B', kind: 'hod_break', tone: '', on: false },
      { tier: 'B', kind: 'squeeze', tone: '', on: true },
      { tier: 'A', kind: 'squeeze', tone: 'gong', on: true },
    ]), [{ tier: 'B', kind: 'squeeze', tone: '', on: true }, { tier: 'A', kind: 'squeeze', tone: 'gong', on: true }]);
  });

  test('a batch played together (a replay tick) sounds its first alert with a tone, by the live rules', () => {
    const settings = { alert_tones: [{ tier: 'B', kind: 'squeeze', tone: 'tick', on: true }] };
    const row = (symbol, tier, kind, extra = {}) => ({ symbol, tier_display: tier, alert_type: kind, ...extra });
    const cases = [
      [[row('X', 'C', 'hod_break'), row('Y', 'B', 'squeeze')], () => true, 'tick'],
      [[row('X', 'A', 'hod_break', { cooldown_repeat: true }), row('Y', 'A', 'squeeze')], () => true, ''],
      [[row('X', 'A', 'hod_break', { cooldown_repeat: true }), row('Y', 'B', 'hod_break')], () => true, null],
      [[row('X', 'A', 'hod_break'), row('Y', 'B', 'squeeze')], (s) => s === 'Y', 'tick'],
      [[], () => true, null],
    ];
    for (const [alerts, mayPlay, expected] of cases) {
      assert.equal(batchTone(alerts, settings, mayPlay), expected, alerts.map((a) => a.symbol).join());
    }
  });
});

describe('cooldown in the page', () => {
  // Each step fires one live alert (as the core sends it: a repeat carries `cooldown_repeat`)
  // and, for tier A unless repeated, the core's "audio-alert" after it.
  const step = (symbol, { tier = 'A', kind = 'hod_break', repeat = false } = {}) => ({ symbol, tier, kind, repeat });
  const cases = [
    {
      name: 'a burst of one name rings once and counts on its first row',
      steps: [step('AAA'), step('AAA', { repeat: true }), step('AAA', { repeat: true })],
      tones: 1,
      badges: { AAA: ['×3', '', ''] },
    },
    {
      name: 'a new heard alert after the cooldown rings again and starts its own count',
      steps: [step('BBB'), step('BBB', { repeat: true }), step('BBB'), step('BBB', { repeat: true })],
      tones: 2,
      badges: { BBB: ['×2', '', '×2', ''] },
    },
    {
      name: 'other kinds of the same name are counted apart',
      steps: [step('CCC'), step('CCC', { kind: 'squeeze' }), step('CCC', { repeat: true })],
      tones: 2,
      badges: { CCC: ['×2', '', ''] },
    },
    {
      name: 'a tier-B repeat is silent even with a tier-B tone',
      steps: [step('DDD', { tier: 'B' }), step('DDD', { tier: 'B', repeat: true })],
      tones: 1,
      badges: { DDD: ['×2', ''] },
      settings: { alert_tones: [{ tier: 'B', kind: 'hod_break', tone: 'tick', on: true }] },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await open(c.settings);
      for (const s of c.steps) {
        const alert = makeAlert({ symbol: s.symbol, tier: s.tier, tier_display: s.tier, alert_type: s.kind,
          received_at: new Date().toISOString(), ...(s.repeat ? { cooldown_repeat: true } : {}) });
        await fire(page, 'new-alert', alert);
        if (s.tier === 'A' && !s.repeat) await fire(page, 'audio-alert', null);
        await afterFrame(page);
      }
      assert.equal((await page.evaluate(() => window.__tones)).length, c.tones, 'tones');
      // rows newest first; the badges given oldest first
      const rows = await page.evaluate(() => [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((tr) => ({
        symbol: tr.dataset.symbol, badge: tr.querySelector('.repeat-count')?.textContent ?? '',
        flashing: tr.classList.contains('new-row'), repeat: tr.classList.contains('cooldown-repeat'),
      })));
      for (const [symbol, badges] of Object.entries(c.badges)) {
        const mine = rows.filter((r) => r.symbol === symbol).reverse();
        assert.deepEqual(mine.map((r) => r.badge), badges, `${symbol} badges`);
      }
      const repeats = c.steps.filter((s) => s.repeat).length;
      assert.equal(rows.filter((r) => r.flashing).length, c.steps.length - repeats, 'only heard alerts flash');
      assert.equal(rows.filter((r) => r.repeat).length, repeats, 'repeats are drawn dimmed');
      await page.context().close();
    });
  }

  test('the counts are rebuilt from the list read at start-up', async () => {
    const first = makeAlert({ symbol: 'EEE', tier: 'A', tier_display: 'A' });
    const again = makeAlert({ symbol: 'EEE', tier: 'A', tier_display: 'A', cooldown_repeat: true });
    const page = await open({}, { get_alerts: { result: [again, first] } });
    await afterFrame(page);
    const badges = await page.evaluate(() =>
      [...document.querySelectorAll('#alert-tbody tr.alert-row-1')].map((tr) => tr.querySelector('.repeat-count')?.textContent ?? ''));
    assert.deepEqual(badges, ['', '×2']);
    await page.context().close();
  });
});

describe('watchlist and speech', () => {
  test('watched symbols are marked in table and sidebar, follow the menu, and may be the only ones heard', async () => {
    const page = await open({ signal_watchlist_only: true, speech_tiers: ['A'] },
      { fetch_pattern_watchlist: { result: ['ABC'] }, add_to_pattern_watchlist: { result: 'Added' },
        speak_alert: { result: null } });
    for (const symbol of ['ABC', 'XYZ']) {
      await fire(page, 'new-alert', makeAlert({ symbol, tier: 'A', tier_display: 'A', price: 12.34 }));
      await fire(page, 'audio-alert', null);
    }
    await afterFrame(page);
    const marks = () => page.evaluate(() => ({
      table: [...document.querySelectorAll('#alert-tbody .symbol.watched')].map((c) => c.textContent),
      sidebar: [...document.querySelectorAll('.symbol-item.watched')].map((i) => i.dataset.symbol),
    }));
    assert.deepEqual(await marks(), { table: ['ABC'], sidebar: ['ABC'] });
    assert.equal((await page.evaluate(() => window.__tones)).length, 1, 'only the watched symbol sounds');
    assert.deepEqual(await invokes(page, 'speak_alert'), [{ symbol: 'ABC', alertType: 'hod_break', price: '12.34' }]);

    await page.click('.symbol-item[data-symbol="XYZ"]', { button: 'right' });
    await page.click('#ctx-add-pattern');
    await page.waitForFunction(() => document.querySelector('.symbol-item[data-symbol="XYZ"]').classList.contains('watched'));
    await afterFrame(page);
    assert.deepEqual((await marks()).table.sort(), ['ABC', 'XYZ']);
    await page.context().close();
  });

  test('with the watchlist unread (its read failed), watchlist-only still lets every symbol sound', async () => {
    const page = await open({ signal_watchlist_only: true },
      { fetch_pattern_watchlist: { error: 'Request failed: connection refused' } });
    await fire(page, 'new-alert', makeAlert({ symbol: 'XYZ', tier: 'A', tier_display: 'A' }));
    await fire(page, 'audio-alert', null);
    await afterFrame(page);
    assert.equal((await page.evaluate(() => window.__tones)).length, 1);
    await page.context().close();
  });

  test('repeats and recovered alerts are never spoken; unchosen tiers neither', async () => {
    const page = await open({ speech_tiers: ['B'] }, { speak_alert: { result: null } });
    const alerts = [
      makeAlert({ symbol: 'S1', tier: 'B', tier_display: 'B', price: 0.5 }),
      makeAlert({ symbol: 'S1', tier: 'B', tier_display: 'B', cooldown_repeat: true }),
      makeAlert({ symbol: 'S2', tier: 'B', tier_display: 'B', recovered: true }),
      makeAlert({ symbol: 'S3', tier: 'A', tier_display: 'A' }),
    ];
    for (const a of alerts) await fire(page, 'new-alert', a);
    assert.deepEqual(await invokes(page, 'speak_alert'), [{ symbol: 'S1', alertType: 'hod_break', price: '0.5' }]);
    await page.context().close();
  });
});

describe('news keywords in the pane', () => {
  test('typed words are saved, highlight or hide headlines, and an include match plays its tone', async () => {
    const page = await open({ news_include_tone: 'gong' });
    const article = (id, headline) => ({ article_id: id, headline, symbols: ['ABC'], source: 'benzinga',
      timestamp: new Date().toISOString() });
    await page.fill('#news-include', 'fda,  merger');
    await page.press('#news-include', 'Enter');
    await page.fill('#news-exclude', 'offering');
    await page.press('#news-exclude', 'Enter');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'update_settings').length === 2);
    const saved = (await invokes(page, 'update_settings')).at(-1).settings;
    assert.deepEqual([saved.news_include_words, saved.news_exclude_words], [['fda', 'merger'], ['offering']]);
    assert.equal(await page.inputValue('#news-include'), 'fda, merger');

    await fire(page, 'new-news', article('1', 'FDA clears device'));
    await fire(page, 'new-news', article('2', 'Public offering of shares'));
    await fire(page, 'new-news', article('3', 'Quarterly results'));
    await afterFrame(page);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#news-list .news-item')].map((r) =>
      [r.dataset.articleId, r.classList.contains('keyword-match')]));
    assert.deepEqual(rows, [['3', false], ['1', true]]);
    assert.deepEqual(await page.evaluate(() => window.__tones), [['sine', 220]], 'one gong, for the match');
    await page.context().close();
  });
});

describe('settings: signals', () => {
  test('the tone table, cooldown, speech tiers and watchlist limit load and save; speech says when it is missing', async () => {
    const page = await open(
      { alert_cooldown_secs: 45, alert_tones: [{ tier: 'B', kind: 'squeeze', tone: 'rise', on: true }], speech_tiers: ['A'] },
      { speech_status: { result: { available: false, detail: 'no speech service is running' } } },
    );
    await page.click('#settings-btn');
    await page.waitForFunction(() => document.getElementById('alert-cooldown').value === '45');
    const cell = (tier, kind) => `#tone-table td.tone-cell[data-tier="${tier}"][data-kind="${kind}"]`;
    assert.equal(await page.locator('#tone-table tbody tr').count(), 11);
    assert.equal(await page.locator(`${cell('B', 'squeeze')} select`).inputValue(), 'rise');
    assert.equal(await page.isChecked(`${cell('A', 'hod_break')} .tone-on`), true);
    assert.equal(await page.isChecked(`${cell('B', 'hod_break')} .tone-on`), false);
    assert.equal(await page.isChecked('#speak-tier-a'), true);
    await page.waitForFunction(() => document.getElementById('speech-status').textContent.includes('no speech service'));
    assert.ok((await page.locator(`${cell('A', 'hod_break')} select option`).count()) >= 10, 'eight tones or more');

    await page.click(`${cell('A', 'top_reversal')} .tone-test`);
    await page.selectOption(`${cell('A', 'top_reversal')} select`, 'tick');
    await page.click(`${cell('A', 'top_reversal')} .tone-test`);
    assert.deepEqual(await page.evaluate(() => window.__tones), [['sine', 880], ['square', 2000]]);

    await page.uncheck(`${cell('A', 'lod_break')} .tone-on`);
    await page.fill('#alert-cooldown', '0');
    await page.check('#speak-tier-b');
    await page.check('#signal-watchlist-only');
    await page.click('#settings-form button[type="submit"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'update_settings'));
    const saved = (await invokes(page, 'update_settings')).at(-1).settings;
    assert.deepEqual(saved.alert_tones, [
      { tier: 'A', kind: 'lod_break', tone: '', on: false },
      { tier: 'A', kind: 'top_reversal', tone: 'tick', on: true },
      { tier: 'B', kind: 'squeeze', tone: 'rise', on: true },
    ]);
    assert.equal(saved.alert_cooldown_secs, 0);
    assert.deepEqual(saved.speech_tiers, ['A', 'B']);
    assert.equal(saved.signal_watchlist_only, true);
    await page.context().close();
  });
});
