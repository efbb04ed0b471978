// Bars from the service as the chart kit takes them. Pure: no DOM, no kit, so the page tests
// can import this module straight into node.

export const UP_COLOR = '#26a69a';
export const DOWN_COLOR = '#ef5350';
const UP_VOLUME = 'rgba(38, 166, 154, 0.4)';
const DOWN_VOLUME = 'rgba(239, 83, 80, 0.4)';

// The kit formats with the page's language by default, and a desktop whose locale is "C" or
// "POSIX" gives the page a tag that is no language at all: the kit would throw on every chart.
export function chartLocale(language) {
  try {
    const tag = String(language ?? '').replace(/\..*$/, '').replace(/_/g, '-');
    return Intl.getCanonicalLocales(tag)[0] ?? 'en-US';
  } catch {
    return 'en-US';
  }
}

// Seconds to add to a UTC instant so the kit, which draws times as UTC, reads local time.
// East of Greenwich is positive.
export function localOffsetSeconds(at = new Date()) {
  return -at.getTimezoneOffset() * 60;
}

// The shift for bars of `timeframe`. Daily bars stand for calendar days and come at midnight
// UTC: shifted like intraday bars, every day would be dated a day early west of Greenwich.
export function chartOffsetSeconds(timeframe, at = new Date()) {
  return timeframe === 'D' ? 0 : localOffsetSeconds(at);
}

// Whole Unix seconds of an instant in text form, shifted; NaN when it cannot be read.
export function chartTime(ts, offsetSeconds) {
  const ms = typeof ts === 'string' && ts !== '' ? Date.parse(ts) : NaN;
  return Number.isNaN(ms) ? NaN : Math.floor(ms / 1000) + offsetSeconds;
}

// The service sends newest first; the kit wants oldest first.
export function barsToSeries(bars, offsetSeconds) {
  const candles = [];
  const volumes = [];
  for (let i = bars.length - 1; i >= 0; i -= 1) {
    const b = bars[i];
    const time = chartTime(b.ts, offsetSeconds);
    candles.push({ time, open: b.open, high: b.high, low: b.low, close: b.close });
    volumes.push({ time, value: b.volume, color: b.close >= b.open ? UP_VOLUME : DOWN_VOLUME });
  }
  return { candles, volumes };
}

// Index of the candle nearest to `time`; the earliest of equally near ones; -1 for none.
export function nearestIndex(candles, time) {
  let best = -1;
  let bestDistance = Infinity;
  for (let i = 0; i < candles.length; i += 1) {
    const d = Math.abs(candles[i].time - time);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// The candle the alert marker goes on: the nearest one, or with daily bars the day that holds
// the alert (the nearest day may be the next one for an alert late in its day); -1 for none.
export function markerIndex(candles, time, daily) {
  if (!daily || Number.isNaN(time)) return nearestIndex(candles, time);
  let held = -1;
  for (let i = 0; i < candles.length && candles[i].time <= time; i += 1) held = i;
  return held >= 0 ? held : nearestIndex(candles, time);
}

export function alertMarker(time) {
  return { time, position: 'aboveBar', color: '#ff9800', shape: 'arrowDown', text: 'ALERT' };
}
