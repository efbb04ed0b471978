// The one-minute chart preview beside a hovered alert row. Hover 500 ms, then one fetch; at
// most one fetch is in flight: a row hovered meanwhile waits for it and is fetched after,
// instead of one request queued per row crossed.

import { invoke } from '../base/bridge.js';
import { CANDLE_COLORS } from './chart.js';
import { barsToSeries, chartLocale, localOffsetSeconds } from './chart_data.js';
import { state } from '../base/state.js';

const $ = (id) => document.getElementById(id);

export const HOVER_MS = 500;
const BOX_W = 300;
const BOX_H = 180;
const GAP = 8;
const CHART_H = 155;

let hoverTimer = null;
let hovered = null; // { row, symbol, key } while the pointer is on an alert row
let previewChart = null;
let inFlight = false;
let wanted = null; // the row whose fetch waits for the one in flight

export function previewOptions() {
  const lc = window.LightweightCharts;
  return {
    width: BOX_W,
    height: CHART_H,
    layout: { background: { color: '#1a1e2e' }, textColor: '#9B9EA3', fontSize: 9, attributionLogo: false },
    grid: { vertLines: { color: '#1E222D' }, horzLines: { color: '#1E222D' } },
    crosshair: { mode: lc.CrosshairMode.Normal },
    rightPriceScale: { borderColor: '#2B2B43', scaleMargins: { top: 0.05, bottom: 0.05 } },
    timeScale: { borderColor: '#2B2B43', timeVisible: true, secondsVisible: false },
    handleScroll: false,
    handleScale: false,
    localization: { locale: chartLocale(navigator.language) },
  };
}

// Top-left corner of the box for a row's rectangle in a window of the given size: right of the
// row, or left of it when that would pass the right edge; never outside the window.
export function placePreview(rect, winW, winH) {
  let left = rect.right + GAP;
  if (left + BOX_W > winW) left = rect.left - BOX_W - GAP;
  left = Math.max(GAP, Math.min(left, winW - BOX_W - GAP));
  let top = Math.max(GAP, rect.top - 40);
  if (top + BOX_H > winH) top = winH - BOX_H - GAP;
  return { left, top: Math.max(0, top) };
}

function removePreviewChart() {
  previewChart?.remove();
  previewChart = null;
}

export function hidePreview() {
  clearTimeout(hoverTimer);
  hoverTimer = null;
  wanted = null;
  removePreviewChart();
  $('chart-preview').classList.add('hidden');
}

function show(target, bars) {
  const box = $('chart-preview');
  const { left, top } = placePreview(target.row.getBoundingClientRect(), window.innerWidth, window.innerHeight);
  box.style.left = `${left}px`;
  box.style.top = `${top}px`;
  $('chart-preview-title').textContent = `${target.symbol} (1m)`;
  box.classList.remove('hidden');
  removePreviewChart();
  previewChart = window.LightweightCharts.createChart($('chart-preview-chart'), previewOptions());
  const series = previewChart.addCandlestickSeries(CANDLE_COLORS);
  series.setData(barsToSeries(bars, localOffsetSeconds()).candles);
  previewChart.timeScale().fitContent();
}

async function fetchPreview(target) {
  if (inFlight) {
    wanted = target;
    return;
  }
  inFlight = true;
  try {
    const reply = await invoke('fetch_candles', { symbol: target.symbol, timeframe: '1m', limit: 120 });
    const bars = Array.isArray(reply) ? reply : [];
    // Drawn only while the pointer is still on the row it was asked for and that row is still
    // in the table (a redraw replaces rows under a resting pointer without a mouseout).
    const stillThere = hovered?.key === target.key && target.row.isConnected;
    if (stillThere && bars.length > 0 && state.dossierSymbol !== target.symbol) show(target, bars);
  } catch (err) {
    console.error('Chart preview error:', err);
  } finally {
    inFlight = false;
  }
  if (wanted) {
    const next = wanted;
    wanted = null;
    if (hovered?.key === next.key) fetchPreview(next);
  }
}

// Rows of one alert (and of one group) share symbol and alert time: they count as one row.
function rowOf(node) {
  const row = node instanceof Element ? node.closest('tbody tr[data-symbol]') : null;
  const symbol = row?.getAttribute('data-symbol');
  if (!symbol) return null;
  return { row, symbol, key: `${symbol}\u0000${row.getAttribute('data-alert-timestamp') ?? ''}` };
}

export function wirePreview(container) {
  container.addEventListener('mouseover', (e) => {
    const target = rowOf(e.target);
    if (!target) return;
    const same = hovered?.key === target.key;
    hovered = target;
    if (state.dossierSymbol === target.symbol) {
      hidePreview();
      return;
    }
    // Already shown or asked for this row: moving between its cells changes nothing.
    if (same && hoverTimer === null && (previewChart || inFlight)) return;
    clearTimeout(hoverTimer);
    hoverTimer = setTimeout(() => {
      hoverTimer = null;
      fetchPreview(target);
    }, HOVER_MS);
  });
  container.addEventListener('mouseout', (e) => {
    const from = rowOf(e.target);
    if (!from) return;
    const to = rowOf(e.relatedTarget);
    if (to?.key === from.key) return;
    hovered = null;
    hidePreview();
  });
  // Any click anywhere ends the preview; capture, so a handler that stops the click still ends it.
  document.addEventListener('click', () => {
    hovered = null;
    hidePreview();
  }, true);
}
