// The settings dialog's Signals section: the cooldown, the tone table, speech, the watchlist
// limit and the highlighted news tone. Filled from the record on opening, read back on save.

import { invoke } from '../base/bridge.js';
import { el } from '../base/dom.js';
import { playAlertSound, playSound, SOUND_LABELS, SOUNDS } from '../signal/sound.js';
import { storedCells, toneCell, TONE_KINDS, TONE_TIERS } from '../signal/tone_table.js';

const $ = (id) => document.getElementById(id);

const DEFAULT_COOLDOWN = 30;
const SPEECH_BOXES = ['speak-tier-a', 'speak-tier-b', 'speak-tier-c'];

function toneSelect(withAlertSound) {
  const select = el('select', 'tone-choice');
  if (withAlertSound) select.append(new Option('Alert Sound', ''));
  for (const name of Object.keys(SOUNDS)) select.append(new Option(SOUND_LABELS[name] ?? name, name));
  select.append(new Option('None', 'none'));
  return select;
}

function play(tone) {
  if (tone === '') playAlertSound();
  else playSound(tone);
}

// One row per kind; each tier cell: on/off, the tone, and a test button.
function buildToneTable() {
  const body = $('tone-table').tBodies[0];
  if (body.childElementCount > 0) return;
  for (const { kind, label } of TONE_KINDS) {
    const tr = el('tr');
    tr.append(el('td', 'tone-kind', label));
    for (const tier of TONE_TIERS) {
      const td = el('td', 'tone-cell');
      td.dataset.tier = tier;
      td.dataset.kind = kind;
      const on = el('input');
      on.type = 'checkbox';
      on.className = 'tone-on';
      on.title = `Tier ${tier} ${label}: play a tone`;
      const select = toneSelect(true);
      select.title = `Tier ${tier} ${label}: tone`;
      const test = el('button', 'btn tone-test', '▶');
      test.type = 'button';
      test.title = 'Test';
      test.addEventListener('click', () => play(select.value));
      td.append(on, select, test);
      tr.append(td);
    }
    body.append(tr);
  }
  const news = $('news-include-tone');
  if (news.options.length === 0) news.replaceChildren(...toneSelect(false).options);
}

function cells() {
  return [...$('tone-table').querySelectorAll('td.tone-cell')];
}

async function showSpeechStatus() {
  const line = $('speech-status');
  line.textContent = '';
  try {
    const status = await invoke('speech_status');
    line.textContent = status?.available ? '' : `Speech unavailable: ${status?.detail ?? 'no speech service'}`;
  } catch (err) {
    line.textContent = 'Speech unavailable';
    console.error('Failed to read the speech status:', err);
  }
}

export function fillSignalSettings(s) {
  buildToneTable();
  const cooldown = s?.alert_cooldown_secs;
  $('alert-cooldown').value = String(typeof cooldown === 'number' ? cooldown : DEFAULT_COOLDOWN);
  $('signal-watchlist-only').checked = s?.signal_watchlist_only === true;
  const known = new Set(Object.keys(SOUNDS).concat('none'));
  $('news-include-tone').value = known.has(s?.news_include_tone) ? s.news_include_tone : 'none';
  for (const td of cells()) {
    const cell = toneCell(s?.alert_tones, td.dataset.tier, td.dataset.kind);
    td.querySelector('.tone-on').checked = cell.on;
    td.querySelector('.tone-choice').value = cell.tone === '' || known.has(cell.tone) ? cell.tone : '';
  }
  const tiers = Array.isArray(s?.speech_tiers) ? s.speech_tiers : [];
  for (const id of SPEECH_BOXES) $(id).checked = tiers.includes($(id).dataset.tier);
  showSpeechStatus();
}

// The section's keys, for the record the dialog saves.
export function signalSettingsFromForm() {
  buildToneTable();
  const cooldown = parseInt($('alert-cooldown').value, 10);
  const table = cells().map((td) => ({
    tier: td.dataset.tier,
    kind: td.dataset.kind,
    tone: td.querySelector('.tone-choice').value,
    on: td.querySelector('.tone-on').checked,
  }));
  return {
    alert_cooldown_secs: Number.isNaN(cooldown) || cooldown < 0 ? DEFAULT_COOLDOWN : cooldown,
    alert_tones: storedCells(table),
    speech_tiers: SPEECH_BOXES.filter((id) => $(id).checked).map((id) => $(id).dataset.tier),
    signal_watchlist_only: $('signal-watchlist-only').checked,
    news_include_tone: $('news-include-tone').value,
  };
}
