// The settings dialog: reads the record from the core on every opening, sends a whole new record
// on save. Keys the dialog does not edit keep the values of `currentSettings`.

import { invoke } from './bridge.js';
import { state } from './state.js';
import { FILTER_TABLE } from './filter_logic.js';
import { playAlertSound } from './sound.js';
import { heldAlertsRestyled } from './rows.js';
import { renderAlerts } from './table.js';

const $ = (id) => document.getElementById(id);

const DEFAULT_STARTUP_ALERTS = 50;
const DEFAULT_STARTUP_NEWS = 20;

// Only these two names pick the second scheme; every other value is the classic one.
export function applyColorSchemes(schemes) {
  const root = document.documentElement;
  root.dataset.floatScheme = schemes.float === 'green-cyan-red' ? 'cool' : 'classic';
  root.dataset.volumeScheme = schemes.volume === 'orange-magenta' ? 'vibrant' : 'classic';
}

export function isSettingsOpen() {
  return !$('settings-modal').classList.contains('hidden');
}

export function closeSettings() {
  $('settings-modal').classList.add('hidden');
}

function showVolume(value) {
  $('sound-volume').value = String(value);
  $('volume-display').textContent = `${value}%`;
}

const orEmpty = (v) => (typeof v === 'string' ? v : '');
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

function fillForm(s) {
  $('api-url').value = orEmpty(s.api_url);
  $('protocol').value = typeof s.protocol === 'string' && s.protocol ? s.protocol : 'ws';
  $('quic-url').value = orEmpty(s.quic_url);
  $('api-key').value = orEmpty(s.api_key);
  $('min-tier').value = s.min_tier;
  $('max-alerts').value = isNum(s.max_alerts) ? String(s.max_alerts) : '';
  $('audio-alerts').checked = s.audio_alerts === true;
  // older settings files have no such key: notifications are on unless turned off
  $('desktop-notifications').checked = s.desktop_notifications !== false;
  $('float-color-scheme').value = s.float_color_scheme || 'green-cyan-red';
  $('volume-color-scheme').value = s.volume_color_scheme || 'orange-magenta';
  $('alert-sound').value = s.alert_sound || 'beep';
  showVolume(isNum(s.sound_volume) ? s.sound_volume : 30);
  $('startup-alerts-limit').value = String(isNum(s.startup_alerts_limit) ? s.startup_alerts_limit : DEFAULT_STARTUP_ALERTS);
  $('startup-news-limit').value = String(isNum(s.startup_news_limit) ? s.startup_news_limit : DEFAULT_STARTUP_NEWS);
}

function fillFallbacks() {
  $('api-url').value = '';
  $('protocol').value = 'ws';
  $('quic-url').value = '';
  $('min-tier').value = 'C';
  $('max-alerts').value = '1000';
  $('audio-alerts').checked = true;
  $('desktop-notifications').checked = true;
}

export async function openSettings() {
  $('settings-modal').classList.remove('hidden');
  try {
    const settings = await invoke('get_settings');
    state.currentSettings = settings;
    fillForm(settings);
  } catch (err) {
    console.error('Failed to get settings:', err);
    fillFallbacks();
  }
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
  for (const row of FILTER_TABLE) settings[row.setting] = state.filters[row.flag];
  settings.max_float_filter = state.filters.max_float;
  settings.float_color_scheme = $('float-color-scheme').value;
  settings.volume_color_scheme = $('volume-color-scheme').value;
  settings.alert_sound = $('alert-sound').value;
  settings.sound_volume = wholeNumber('sound-volume', 30);
  settings.filter_news_by_symbol = state.filterNewsBySymbol;
  settings.filter_patterns_by_symbol = state.filterPatternsBySymbol;
  settings.startup_alerts_limit = wholeNumber('startup-alerts-limit', DEFAULT_STARTUP_ALERTS);
  settings.startup_news_limit = wholeNumber('startup-news-limit', DEFAULT_STARTUP_NEWS);
  return settings;
}

async function save(e) {
  // Only reached once the webview's own validation has passed.
  e.preventDefault();
  const settings = settingsFromForm();
  try {
    await invoke('update_settings', { settings });
  } catch (err) {
    console.error('Failed to save settings:', err);
    window.alert(`Failed to save settings: ${err}`);
    return;
  }
  state.currentSettings = settings;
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
