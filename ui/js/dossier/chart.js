// The dossier's live candlestick chart: candles with volume beneath, the alert's marker and
// price line, a refresh every 5 s that keeps the user's zoom and scroll, and the timeframe
// buttons. Only one chart lives at a time; removeChart() disposes it with its timer and observer.

import { invoke } from '../base/bridge.js';
import {
  alertMarker,
  barsToSeries,
  chartLocale,
  chartOffsetSeconds,
  chartTime,
  DOWN_COLOR,
  markerIndex,
  UP_COLOR,
} from './chart_data.js';
import { state } from '../base/state.js';

const $ = (id) => document.getElementById(id);

export const CHART_HEIGHT = 280;
const BAR_LIMIT = 1000;
const REFRESH_MS = 5000;

export const CANDLE_COLORS = {
  upColor: UP_COLOR,
  borderUpColor: UP_COLOR,
  wickUpColor: UP_COLOR,
  downColor: DOWN_COLOR,
  borderDownColor: DOWN_COLOR,
  wickDownColor: DOWN_COLOR,
};

let chartTimeframe = '5s';
let chart = null;
let candleSeries = null;
let volumeSeries = null;
let refreshTimer = null;
let resizeObserver = null;
// Bumped whenever the chart is replaced or removed: an answer that arrives for an older chart
// (another symbol, another timeframe, a closed dossier) is dropped instead of drawn.
let generation = 0;
let marker = { timestamp: null, price: null };

export function chartOptions(width, timeframe) {
  const lc = window.LightweightCharts;
  return {
    width,
    height: CHART_HEIGHT,
    layout: { background: { color: '#131722' }, textColor: '#9B9EA3', attributionLogo: false },
    grid: { vertLines: { color: '#1E222D' }, horzLines: { color: '#1E222D' } },
    crosshair: { mode: lc.CrosshairMode.Normal },
    rightPriceScale: { borderColor: '#2B2B43' },
    // The kit keeps the first time label inside the chart only while the left edge is fixed: a
    // loose one is cut at the edge, and a cut "10:00" reads "0:00".
    timeScale: {
      borderColor: '#2B2B43', timeVisible: timeframe !== 'D', secondsVisible: timeframe === '5s', fixLeftEdge: true,
    },
    localization: { locale: chartLocale(navigator.language) },
  };
}

// The alert the user came from; either part may be absent. Kept across re-created charts.
export function setChartMarker(timestamp, price) {
  marker = {
    timestamp: typeof timestamp === 'string' && timestamp !== '' ? timestamp : null,
    price: typeof price === 'number' && Number.isFinite(price) && price > 0 ? price : null,
  };
}

export function currentTimeframe() {
  return chartTimeframe;
}

function setStatus(text) {
  $('dossier-chart-status').textContent = text;
}

function stopRefresh() {
  if (refreshTimer !== null) clearInterval(refreshTimer);
  refreshTimer = null;
}

export function removeChart() {
  generation += 1;
  stopRefresh();
  resizeObserver?.disconnect();
  resizeObserver = null;
  chart?.remove();
  chart = null;
  candleSeries = null;
  volumeSeries = null;
}

function createDossierChart() {
  removeChart();
  const container = $('dossier-chart');
  chart = window.LightweightCharts.createChart(container, chartOptions(container.clientWidth, chartTimeframe));
  candleSeries = chart.addCandlestickSeries(CANDLE_COLORS);
  volumeSeries = chart.addHistogramSeries({ color: UP_COLOR, priceFormat: { type: 'volume' }, priceScaleId: '' });
  chart.priceScale('').applyOptions({ scaleMargins: { top: 0.8, bottom: 0 } });
  // The panel's width follows the window's: the chart follows its container.
  const own = chart;
  resizeObserver = new ResizeObserver(() => {
    const width = container.clientWidth;
    if (width > 0) own.resize(width, CHART_HEIGHT);
  });
  resizeObserver.observe(container);
}

function drawMarker(candles, offset) {
  if (marker.timestamp === null) return;
  const i = markerIndex(candles, chartTime(marker.timestamp, offset), chartTimeframe === 'D');
  if (i >= 0) candleSeries.setMarkers([alertMarker(candles[i].time)]);
}

async function initialLoad(symbol) {
  // Any earlier chart's timer stops now, so it cannot refresh under the new timeframe.
  stopRefresh();
  generation += 1;
  const asked = generation;
  setStatus('Loading...');
  try {
    const reply = await invoke('fetch_candles', { symbol, timeframe: chartTimeframe, limit: BAR_LIMIT });
    if (asked !== generation) return;
    const bars = Array.isArray(reply) ? reply : [];
    createDossierChart();
    if (bars.length === 0) {
      setStatus('No bar data available');
      return;
    }
    const offset = chartOffsetSeconds(chartTimeframe);
    const { candles, volumes } = barsToSeries(bars, offset);
    candleSeries.setData(candles);
    volumeSeries.setData(volumes);
    chart.timeScale().fitContent();
    drawMarker(candles, offset);
    if (marker.price !== null) {
      candleSeries.createPriceLine({
        price: marker.price,
        color: '#ff9800',
        lineWidth: 1,
        lineStyle: window.LightweightCharts.LineStyle.Dashed,
        axisLabelVisible: true,
        title: 'Alert',
      });
    }
    setStatus(`${bars.length} bars · ${chartTimeframe}`);
    const live = generation;
    refreshTimer = setInterval(() => {
      if (state.dossierSymbol && live === generation) loadChart(state.dossierSymbol, true);
    }, REFRESH_MS);
  } catch (err) {
    if (asked !== generation) return;
    console.error('Failed to load chart:', err);
    removeChart();
    setStatus('Failed to load chart data');
  }
}

async function refresh(symbol) {
  if (!chart) return;
  const asked = generation;
  try {
    const reply = await invoke('fetch_candles', { symbol, timeframe: chartTimeframe, limit: BAR_LIMIT });
    if (asked !== generation || !chart) return;
    const bars = Array.isArray(reply) ? reply : [];
    if (bars.length === 0) return;
    let range = null;
    try {
      range = chart.timeScale().getVisibleLogicalRange();
    } catch {
      range = null;
    }
    const offset = chartOffsetSeconds(chartTimeframe);
    const { candles, volumes } = barsToSeries(bars, offset);
    candleSeries.setData(candles);
    volumeSeries.setData(volumes);
    if (range) chart.timeScale().setVisibleLogicalRange(range);
    drawMarker(candles, offset);
    setStatus(`${bars.length} bars · ${chartTimeframe}`);
  } catch {
    // a failed refresh keeps the last data on screen
  }
}

export function loadChart(symbol, isRefresh = false) {
  return isRefresh ? refresh(symbol) : initialLoad(symbol);
}

export function wireChartControls() {
  for (const btn of document.querySelectorAll('.chart-tf-btn')) {
    btn.addEventListener('click', () => {
      for (const b of document.querySelectorAll('.chart-tf-btn')) b.classList.toggle('active', b === btn);
      chartTimeframe = btn.dataset.tf;
      if (state.dossierSymbol) loadChart(state.dossierSymbol, false);
    });
  }
}
