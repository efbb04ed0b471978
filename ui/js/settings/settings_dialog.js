// The settings dialog: reads the record from the core on every opening, sends a whole new record
// on save. Keys the dialog does not edit keep the values of `currentSettings`. The API key is
// sent as a change only when the user edited its field, and never stays in the form once the
// dialog is closed.

import { heldAlertsRestyled, state } from '../base/state.js';
import { FILTER_TABLE } from '../base/filter_logic.js';
import { playAlertSound, SOUNDS } from '../signal/sound.js';
import { renderAlerts } from '../table/table.js';
import { raiseOverlay } from '../base/escape.js';
import { readSettings, saveSettings } from '../base/settings_store.js';
import { fillSignalSettings, signalSettingsFromForm } from './signal_settings.js';
import { isMainWindow } from '../base/window_role.js';

const $ = (id) => document.getElementById(id);

const DEFAULT_STARTUP_ALERTS = 50;
const DEFAULT_STARTUP_NEWS = 20;
const DEFAULT_JOURNAL_DAYS = 30;
const DEFAULT_JOURNAL_MB = 2048;
const COOL_FLOAT = 'green-cyan-red';
const VIBRANT_VOLUME = 'orange-magenta';

// Only these two names pick the second scheme; every other value is the classic one.
export function applyColorSchemes(schemes) {
  const root = document.documentElement;
  root.dataset.floatScheme = schemes.float === COOL_FLOAT ? 'cool' : 'classic';
  root.dataset.volumeScheme = schemes.volume === VIBRANT_VOLUME ? 'vibrant' : 'classic';
}

// Each choice shows the value the app acts on, which is also what Save sends back: a stored
// value that matches no option would leave the choice empty and be saved as "". The tier is
// read as the core reads it (one letter, any case; anything else is C), the protocol is QUIC
// only as exactly "quic", an unknown tone plays the beep, and a colour scheme other than the
// second one (or a missing one, which is the second) is the classic one.
const CHOICES = {
  'min-tier': (s) => {
    const t = typeof s.min_tier === 'string' ? s.min_tier.toUpperCase() : '';
    return t === 'A' || t === 'B' ? t : 'C';
  },
  protocol: (s) => (s.protocol === 'quic' ? 'quic' : 'ws'),
  'alert-sound': (s) => (typeof s.alert_sound === 'string' && Object.hasOwn(SOUNDS, s.alert_sound) ? s.alert_sound : 'beep'),
  'float-color-scheme': (s) => {
    const v = s.float_color_scheme;
    return typeof v !== 'string' || v === COOL_FLOAT ? COOL_FLOAT : 'green-yellow-red';
  },
  'volume-color-scheme': (s) => {
    const v = s.volume_color_scheme;
    return typeof v !== 'string' || v === VIBRANT_VOLUME ? VIBRANT_VOLUME : 'yellow-red';
  },
};

// The key the field was last filled with: the user edited the key when the field (trimmed)
// says anything else at Save.
let filledKey = '';
// Bumped by every opening and closing: a settings read answered after the dialog closed or
// opened again must not fill it.
let opening = 0;

export function isSettingsOpen() {
  return !$('settings-modal').classList.contains('hidden');
}

function setKeyField(key) {
  $('api-key').value = key;
  filledKey = key.trim();
}

function keyEdited() {
  return $('api-key').value.trim() !== filledKey;
}

// The key leaves the page's form with the dialog: the field is emptied and masked again, and
// filled from a fresh read at the next opening.
export function closeSettings() {
  opening += 1;
  $('settings-modal').classList.add('hidden');
  setKeyField('');
  $('api-key').type = 'password';
  $('apikey-toggle').title = 'Show/hide key';
}

function showVolume(value) {
  $('sound-volume').value = String(value);
  $('volume-display').textContent = `${value}%`;
}

const orEmpty = (v) => (typeof v === 'string' ? v : '');
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

function fillForm(s) {
  $('api-url').value = orEmpty(s.api_url);
  $('quic-url').value = orEmpty(s.quic_url);
  setKeyField(orEmpty(s.api_key));
  for (const [id, canonical] of Object.entries(CHOICES)) $(id).value = canonical(s);
  $('max-alerts').value = isNum(s.max_alerts) ? String(s.max_alerts) : '';
  $('audio-alerts').checked = s.audio_alerts === true;
  // older settings files have no such keys: notifications and gap fill are on unless turned off
  $('desktop-notifications').checked = s.desktop_notifications !== false;
  $('gap-fill').checked = s.gap_fill !== false;
  showVolume(isNum(s.sound_volume) ? s.sound_volume : 30);
  $('startup-alerts-limit').value = String(isNum(s.startup_alerts_limit) ? s.startup_alerts_limit : DEFAULT_STARTUP_ALERTS);
  $('startup-news-limit').value = String(isNum(s.startup_news_limit) ? s.startup_news_limit : DEFAULT_STARTUP_NEWS);
  $('journal-retention-days').value = String(isNum(s.journal_retention_days) ? s.journal_retention_days : DEFAULT_JOURNAL_DAYS);
  $('journal-max-mb').value = String(isNum(s.journal_max_mb) ? s.journal_max_mb : DEFAULT_JOURNAL_MB);
  fillSignalSettings(s);
}

function fillFallbacks() {
  $('api-url').value = '';
  $('protocol').value = 'ws';
  $('quic-url').value = '';
  $('min-tier').value = 'C';
  $('max-alerts').value = '1000';
  $('audio-alerts').checked = true;
  $('desktop-notifications').checked = true;
  $('gap-fill').checked = true;
  fillSignalSettings({});
}

export async function openSettings() {
  const mine = ++opening;
  raiseOverlay('settings-modal');
  $('settings-modal').classList.remove('hidden');
  try {
    const settings = await readSettings();
    if (mine !== opening) return;
    state.currentSettings = settings;
    fillForm(settings);
  } catch (err) {
    if (mine !== opening) return;
    console.error('Failed to get settings:', err);
    fillFallbacks();
  }
}

// The core took a key from the secret store after the page read the settings: an open dialog
// shows it, unless the user is already editing the field.
export function settingsChanged(settings) {
  if (!isSettingsOpen() || keyEdited()) return;
  setKeyField(orEmpty(settings?.api_key));
}

function wholeNumber(id, fallback) {
  const n = parseInt($(id).value, 10);
  return Number.isNaN(n) ? fallback : n;
}

// The record to send: the current one with the dialog's keys, the filter state and the pane
// switches written over it. An empty base URL or key is null.
export function settingsFromForm() {
  const apiUrl = $('api-url').value.trim();
  const apiKey = $('api-key').value.trim();
  const settings = { ...(state.currentSettings ?? {}) };
  settings.api_url = apiUrl || null;
  settings.api_key = apiKey || null;
  settings.protocol = $('protocol').value;
  settings.quic_url = $('quic-url').value.trim();
  settings.min_tier = $('min-tier').value;
  settings.max_alerts = wholeNumber('max-alerts', null);
  settings.audio_alerts = $('audio-alerts').checked;
  settings.desktop_notifications = $('desktop-notifications').checked;
  settings.gap_fill = $('gap-fill').checked;
  // Another window's filters are its own, kept with the layout: the settings keep the main's.
  const main = isMainWindow();
  if (main) for (const row of FILTER_TABLE) settings[row.setting] = state.filters[row.flag];
  if (main) settings.max_float_filter = state.filters.max_float;
  settings.float_color_scheme = $('float-color-scheme').value;
  settings.volume_color_scheme = $('volume-color-scheme').value;
  settings.alert_sound = $('alert-sound').value;
  settings.sound_volume = wholeNumber('sound-volume', 30);
  if (main) settings.filter_news_by_symbol = state.filterNewsBySymbol;
  if (main) settings.filter_patterns_by_symbol = state.filterPatternsBySymbol;
  settings.startup_alerts_limit = wholeNumber('startup-alerts-limit', DEFAULT_STARTUP_ALERTS);
  settings.startup_news_limit = wholeNumber('startup-news-limit', DEFAULT_STARTUP_NEWS);
  settings.journal_retention_days = wholeNumber('journal-retention-days', DEFAULT_JOURNAL_DAYS);
  settings.journal_max_mb = wholeNumber('journal-max-mb', DEFAULT_JOURNAL_MB);
  Object.assign(settings, signalSettingsFromForm());
  return settings;
}

async function save(e) {
  // Only reached once the webview's own validation has passed.
  e.preventDefault();
  const settings = settingsFromForm();
  try {
    await saveSettings(settings, { keyEdited: keyEdited() });
  } catch (err) {
    console.error('Failed to save settings:', err);
    window.alert(`Failed to save settings: ${err}`);
    return;
  }
  state.audioEnabled = settings.audio_alerts;
  const before = state.colorSchemes;
  state.colorSchemes = { float: settings.float_color_scheme, volume: settings.volume_color_scheme };
  if (before.float !== state.colorSchemes.float || before.volume !== state.colorSchemes.volume) {
    applyColorSchemes(state.colorSchemes);
    heldAlertsRestyled();
    renderAlerts();
  }
  state.soundType = settings.alert_sound;
  state.soundVolume = settings.sound_volume / 100;
  closeSettings();
}

function toggleKey() {
  const field = $('api-key');
  const reveal = field.type === 'password';
  field.type = reveal ? 'text' : 'password';
  $('apikey-toggle').title = reveal ? 'Hide key' : 'Show key';
}

export function wireSettingsDialog() {
  $('settings-btn').addEventListener('click', openSettings);
  $('settings-close').addEventListener('click', closeSettings);
  $('settings-cancel').addEventListener('click', closeSettings);
  $('settings-modal').querySelector('.modal-backdrop').addEventListener('click', closeSettings);
  $('settings-form').addEventListener('submit', save);
  $('apikey-toggle').addEventListener('click', toggleKey);
  $('sound-volume').addEventListener('input', (e) => {
    const value = parseInt(e.target.value, 10);
    showVolume(value);
    state.soundVolume = value / 100;
  });
  $('test-sound-btn').addEventListener('click', () => playAlertSound());
  // Buttons drawn elsewhere (the empty table's first-use hint) open the dialog by this mark.
  document.addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest('[data-action="open-settings"]')) openSettings();
  });
}
