// Render scheduler: event-driven changes mark sections dirty; one animation frame draws them
// in a fixed order. The sections are also how one area redraws another's view at once
// (drawNow), so the areas need not import each other.

import { SLOW_MS } from './diagnostics.js';

const ORDER = ['symbols', 'stats', 'alerts', 'new-alerts', 'news', 'patterns'];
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

function draw(name, fromScheduler) {
  const drawer = drawers.get(name);
  try {
    if (drawer) drawer({ fromScheduler });
  } catch (err) {
    console.error(`Drawing ${name} failed:`, err);
  }
}

// Draws the named sections now, in the scheduler's order; a pending frame then skips them
// unless they are marked again.
export function drawNow(...sections) {
  for (const name of ORDER) {
    if (!sections.includes(name)) continue;
    dirty.delete(name);
    draw(name, false);
  }
}

function flushRenders() {
  pendingFrame = null;
  const started = performance.now();
  const drawn = [];
  for (const name of ORDER) {
    if (!dirty.has(name)) continue;
    dirty.delete(name);
    drawn.push(name);
    draw(name, true);
  }
  const took = performance.now() - started;
  if (took > SLOW_MS) {
    console.warn(`[DIAG] _flushRenders took ${Math.round(took)}ms [${drawn.join(',')}]`);
  }
}
