// The pattern pane: chart-pattern alerts for the symbols on the user's pattern watchlist.

import { countEvent } from '../base/diagnostics.js';
import { el } from '../base/dom.js';
import { formatTime } from '../base/format.js';
import { makeFlasher } from './pane_rows.js';
import { scheduleRender } from '../base/scheduler.js';
import { state } from '../base/state.js';

const $ = (id) => document.getElementById(id);
const flashFirstRow = makeFlasher();

export const MAX_PATTERNS = 100;

export function addPattern(pattern) {
  countEvent();
  state.patternAlerts.unshift(pattern);
  if (state.patternAlerts.length > MAX_PATTERNS) state.patternAlerts.length = MAX_PATTERNS;
  scheduleRender('patterns');
}

const lower = (v) => (v === undefined || v === null ? '' : String(v).toLowerCase());

export function patternDirection(direction) {
  const d = lower(direction);
  if (d === 'long') return { sign: '▲', cls: 'long' };
  if (d === 'short') return { sign: '▼', cls: 'short' };
  return { sign: '●', cls: 'neutral' };
}

export function patternTier(tier) {
  const t = lower(tier);
  const text = t ? Array.from(String(tier))[0].toUpperCase() : 'C';
  const cls = t === 'a' ? 'tier-a' : t === 'b' ? 'tier-b' : t === 'fade' ? 'tier-fade' : 'tier-c';
  return { text, cls };
}

function patternType(type) {
  return type === undefined || type === null || type === '' ? 'unknown' : String(type).replaceAll('_', ' ');
}

function patternPrice(price) {
  const n = typeof price === 'number' ? price : Number(price ?? NaN);
  return `@$${(Number.isFinite(n) ? n : 0).toFixed(2)}`;
}

function patternRow(p) {
  const row = el('div', 'pattern-item');
  row.setAttribute('data-symbol', String(p.symbol ?? ''));
  const dir = patternDirection(p.direction);
  const tier = patternTier(p.tier);
  row.append(
    el('span', 'pattern-symbol', p.symbol ?? ''),
    el('span', `pattern-direction ${dir.cls}`, dir.sign),
    el('span', 'pattern-type', patternType(p.pattern_type)),
    el('span', 'pattern-price', patternPrice(p.entry_price)),
    el('span', `pattern-tier ${tier.cls}`, tier.text),
    el('span', 'pattern-time', formatTime(p.timestamp)),
  );
  return row;
}

export function renderPatterns({ fromScheduler = false } = {}) {
  const list = $('pattern-list');
  const selected = state.selectedSymbols;
  const narrow = state.filterPatternsBySymbol && selected.size > 0;
  const shown = narrow ? state.patternAlerts.filter((p) => selected.has(p.symbol)) : state.patternAlerts;
  const frag = document.createDocumentFragment();
  for (const p of shown) frag.append(patternRow(p));
  list.replaceChildren(frag);
  flashFirstRow(list, '.pattern-item', shown[0], fromScheduler);
}

export function wirePatterns({ openDossier, showContextMenu, saveFilterSettings }) {
  const list = $('pattern-list');
  list.addEventListener('click', (e) => {
    const row = e.target.closest('.pattern-item');
    if (row) openDossier(row.getAttribute('data-symbol'));
  });
  list.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('.pattern-item');
    if (!row) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, row.getAttribute('data-symbol'));
  });
  $('filter-patterns-by-symbol').addEventListener('change', (e) => {
    state.filterPatternsBySymbol = e.target.checked;
    renderPatterns();
    saveFilterSettings();
  });
}
