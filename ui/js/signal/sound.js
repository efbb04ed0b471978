// Alert tones, all on one shared audio context so tones never each hold a new device.

import { state } from '../base/state.js';

export const SOUNDS = {
  beep: { frequency: 880, duration: 0.15, wave: 'sine' },
  chime: { frequency: 1200, duration: 0.3, wave: 'sine', decay: true },
  ding: { frequency: 1000, duration: 0.1, wave: 'triangle' },
  blip: { frequency: 600, duration: 0.08, wave: 'square' },
  alert: { frequency: 440, duration: 0.2, wave: 'sawtooth', repeat: 2 },
  gong: { frequency: 220, duration: 0.5, wave: 'sine', decay: true },
  tick: { frequency: 2000, duration: 0.03, wave: 'square' },
  rise: { frequency: 500, to: 1000, duration: 0.2, wave: 'triangle' },
  fall: { frequency: 1000, to: 500, duration: 0.2, wave: 'triangle' },
  double: { frequency: 1320, duration: 0.07, wave: 'sine', repeat: 2 },
};

// The palette's names as the dialogs list them.
export const SOUND_LABELS = {
  beep: 'Beep', chime: 'Chime', ding: 'Ding', blip: 'Blip', alert: 'Alert',
  gong: 'Gong', tick: 'Tick', rise: 'Rise', fall: 'Fall', double: 'Double',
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
  // a sweep says "up" or "down" without a second tone
  if (def.to) {
    osc.frequency.setValueAtTime(def.frequency, ctx.currentTime);
    osc.frequency.exponentialRampToValueAtTime(def.to, ctx.currentTime + def.duration);
  }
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
  playSound(state.soundType);
}

// One palette tone by name (an unknown name plays the beep, "none" nothing), while sounds are on.
export function playSound(name) {
  if (!state.audioEnabled || name === 'none') return;
  const def = Object.hasOwn(SOUNDS, name) ? SOUNDS[name] : SOUNDS.beep;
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
