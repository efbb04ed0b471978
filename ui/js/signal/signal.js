// What a trader hears of one alert: its tone (from the tone table) and its spoken line. The
// core asks for tier-A tones with "audio-alert" right after the row; tier-B tones are the
// page's own (the core asks only for tier A). A repeat within the cooldown, a recovered alert
// and, when so set, a symbol off the watchlist make no sound at all.

import { invoke } from '../base/bridge.js';
import { state } from '../base/state.js';
import { playAlertSound, playSound } from './sound.js';
import { toneToPlay } from './tone_table.js';
import { maySound } from './watchlist.js';

const tierOf = (alert) => String(alert?.tier_display ?? alert?.tier ?? '').toUpperCase();

// { tone: name | null, speak: boolean } for one live alert under `settings`.
export function signalFor(alert, settings, mayPlay = () => true) {
  const none = { tone: null, speak: false };
  if (!alert || alert.recovered === true || alert.cooldown_repeat === true) return none;
  if (!mayPlay(alert.symbol)) return none;
  const tier = tierOf(alert);
  const tone = settings?.audio_alerts === false ? null : toneToPlay(settings, tier, alert.alert_type);
  const speak = Array.isArray(settings?.speech_tiers) && settings.speech_tiers.includes(tier);
  return { tone, speak };
}

let lastRow = null;

// A tone from signalFor: '' is the Alert Sound, null nothing.
export function playSignalTone(tone) {
  if (tone === '') playAlertSound();
  else if (tone) playSound(tone);
}

// The one tone for a batch of alerts shown together (a replay tick): the first that sounds.
export function batchTone(alerts, settings, mayPlay = () => true) {
  for (const alert of alerts) {
    const { tone } = signalFor(alert, settings, mayPlay);
    if (tone !== null) return tone;
  }
  return null;
}

export function alertArrived(alert) {
  lastRow = alert;
  const s = signalFor(alert, state.currentSettings, maySound);
  if (tierOf(alert) === 'B') playSignalTone(s.tone);
  if (s.speak) {
    invoke('speak_alert', { symbol: String(alert.symbol), alertType: String(alert.alert_type), price: String(alert.price) })
      .catch((err) => console.error('Failed to speak an alert:', err));
  }
}

// "audio-alert": the row just received says which tone; without one, the Alert Sound.
export function audioAlertArrived() {
  if (lastRow === null) {
    playAlertSound();
    return;
  }
  playSignalTone(signalFor(lastRow, state.currentSettings, maySound).tone);
}
