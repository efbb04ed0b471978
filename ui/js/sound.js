// Alert tones, all on one shared audio context so tones never each hold a new device.

import { state } from './state.js';

export const SOUNDS = {
  beep: { frequency: 880, duration: 0.15, wave: 'sine' },
  chime: { frequency: 1200, duration: 0.3, wave: 'sine', decay: true },
  ding: { frequency: 1000, duration: 0.1, wave: 'triangle' },
  blip: { frequency: 600, duration: 0.08, wave: 'square' },
  alert: { frequency: 440, duration: 0.2, wave: 'sawtooth', repeat: 2 },
};

let context = null;

function sharedContext() {
  if (!context || context.state === 'closed') {
    const Ctor = window.AudioContext || window.webkitAudioContext;
    context = new Ctor();
  }
  if (context.state === 'suspended') context.resume().catch(() => {});
  return context;
}

function playTone(def, volume) {
  const ctx = sharedContext();
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = def.wave;
  osc.frequency.value = def.frequency;
  osc.connect(gain);
  gain.connect(ctx.destination);
  const start = ctx.currentTime;
  const end = start + def.duration;
  gain.gain.setValueAtTime(volume, start);
  if (!def.decay) gain.gain.setValueAtTime(volume, Math.max(start, end - 0.02));
  gain.gain.exponentialRampToValueAtTime(0.001, end);
  osc.start(start);
  osc.stop(end);
}

export function playAlertSound() {
  if (!state.audioEnabled) return;
  const def = Object.hasOwn(SOUNDS, state.soundType) ? SOUNDS[state.soundType] : SOUNDS.beep;
  const volume = state.soundVolume;
  try {
    playTone(def, volume);
    for (let i = 1; i < (def.repeat ?? 1); i += 1) {
      setTimeout(() => {
        try {
          playTone(def, volume);
        } catch (err) {
          console.error('Alert tone failed:', err);
        }
      }, i * (def.duration * 1000 + 50));
    }
  } catch (err) {
    console.error('Alert tone failed:', err);
  }
}

export function loadSoundSettings(settings) {
  state.audioEnabled = settings.audio_alerts !== false;
  state.soundType = typeof settings.alert_sound === 'string' ? settings.alert_sound : 'beep';
  const vol = typeof settings.sound_volume === 'number' ? settings.sound_volume : 30;
  state.soundVolume = vol / 100;
}
