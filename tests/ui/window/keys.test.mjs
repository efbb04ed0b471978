// The page's keyboard: the key and name matching on their own in node, then in headless
// Chromium every single key and chord on the page, the "?" overlay, the command palette, and
// the places where keys must not act (fields, behind a dialog).

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseReplies, makeAlert, sharedBrowser } from '../harness.mjs';
import { keyMatches, matchScore, parseKey, rankByName, symbolFromQuery } from '../../../ui/js/window/keymap.js';

describe('key and name matching', () => {
  test('key specs against keydowns', () => {
    const ev = (key, mods = {}) => ({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
    const cases = [
      ['j', ev('j'), true],
      ['j', ev('J', { shiftKey: true }), true], // Shift or Caps Lock: still the j key
      ['j', ev('j', { ctrlKey: true }), false],
      ['j', ev('j', { altKey: true }), false],
      ['?', ev('?', { shiftKey: true }), true], // Shift is how ? is typed
      ['/', ev('?', { shiftKey: true }), false],
      ['1', ev('!', { shiftKey: true }), false],
      ['Space', ev(' '), true],
      ['Enter', ev('Enter', { shiftKey: true }), false],
      ['Ctrl+K', ev('k', { ctrlKey: true }), true],
      ['Ctrl+K', ev('K', { ctrlKey: true, shiftKey: true }), false],
      ['Ctrl+K', ev('k'), false],
      ['Ctrl+Shift+I', ev('I', { ctrlKey: true, shiftKey: true }), true],
      ['Ctrl+Shift+I', ev('i', { ctrlKey: true }), false],
      ['Ctrl+,', ev(',', { ctrlKey: true }), true],
      ['Escape', ev('Escape'), true],
    ];
    for (const [spec, e, want] of cases) assert.equal(keyMatches(parseKey(spec), e), want, `${spec} vs ${JSON.stringify(e)}`);
  });

  test('names rank whole words first, letters in order after, and nothing else', () => {
    const names = ['Tier A filter on / off', 'Pause / resume the table', 'Open settings', 'Tier B filter on / off', 'Mute the chosen symbol for 15 min'];
    const ranked = (q) => rankByName(names.map((name) => ({ name })), q).map((e) => e.name);
    assert.equal(ranked('tier b')[0], 'Tier B filter on / off');
    assert.equal(ranked('RESUME')[0], 'Pause / resume the table');
    assert.equal(ranked('sett')[0], 'Open settings');
    assert.deepEqual(ranked('mt15'), ['Mute the chosen symbol for 15 min']); // initials and runs
    // letters scattered inside words are no match: "tier" is not in "Time range" nor "BOT filter"
    const more = [...names, 'Time range 5m', 'BOT filter on / off', 'Sort by Tier'];
    assert.deepEqual(rankByName(more.map((name) => ({ name })), 'tier').map((e) => e.name),
      ['Tier A filter on / off', 'Tier B filter on / off', 'Sort by Tier']);
    assert.deepEqual(ranked('zzz'), []);
    assert.equal(ranked('').length, names.length);
    assert.ok(matchScore('set', 'Open settings') > matchScore('set', 'Reset all'), 'a word start beats the middle of a word');
    assert.ok(matchScore('mute', 'Mute the chosen symbol') > matchScore('mt', 'Mute the chosen symbol'));
  });

  test('a query shaped like a symbol', () => {
    for (const [q, want] of [[' tsla ', 'TSLA'], ['brk.b', 'BRK.B'], ['1abc', null], ['open settings', null], ['', null]]) {
      assert.equal(symbolFromQuery(q), want, q);
    }
  });
});

const shared = sharedBrowser();

const DOSSIER = {
  fetch_symbol_profile: { result: { company_name: 'Acme' } },
  fetch_symbol_alerts: { result: { page: 1, pages: 1, total: 0, alerts: [] } },
  fetch_symbol_news: { result: { page: 1, pages: 1, total: 0, articles: [] } },
  fetch_candles: { result: [] },
  close_window: { result: null },
  quit_app: { result: null },
  open_devtools: { result: null },
  open_tradingview: { result: null },
};

async function open() {
  // newest first, as the core answers: the table shows BBB above AAA
  const alerts = [makeAlert({ symbol: 'AAA' }), makeAlert({ symbol: 'BBB' })].reverse();
  return shared.open({ replies: baseReplies({ get_alerts: { result: alerts }, ...DOSSIER }) });
}

const chosen = (page) =>
  page.evaluate(() => document.querySelector('#alert-tbody tr.alert-row-1.selected')?.dataset.symbol ?? null);
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
const invoked = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).length, cmd);
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

// What each key changes on the page, read back after the key.
const look = (page) =>
  page.evaluate(() => ({
    chosen: document.querySelector('#alert-tbody tr.alert-row-1.selected')?.dataset.symbol ?? null,
    pause: document.getElementById('pause-btn').textContent,
    tierA: document.getElementById('filter-tier-a').checked,
    tierB: document.getElementById('filter-tier-b').checked,
    tierC: document.getElementById('filter-tier-c').checked,
    group: document.getElementById('group-alerts').checked,
    muted: [...document.querySelectorAll('#symbol-list .symbol-item.muted')].map((i) => i.dataset.symbol),
    timer: document.querySelector('#symbol-list .mute-timer')?.textContent ?? null,
    dossier: document.getElementById('dossier-panel').classList.contains('hidden')
      ? null
      : document.getElementById('dossier-symbol-title').textContent,
    settings: !document.getElementById('settings-modal').classList.contains('hidden'),
    focus: document.activeElement?.id || null,
    lookup: document.getElementById('dossier-search-input').value,
    closes: window.__calls.filter((c) => c.cmd === 'close_window').length,
    quits: window.__calls.filter((c) => c.cmd === 'quit_app').length,
    inspector: window.__calls.filter((c) => c.cmd === 'open_devtools').length,
  }));

describe('keys on the page', () => {
  test('each key does its action, in order, from the page with no field focused', async () => {
    const page = await open();
    // [key, the fields of look() it changes]; every other field must stay as it was
    const cases = [
      ['j', { chosen: 'BBB' }],
      ['j', { chosen: 'AAA' }],
      ['k', { chosen: 'BBB' }],
      ['Enter', { dossier: 'BBB' }],
      ['Escape', { dossier: null }],
      ['o', { dossier: 'BBB' }],
      ['Escape', { dossier: null }],
      ['p', { pause: 'Resume (0)' }],
      ['Space', { pause: 'Pause' }],
      ['1', { tierA: false }],
      ['2', { tierB: false }],
      ['1', { tierA: true }],
      ['2', { tierB: true }],
      ['3', { tierC: false, chosen: null }], // every alert here is tier C
      ['3', { tierC: true, chosen: 'BBB' }],
      ['g', { group: true }],
      ['G', { group: false }],
      ['m', { muted: ['BBB'], timer: '15:00', chosen: null }], // its rows leave the table
      ['Control+Shift+I', { inspector: 1 }],
      ['Control+Shift+D', { inspector: 2 }],
      ['Control+w', { closes: 1 }],
      ['Control+q', { quits: 1 }], // from any window: the whole application
      ['/', { focus: 'dossier-search-input' }],
    ];
    let before = await look(page);
    for (const [key, changes] of cases) {
      await page.keyboard.press(key);
      const now = await look(page);
      assert.deepEqual(now, { ...before, ...changes }, `after ${key}`);
      before = now;
    }
    // the / went to the focus, not into the field
    assert.equal((await look(page)).lookup, '');
    await page.keyboard.type('xyz');
    await page.keyboard.press('Enter');
    assert.equal((await look(page)).dossier, 'XYZ');
    await page.context().close();
  });

  test('no key acts while typing in a field, and single keys wait behind a dialog', async () => {
    const page = await open();
    await page.keyboard.press('j');
    // a text area and editable text as other areas of the page may bring them
    await page.evaluate(() => {
      const area = document.createElement('textarea');
      area.id = 'probe-area';
      const editable = document.createElement('div');
      editable.id = 'probe-editable';
      editable.contentEditable = 'true';
      const choice = document.createElement('select');
      choice.id = 'probe-select';
      choice.append(new Option('one'), new Option('two'));
      document.body.append(area, editable, choice);
    });
    const keys = ['j', 'k', 'o', 'm', 'p', 'Space', '1', 'g', '/', '?', 'Enter', 'Control+k', 'Control+w', 'Control+q'];
    const untouched = await look(page);
    for (const field of ['symbol-search-input', 'dossier-search-input', 'probe-area', 'probe-editable', 'probe-select', 'always-on-top']) {
      for (const key of keys) {
        // Enter in the lookup is the lookup's own: it opens what was typed
        if (field === 'dossier-search-input' && key === 'Enter') continue;
        await page.focus(`#${field}`);
        await page.keyboard.press(key);
        const now = await look(page);
        assert.deepEqual({ ...now, focus: null, lookup: '' }, { ...untouched, focus: null, lookup: '' }, `${key} in ${field}`);
        assert.equal(await visible(page, 'command-palette'), false, `${key} in ${field}`);
        assert.equal(await visible(page, 'key-help'), false, `${key} in ${field}`);
        await page.evaluate(() => {
          for (const n of document.querySelectorAll('input[type="text"], textarea')) n.value = '';
        });
      }
    }
    // the choice list keeps its letters and arrows but Escape still closes the dialog
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-modal').classList.contains('hidden'));
    await page.focus('#settings-cancel');
    const behind = await look(page);
    for (const key of ['j', 'p', '1', 'g', 'm', 'o']) {
      await page.keyboard.press(key);
      assert.deepEqual(await look(page), behind, `${key} behind the settings dialog`);
    }
    await page.focus('#protocol');
    await page.keyboard.press('Escape');
    assert.equal((await look(page)).settings, false);
    await page.context().close();
  });

  test('Escape closes the topmost panel: context menu, then overlays in opening order', async () => {
    const page = await open();
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await page.keyboard.press('?');
    assert.equal(await visible(page, 'key-help'), true);
    // the menu as a right-click opens it, here over the overlay
    await page.evaluate(async () => (await import('./js/window/context_menu.js')).showContextMenu(10, 10, 'AAA'));
    await page.keyboard.press('Escape');
    assert.deepEqual([await visible(page, 'context-menu'), await visible(page, 'key-help'), await visible(page, 'dossier-panel')], [false, true, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual([await visible(page, 'key-help'), await visible(page, 'dossier-panel')], [false, true]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#dossier-panel', { state: 'hidden', timeout: 2000 });
    await page.context().close();
  });
});

// Every row of the "?" overlay and every palette entry: [name, [key labels]].
const overlayRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#key-help-list .key-help-row')].map((r) => [
      r.querySelector('.key-help-name').textContent,
      [...r.querySelectorAll('kbd')].map((k) => k.textContent),
    ]),
  );
const paletteRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#palette-list .palette-item')].map((r) => [
      r.querySelector('.palette-name').textContent,
      [...r.querySelectorAll('kbd')].map((k) => k.textContent),
      r.classList.contains('active'),
      r.classList.contains('unavailable'),
    ]),
  );

describe('the palette and the ? overlay', () => {
  test('the overlay and the palette show the same keys for the same actions', async () => {
    const page = await open();
    await page.keyboard.press('?');
    const overlay = await overlayRows(page);
    const names = overlay.map(([n]) => n);
    for (const want of ['Next alert', 'Previous alert', "Open the chosen alert's dossier", 'Mute the chosen symbol for 15 min',
      'Pause / resume the table', 'Tier A filter on / off', 'Tier B filter on / off', 'Tier C filter on / off',
      'Focus the symbol lookup', 'Command palette', 'Keyboard shortcuts', 'Close the topmost panel', 'Close this window', 'Quit', 'Open a new alert window']) {
      assert.ok(names.includes(want), want);
    }
    assert.deepEqual(overlay.find(([n]) => n === 'Next alert')[1], ['j', '↓ (table)']);
    assert.deepEqual(overlay.find(([n]) => n === 'Pause / resume the table')[1], ['Space', 'p']);
    await page.keyboard.press('?'); // ? again closes it
    assert.equal(await visible(page, 'key-help'), false);

    await page.keyboard.press('Control+k');
    assert.equal(await focused(page), 'palette-input');
    const all = await paletteRows(page);
    for (const [name, keys] of overlay) {
      assert.deepEqual(all.find(([n]) => n === name)?.[1], keys, name);
    }
    for (const name of ['Clear all alerts', 'Reconnect the alert feed', 'Open settings', 'Sort by Price', 'Float filter 10M',
      'Time range 15m', 'Unmute all symbols', 'Open TradingView for the chosen symbol', 'Copy the chosen symbol', 'Chart timeframe D',
      'Pop the news pane out into a window / back in', 'Link this window: red', 'Reset the layout to one window']) {
      assert.ok(all.some(([n]) => n === name), name);
    }
    await page.context().close();
  });

  test('search, arrows and Enter run the action; Escape closes and gives the focus back', async () => {
    const page = await open();
    await page.focus('.table-scroll');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('tier b');
    let rows = await paletteRows(page);
    assert.deepEqual(rows[0].slice(0, 3), ['Tier B filter on / off', ['2'], true]);
    await page.keyboard.press('Enter');
    assert.equal(await visible(page, 'command-palette'), false);
    assert.equal(await page.isChecked('#filter-tier-b'), false);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('table-scroll')), true, 'focus back');

    // symbol actions are dimmed and do nothing until an alert is chosen
    await page.keyboard.press('Control+k');
    await page.keyboard.type('mute 15');
    rows = await paletteRows(page);
    assert.deepEqual(rows[0], ['Mute the chosen symbol for 15 min', ['m'], true, true]);
    await page.keyboard.press('Enter');
    assert.equal(await visible(page, 'command-palette'), true);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'command-palette'), false);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('table-scroll')), true);

    await page.keyboard.press('j');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('time range');
    // arrows move through the matches and wrap
    rows = await paletteRows(page);
    assert.equal(rows.length, 4);
    await page.keyboard.press('ArrowUp');
    assert.equal((await paletteRows(page)).at(-1)[2], true);
    await page.keyboard.press('ArrowDown');
    assert.equal((await paletteRows(page))[0][2], true);
    await page.keyboard.press('Escape');

    // a typed symbol opens its dossier; a name match stays above it
    await page.keyboard.press('Control+k');
    await page.keyboard.type('tsla');
    rows = await paletteRows(page);
    assert.equal(rows[0][0], 'Open the dossier of TSLA');
    await page.keyboard.press('Enter');
    assert.equal((await look(page)).dossier, 'TSLA');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('quit');
    rows = await paletteRows(page);
    assert.deepEqual(rows.slice(0, 2).map((r) => r[0]), ['Quit', 'Open the dossier of QUIT']);
    // opened over the dossier, the palette is on top of it
    const top = await page.evaluate(() => {
      const box = document.querySelector('.palette-box').getBoundingClientRect();
      return document.elementFromPoint(box.right - 20, box.top + 10)?.closest('#command-palette, #dossier-panel')?.id;
    });
    assert.equal(top, 'command-palette');
    await page.click('#palette-list .palette-item[data-action="quit"]');
    assert.equal(await invoked(page, 'quit_app'), 1);

    // the chosen alert's symbol through the palette, as the m key does it
    await page.keyboard.press('Control+k');
    await page.keyboard.type('mute 15');
    await page.keyboard.press('Enter');
    assert.deepEqual((await look(page)).muted, ['BBB']);
    await page.context().close();
  });

  test('the views switch from the palette; Ctrl+S saves what the shown view holds', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.__replies.export_alerts = { result: { path: '/tmp/live.csv', rows: 1, truncated: false } };
      window.__replies.export_journal = { result: null };
      window.__replies.search_journal = { result: { rows: [], next: null } };
    });
    const exportRows = async () => {
      await page.keyboard.press('Control+k');
      await page.keyboard.type('export');
      // name -> dimmed
      const rows = Object.fromEntries((await paletteRows(page)).filter((r) => r[0].startsWith('Export')).map((r) => [r[0], r[3]]));
      await page.keyboard.press('Escape');
      return rows;
    };
    assert.deepEqual(await exportRows(), {
      'Export the live table as CSV': false, 'Export the live table as JSON': false,
      "Export the search's results as CSV": true, "Export the search's results as JSON": true,
    });
    // the live table in its order, named for the core to find the rows
    await page.keyboard.press('Control+s');
    await page.waitForFunction(() => document.getElementById('notice').textContent !== '');
    const live = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'export_alerts').map((c) => c.args));
    assert.equal(live.length, 1);
    assert.equal(live[0].format, 'csv');
    assert.deepEqual(live[0].alerts.map((n) => n.split(' ')[1]), ['BBB', 'AAA']);
    assert.match(live[0].alerts[0], /^\d{4}-\d\d-\d\dT\S+ BBB [a-z_]+$/);
    assert.equal(await page.textContent('#notice'), 'Exported 1 alert to /tmp/live.csv');

    await page.keyboard.press('Control+k');
    await page.keyboard.type('history');
    await page.keyboard.press('Enter');
    assert.equal(await visible(page, 'history-panel'), true);
    assert.equal(await visible(page, 'live-panel'), false);
    // the History view puts the keyboard in its search field, where no key acts
    assert.equal(await focused(page), 'history-symbol');
    await page.evaluate(() => document.activeElement.blur());
    assert.deepEqual(Object.values(await exportRows()), [true, true, false, false]);
    await page.keyboard.press('Control+s');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'export_journal'));
    assert.equal(await invoked(page, 'export_alerts'), 1, 'Ctrl+S in History exports the search only');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('show the live');
    await page.keyboard.press('Enter');
    assert.equal(await visible(page, 'live-panel'), true);
    await page.context().close();
  });
});
