// Which tone an alert plays: one cell per tier (A, B) and alert kind, each a tone and an on/off
// switch. Cells not stored keep their default: the Alert Sound, on for tier A and off for B,
// which is how the window sounded before the table existed. A cell's tone '' follows the Alert
// Sound, so changing that choice still changes every default cell.

import { ALERT_TYPES } from '../base/format.js';

export const TONE_TIERS = ['A', 'B'];
export const TONE_KINDS = Object.entries(ALERT_TYPES).map(([kind, t]) => ({ kind, label: t.label }));

export function defaultCell(tier) {
  return { tone: '', on: tier === 'A' };
}

// The cell of `tier` and `kind` in the stored list (`alert_tones`), or its default.
export function toneCell(cells, tier, kind) {
  const found = Array.isArray(cells) ? cells.find((c) => c?.tier === tier && c?.kind === kind) : null;
  if (!found) return defaultCell(tier);
  return { tone: typeof found.tone === 'string' ? found.tone : '', on: found.on === true };
}

// The tone to play for an alert of `tier` and `kind`: a palette name, '' for the Alert Sound,
// or null for silence.
export function toneToPlay(settings, tier, kind) {
  const t = String(tier ?? '').toUpperCase();
  if (!TONE_TIERS.includes(t)) return null;
  const cell = toneCell(settings?.alert_tones, t, kind);
  if (!cell.on || cell.tone === 'none') return null;
  return cell.tone;
}

// The cells worth storing: only those that differ from their default.
export function storedCells(cells) {
  return cells
    .filter((c) => {
      const d = defaultCell(c.tier);
      return c.tone !== d.tone || c.on !== d.on;
    })
    .map((c) => ({ tier: c.tier, kind: c.kind, tone: c.tone, on: c.on }));
}
