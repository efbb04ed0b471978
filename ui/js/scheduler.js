// Render scheduler: event-driven changes mark sections dirty; one animation frame draws them
// in a fixed order.

import { SLOW_MS } from './diagnostics.js';

const ORDER = ['symbols', 'stats', 'alerts', 'news', 'patterns'];
const drawers = new Map();
const dirty = new Set();
let pendingFrame = null;

export function registerSection(name, draw) {
  drawers.set(name, draw);
}

export function scheduleRender(...sections) {
  for (const s of sections) dirty.add(s);
  if (pendingFrame === null) pendingFrame = requestAnimationFrame(flushRenders);
}

function flushRenders() {
  pendingFrame = null;
  const started = performance.now();
  const drawn = [];
  for (const name of ORDER) {
    if (!dirty.has(name)) continue;
    dirty.delete(name);
    drawn.push(name);
    const draw = drawers.get(name);
    try {
      if (draw) draw({ fromScheduler: true });
    } catch (err) {
      console.error(`Drawing ${name} failed:`, err);
    }
  }
  const took = performance.now() - started;
  if (took > SLOW_MS) {
    console.warn(`[DIAG] _flushRenders took ${Math.round(took)}ms [${drawn.join(',')}]`);
  }
}
