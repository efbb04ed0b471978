// Console-only diagnostics: event rate, blocked-thread warnings, slow drawings.

const REPORT_MS = 10_000;
const BEAT_MS = 200;
const BLOCKED_MS = 500;
export const SLOW_MS = 50;

let events = 0;
let windowStart = 0;

export function countEvent() {
  events += 1;
}

export function startDiagnostics({ alertCount, rowCount }) {
  windowStart = performance.now();
  setInterval(() => {
    const now = performance.now();
    if (events > 0) {
      const seconds = (now - windowStart) / 1000;
      console.log(
        `[DIAG] ${events} events in ${seconds.toFixed(1)}s (${(events / seconds).toFixed(1)}/s) | ` +
          `alerts: ${alertCount()} | DOM rows: ${rowCount()}`,
      );
    }
    events = 0;
    windowStart = now;
  }, REPORT_MS);

  let lastBeat = performance.now();
  setInterval(() => {
    const now = performance.now();
    const gap = now - lastBeat - BEAT_MS;
    if (gap > BLOCKED_MS) {
      console.warn(`[DIAG] page thread blocked for ${Math.round(gap)}ms`);
    }
    lastBeat = now;
  }, BEAT_MS);
}
