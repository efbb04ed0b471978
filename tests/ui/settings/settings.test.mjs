// The settings dialog in headless Chromium: filling, the record it saves, validation, failures,
// closing and Escape order, the live volume slider, colour schemes and the first-use hint.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { baseReplies, fireEvent, makeAlert, SETTINGS, sharedBrowser } from '../harness.mjs';

const shared = sharedBrowser();

const saved = (page) =>
  page.evaluate(() => window.__calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args.settings));
const isOpen = (page) => page.evaluate(() => !document.getElementById('settings-modal').classList.contains('hidden'));
const setReply = (page, cmd, reply) => page.evaluate(([c, r]) => (window.__replies[c] = r), [cmd, reply]);

async function openDialog(page) {
  const before = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'get_settings').length);
  await page.click('#settings-btn');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'get_settings').length > n, before);
  // the form is filled when the answer's promise settles
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

describe('settings dialog', { timeout: 300_000 }, () => {
  test('opening fills every control from a fresh read, with the fallbacks for missing keys', async () => {
    const stored = { ...SETTINGS, api_url: null, quic_url: 'quic://q:4433', min_tier: 'B', max_alerts: 2500,
      audio_alerts: false, alert_sound: 'chime', sound_volume: 0, startup_alerts_limit: 0, protocol: 'quic',
      gap_fill: false };
    delete stored.startup_news_limit;
    delete stored.float_color_scheme;
    const page = await shared.open();
    assert.equal(await isOpen(page), false);
    await setReply(page, 'get_settings', { result: stored });
    await openDialog(page);
    const values = await page.evaluate(() =>
      Object.fromEntries(
        ['api-url', 'protocol', 'quic-url', 'api-key', 'min-tier', 'max-alerts', 'alert-sound', 'sound-volume',
          'startup-alerts-limit', 'startup-news-limit', 'float-color-scheme', 'volume-color-scheme']
          .map((id) => [id, document.getElementById(id).value])
          .concat([['audio-alerts', document.getElementById('audio-alerts').checked],
            ['desktop-notifications', document.getElementById('desktop-notifications').checked],
            ['gap-fill', document.getElementById('gap-fill').checked],
            ['volume-display', document.getElementById('volume-display').textContent],
            ['key-type', document.getElementById('api-key').type]]),
      ),
    );
    assert.deepEqual(values, {
      'api-url': '', protocol: 'quic', 'quic-url': 'quic://q:4433', 'api-key': 'sekret-key', 'min-tier': 'B',
      'max-alerts': '2500', 'alert-sound': 'chime', 'sound-volume': '0', 'startup-alerts-limit': '0',
      'startup-news-limit': '20', 'float-color-scheme': 'green-cyan-red', 'volume-color-scheme': 'orange-magenta',
      'audio-alerts': false, 'desktop-notifications': true, 'gap-fill': false, 'volume-display': '0%',
      'key-type': 'password',
    });
    await page.context().close();
  });

  test('a failing read shows the fallbacks and leaves the dialog usable', async () => {
    const page = await shared.open({ replies: baseReplies({ get_settings: { error: 'core is busy' } }) });
    await page.evaluate(() => {
      document.getElementById('protocol').value = 'quic';
      document.getElementById('min-tier').value = 'A';
      document.getElementById('alert-sound').value = 'chime';
    });
    await openDialog(page);
    assert.equal(await page.inputValue('#protocol'), 'ws');
    assert.equal(await page.inputValue('#min-tier'), 'C');
    assert.equal(await page.inputValue('#max-alerts'), '1000');
    assert.equal(await page.isChecked('#audio-alerts'), true);
    assert.equal(await page.inputValue('#alert-sound'), 'chime', 'other controls keep what they showed');
    assert.ok(page.consoleLines.some((l) => l.startsWith('Failed to get settings:') && l.includes('core is busy')));

    // With nothing loaded the record holds only the dialog's, filter and pane keys.
    await page.click('#settings-form button[type="submit"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'update_settings'));
    const [record] = await saved(page);
    assert.equal(record.websocket_url, undefined);
    assert.equal(record.bottom_panes_height, undefined);
    assert.equal(record.max_alerts, 1000);
    assert.equal(record.show_hod_break, true);
    assert.equal(await isOpen(page), false);
    await page.context().close();
  });

  test('the saved record: trimming, nulls, fallbacks and the keys the dialog does not edit', async () => {
    const stored = { ...SETTINGS, websocket_url: 'wss://legacy/api/ws/alerts', bottom_panes_height: 310,
      pattern_pane_ratio: 0.625 };
    const page = await shared.open({ replies: baseReplies({ get_settings: { result: stored } }) });
    await page.click('label[for="filter-hod"]'); // filter state comes from the page, not the dialog
    const cases = [
      // `keyEdited`: the save asks the core to store (or remove) the key only when the user
      // changed the key field; otherwise the core keeps the key it holds.
      {
        name: 'blanks around the texts are trimmed',
        fill: { 'api-url': '  http://h:8080  ', 'api-key': '  k-123  ', 'quic-url': ' quic://h:4433 ' },
        expect: { api_url: 'http://h:8080', api_key: 'k-123', quic_url: 'quic://h:4433' },
        keyEdited: true,
      },
      {
        name: 'empty base URL and key are null, an empty QUIC URL is empty text',
        fill: { 'api-url': '   ', 'api-key': '', 'quic-url': '' },
        expect: { api_url: null, api_key: null, quic_url: '' },
        keyEdited: true,
      },
      {
        name: 'emptied start-up limits fall back to 50 and 20',
        fill: { 'startup-alerts-limit': '', 'startup-news-limit': '' },
        expect: { startup_alerts_limit: 50, startup_news_limit: 20 },
        keyEdited: false,
      },
      {
        name: 'the journal keeps everything with 0 days and has no cap with 0 MB',
        fill: { 'journal-retention-days': '0', 'journal-max-mb': '0' },
        expect: { journal_retention_days: 0, journal_max_mb: 0 },
        keyEdited: false,
      },
      {
        name: 'emptied journal fields fall back to 30 days and 2048 MB',
        fill: { 'journal-retention-days': '', 'journal-max-mb': '' },
        expect: { journal_retention_days: 30, journal_max_mb: 2048 },
        keyEdited: false,
      },
      {
        name: 'zero start-up limits are sent as 0; 5000 alerts is allowed; a key typed back as it was is no edit',
        fill: { 'startup-alerts-limit': '0', 'startup-news-limit': '0', 'max-alerts': '5000', 'api-key': 'x' },
        then: { 'api-key': ' sekret-key' },
        expect: { startup_alerts_limit: 0, startup_news_limit: 0, max_alerts: 5000, api_key: 'sekret-key' },
        keyEdited: false,
      },
      {
        name: 'choices and the checkboxes',
        fill: { protocol: 'quic', 'min-tier': 'A', 'alert-sound': 'ding', 'audio-alerts': false,
          'desktop-notifications': false, 'gap-fill': false },
        expect: { protocol: 'quic', min_tier: 'A', alert_sound: 'ding', audio_alerts: false,
          desktop_notifications: false, gap_fill: false },
        keyEdited: false,
      },
    ];
    for (const c of cases) {
      await openDialog(page);
      for (const [id, value] of Object.entries(c.fill).concat(Object.entries(c.then ?? {}))) {
        if (typeof value === 'boolean') await page.setChecked(`#${id}`, value);
        else if (['protocol', 'min-tier', 'alert-sound'].includes(id)) await page.selectOption(`#${id}`, value);
        else await page.fill(`#${id}`, value);
      }
      const count = (await saved(page)).length;
      await page.press('#max-alerts', 'Enter'); // Enter in a field submits like Save
      await page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === 'update_settings').length > n, count);
      const record = (await saved(page)).at(-1);
      const args = await page.evaluate(() => window.__calls.filter((x) => x.cmd === 'update_settings').at(-1).args);
      assert.deepEqual(Object.keys(args).sort(), c.keyEdited ? ['apiKeyEdited', 'settings'] : ['settings'], c.name);
      if (c.keyEdited) assert.equal(args.apiKeyEdited, true, c.name);
      for (const [k, v] of Object.entries(c.expect)) assert.deepEqual(record[k], v, `${c.name}: ${k}`);
      assert.equal(record.websocket_url, stored.websocket_url, c.name);
      assert.equal(record.bottom_panes_height, 310, c.name);
      assert.equal(record.pattern_pane_ratio, 0.625, c.name);
      assert.equal(record.show_hod_break, false, c.name);
      assert.equal(Object.keys(record).length, Object.keys(stored).length, `${c.name}: no key lost or added`);
      assert.equal(await isOpen(page), false, `${c.name}: closes on success`);
    }
    await page.context().close();
  });

  test('numbers off their step or range are not submitted', async () => {
    const page = await shared.open();
    for (const [id, value] of [['max-alerts', '1050'], ['max-alerts', '50'], ['max-alerts', '5100'],
      ['startup-alerts-limit', '15'], ['startup-news-limit', '210'], ['startup-alerts-limit', '-10']]) {
      await openDialog(page);
      await page.fill(`#${id}`, value);
      await page.click('#settings-form button[type="submit"]');
      assert.equal(await page.$eval(`#${id}`, (e) => e.validity.valid), false, `${id}=${value}`);
      assert.equal(await isOpen(page), true, `${id}=${value}`);
      await page.click('#settings-cancel');
    }
    assert.deepEqual(await saved(page), []);
    await page.context().close();
  });

  test('a refused save shows the core\'s error, keeps the input and the page state', async () => {
    const page = await shared.open();
    await setReply(page, 'update_settings', { error: 'settings: `max_alerts` must be an unsigned integer' });
    await openDialog(page);
    await page.fill('#max-alerts', '');
    await page.selectOption('#float-color-scheme', 'green-yellow-red');
    const message = new Promise((resolve) => page.once('dialog', (d) => d.accept().then(() => resolve(d.message()))));
    await page.click('#settings-form button[type="submit"]');
    assert.equal(await message, 'Failed to save settings: settings: `max_alerts` must be an unsigned integer');
    assert.equal((await saved(page)).at(-1).max_alerts, null, 'an empty Maximum Alerts is sent as null');
    assert.equal(await isOpen(page), true);
    assert.equal(await page.inputValue('#float-color-scheme'), 'green-yellow-red');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.floatScheme), 'cool');
    assert.ok(page.consoleLines.some((l) => l.startsWith('Failed to save settings:')));
    await page.context().close();
  });

  test('every closing empties the key field and masks it again; a read answered after closing fills nothing', async () => {
    const page = await shared.open();
    const keyField = () => page.$eval('#api-key', (e) => [e.value, e.type]);
    for (const how of ['#settings-close', '#settings-cancel', '.modal-backdrop', 'Escape', 'Save']) {
      await openDialog(page);
      assert.deepEqual(await keyField(), ['sekret-key', 'password'], `${how}: masked at opening`);
      await page.click('#apikey-toggle');
      assert.deepEqual(await keyField(), ['sekret-key', 'text'], `${how}: shown`);
      assert.equal(await page.getAttribute('#apikey-toggle', 'title'), 'Hide key');
      if (how === '.modal-backdrop') {
        await page.mouse.click(20, 20);
      } else if (how === 'Escape') {
        await page.focus('#protocol');
        await page.keyboard.press('Escape');
      } else if (how === 'Save') {
        await page.click('#settings-form button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('settings-modal').classList.contains('hidden'));
      } else {
        await page.click(how);
      }
      assert.equal(await isOpen(page), false, how);
      assert.deepEqual(await keyField(), ['', 'password'], `${how}: emptied and masked`);
      assert.equal(await page.getAttribute('#apikey-toggle', 'title'), 'Show/hide key', how);
    }
    assert.equal((await saved(page)).length, 1, 'only Save sends');
    await openDialog(page);
    await page.click('#apikey-toggle');
    await page.click('#apikey-toggle');
    assert.equal(await page.getAttribute('#apikey-toggle', 'title'), 'Show key');
    await page.click('#settings-cancel');

    await setReply(page, 'get_settings', { hold: true });
    await page.click('#settings-btn');
    await page.click('#settings-cancel');
    await page.evaluate((s) => window.__release('get_settings', { result: s }), SETTINGS);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await keyField(), ['', 'password'], 'a late answer does not refill a closed dialog');
    await page.context().close();
  });

  test('each choice shows, and saves, the value the app acts on, whatever was stored', async () => {
    const page = await shared.open();
    const ids = ['min-tier', 'protocol', 'alert-sound', 'float-color-scheme', 'volume-color-scheme'];
    // stored -> shown and sent, for min_tier, protocol, alert_sound and the two colour schemes
    const cases = [
      [['b', 'QUIC', 'Chime', 'Green-Cyan-Red', ''], ['B', 'ws', 'beep', 'green-yellow-red', 'yellow-red']],
      [['a', 'quic', 'alert', null, 'neon'], ['A', 'quic', 'alert', 'green-cyan-red', 'yellow-red']],
      [['AB', 'websocket', 42, 'green-yellow-red', undefined], ['C', 'ws', 'beep', 'green-yellow-red', 'orange-magenta']],
    ];
    for (const [stored, want] of cases) {
      const record = { ...SETTINGS, min_tier: stored[0], protocol: stored[1], alert_sound: stored[2],
        float_color_scheme: stored[3], volume_color_scheme: stored[4] };
      if (stored[4] === undefined) delete record.volume_color_scheme;
      await setReply(page, 'get_settings', { result: record });
      await openDialog(page);
      const shown = await page.evaluate((list) => list.map((id) => document.getElementById(id).value), ids);
      assert.deepEqual(shown, want, `shown for ${JSON.stringify(stored)}`);
      const count = (await saved(page)).length;
      await page.click('#settings-form button[type="submit"]');
      await page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === 'update_settings').length > n, count);
      const sent = (await saved(page)).at(-1);
      assert.deepEqual(
        [sent.min_tier, sent.protocol, sent.alert_sound, sent.float_color_scheme, sent.volume_color_scheme],
        want,
        `sent for ${JSON.stringify(stored)}`,
      );
    }
    await page.context().close();
  });

  test('Escape: not from an input field; a dossier or article opened over the dialog closes first', async () => {
    const page = await shared.open();
    await openDialog(page);
    await page.focus('#api-key');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page), true, 'Escape in the key field');
    await page.focus('#max-alerts');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page), true, 'Escape in a number field');
    await page.focus('#protocol');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page), false, 'Escape on the Protocol choice');

    const hidden = (id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
    for (const other of ['news-modal', 'dossier-panel']) {
      await openDialog(page);
      // opened over the dialog the way the page opens them (the notification's dossier, an article)
      await page.evaluate(async (i) => {
        if (i === 'news-modal') (await import('./js/panes/news_modal.js')).openNewsModal({ article_id: 'n1', headline: 'H' });
        else (await import('./js/dossier/dossier.js')).openSymbolDossier('abc');
      }, other);
      await page.focus('#settings-cancel');
      await page.keyboard.press('Escape');
      assert.equal(await hidden(other), true, `${other} closes first`);
      assert.equal(await isOpen(page), true, `settings stay open behind ${other}`);
      await page.keyboard.press('Escape');
      assert.equal(await isOpen(page), false);
    }
    await page.context().close();
  });

  test('the volume slider acts at once and stays after Cancel; Test Sound plays the tone in effect', async () => {
    const page = await shared.open({
      replies: baseReplies({ get_settings: { result: { ...SETTINGS, alert_sound: 'ding' } } }),
      beforeLoad: (p) =>
        p.addInitScript(() => {
          window.__tones = [];
          window.AudioContext = class {
            constructor() {
              this.state = 'running';
              this.destination = {};
              this.currentTime = 0;
            }
            createOscillator() {
              const osc = { type: '', frequency: { value: 0 }, connect() {}, stop() {} };
              osc.start = () => window.__tones.push([osc.type, osc.frequency.value, window.__gain]);
              return osc;
            }
            createGain() {
              return { gain: { setValueAtTime: (v) => (window.__gain ??= v), exponentialRampToValueAtTime() {} }, connect() {} };
            }
          };
        }),
    });
    await openDialog(page);
    await page.selectOption('#alert-sound', 'blip'); // not in effect until saved
    await page.$eval('#sound-volume', (e) => {
      e.value = '80';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await page.textContent('#volume-display'), '80%');
    await page.click('#test-sound-btn');
    assert.deepEqual(await page.evaluate(() => window.__tones), [['triangle', 1000, 0.8]]);
    await page.click('#settings-cancel');
    await page.evaluate(() => {
      window.__gain = undefined;
      window.__fire('audio-alert', null);
    });
    assert.deepEqual((await page.evaluate(() => window.__tones)).at(-1), ['triangle', 1000, 0.8]);
    assert.deepEqual(await saved(page), []);
    await page.context().close();
  });
});

describe('API key', { timeout: 120_000 }, () => {
  const updates = (page) =>
    page.evaluate(() => window.__calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args));

  test('a key the core takes late replaces the copy, also one read before it; saves outside the dialog never ask to change the key', async () => {
    const late = { ...SETTINGS, api_key: 'late-key' };
    const page = await shared.open({
      replies: baseReplies({ get_settings: { result: { ...SETTINGS, api_key: null } } }),
      // the key lands while the start-up read, answered just before, is on its way to the page
      beforeLoad: (p) =>
        p.addInitScript((pushed) => {
          const bridge = window.__KESTRUNE__;
          const invoke = bridge.invoke.bind(bridge);
          bridge.invoke = (cmd, args) => {
            const answer = invoke(cmd, args);
            if (cmd === 'get_settings' && !window.__landed) {
              window.__landed = true;
              window.__fire('settings-changed', pushed);
            }
            return answer;
          };
        }, late),
    });
    // a filter pill, a pane switch and a resize handle each save the settings
    await page.click('label[for="filter-hod"]');
    await page.click('#filter-news-by-symbol');
    const handle = await page.locator('#resize-handle-h').evaluate((e) => e.getBoundingClientRect());
    await page.mouse.move(handle.x + 50, handle.y + 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + 50, handle.y - 40, { steps: 3 });
    await page.mouse.up();
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'update_settings').length === 3);
    await fireEvent(page, 'settings-changed', { ...late, api_key: 'rotated-key' });
    await page.click('label[for="filter-hod"]');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'update_settings').length === 4);
    const sent = await updates(page);
    assert.deepEqual(sent.map((a) => Object.keys(a)), [['settings'], ['settings'], ['settings'], ['settings']]);
    assert.deepEqual(sent.map((a) => a.settings.api_key), ['late-key', 'late-key', 'late-key', 'rotated-key']);
    assert.equal(sent[2].settings.show_hod_break, false, 'the resize save carries the filter change before it');
    await page.context().close();
  });

  test('an open dialog shows a key that lands late unless the user typed in the field; only an edit asks to change it', async () => {
    const page = await shared.open({ replies: baseReplies({ get_settings: { result: { ...SETTINGS, api_key: null } } }) });
    await openDialog(page);
    assert.equal(await page.inputValue('#api-key'), '');
    await fireEvent(page, 'settings-changed', { ...SETTINGS, api_key: 'late-key' });
    assert.equal(await page.inputValue('#api-key'), 'late-key');
    await page.click('#settings-form button[type="submit"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'update_settings'));
    let sent = (await updates(page)).at(-1);
    assert.deepEqual([Object.keys(sent), sent.settings.api_key], [['settings'], 'late-key']);

    await setReply(page, 'get_settings', { result: { ...SETTINGS, api_key: 'late-key' } });
    await openDialog(page);
    await page.fill('#api-key', 'typed-key');
    await fireEvent(page, 'settings-changed', { ...SETTINGS, api_key: 'other-key' });
    assert.equal(await page.inputValue('#api-key'), 'typed-key', 'the user\'s typing stays');
    await page.click('#settings-form button[type="submit"]');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'update_settings').length === 2);
    sent = (await updates(page)).at(-1);
    assert.deepEqual([sent.apiKeyEdited, sent.settings.api_key], [true, 'typed-key']);

    await fireEvent(page, 'settings-changed', { ...SETTINGS, api_key: 'third-key' });
    assert.equal(await page.inputValue('#api-key'), '', 'a closed dialog holds no key');
    await page.context().close();
  });
});

describe('colour schemes', { timeout: 120_000 }, () => {
  const lowFloat = makeAlert({ symbol: 'LOWF', float_shares: 5_000_000, float_display: '5.0M', volume_ratio: 3 });
  const cellColors = (page) =>
    page.evaluate(() => {
      const row = document.querySelector('#alert-tbody tr[data-symbol="LOWF"]');
      const color = (sel) => getComputedStyle(row.parentElement.querySelector(sel)).color;
      return { float: color('.float'), ratio: color('.volume-ratio') };
    });

  test('a changed scheme recolours the table at once; a save without a change does not redraw', async () => {
    const page = await shared.open({ replies: baseReplies({ get_alerts: { result: [lowFloat] } }) });
    assert.deepEqual(await cellColors(page), { float: 'rgb(56, 189, 248)', ratio: 'rgb(249, 115, 22)' });

    // Rows are recycled when the table is drawn, so a redraw is seen as writes into the table body.
    const watchTable = () =>
      page.evaluate(() => {
        window.__tableWrites = 0;
        window.__tableObserver?.disconnect();
        window.__tableObserver = new MutationObserver((records) => (window.__tableWrites += records.length));
        window.__tableObserver.observe(document.getElementById('alert-tbody'),
          { childList: true, subtree: true, characterData: true, attributes: true });
      });
    const tableWrites = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(window.__tableWrites))));
    await watchTable();
    await openDialog(page);
    await page.click('#settings-form button[type="submit"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'update_settings'));
    await page.waitForFunction(() => document.getElementById('settings-modal').classList.contains('hidden'));
    assert.equal(await tableWrites(), 0, 'no colour change: the rows stay as drawn');

    await openDialog(page);
    await page.selectOption('#float-color-scheme', 'green-yellow-red');
    await page.click('#settings-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('settings-modal').classList.contains('hidden'));
    assert.deepEqual(await cellColors(page), { float: 'rgb(234, 179, 8)', ratio: 'rgb(249, 115, 22)' });
    assert.ok((await tableWrites()) > 0, 'the table is drawn again');
    assert.ok(await page.evaluate(() => document.querySelector('#alert-tbody .float').classList.contains('float-low-gyr')));

    await setReply(page, 'get_settings', { result: (await saved(page)).at(-1) }); // as the core keeps it
    await openDialog(page);
    await page.selectOption('#volume-color-scheme', 'yellow-red');
    await page.click('#settings-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('settings-modal').classList.contains('hidden'));
    assert.deepEqual(await cellColors(page), { float: 'rgb(234, 179, 8)', ratio: 'rgb(234, 179, 8)' });
    await page.context().close();
  });
});

describe('first use', { timeout: 120_000 }, () => {
  test('while the alert feed is down the empty table offers the settings; once connected it does not', async () => {
    const page = await shared.open({
      replies: baseReplies({ get_connection_status: { result: { connected: false, protocol: 'WebSocket' } } }),
    });
    assert.equal(await page.isVisible('#first-use-settings-btn'), true);
    assert.match(await page.textContent('.empty-state'), /not reachable or not configured/);
    assert.match(await page.textContent('.empty-state'), /No alerts yet/);
    await page.click('#first-use-settings-btn');
    assert.equal(await isOpen(page), true);
    await page.click('#settings-cancel');

    await page.evaluate(() => window.__fire('connection-status', { connected: true, protocol: 'WebSocket' }));
    assert.equal(await page.isVisible('#first-use-settings-btn'), false);
    await page.context().close();
  });
});
