// Filter pills, float radios and banner, time range, grouping and sortable headers.

import { state } from '../base/state.js';
import { saveSettings } from '../base/settings_store.js';
import { FILTER_TABLE, filtersFromSettings } from '../base/filter_logic.js';
import { drawNow } from '../base/scheduler.js';
import { isMainWindow } from '../base/window_role.js';

export { refreshBanner } from './banner.js';

// A change of the user's own controls redraws the table at once, not in the next frame.
const renderAlerts = () => drawNow('alerts');

const $ = (id) => document.getElementById(id);

function setPills() {
  for (const row of FILTER_TABLE) $(row.id).checked = state.filters[row.flag];
}

function checkFloatRadio(value) {
  for (const radio of document.querySelectorAll('input[name="float-filter"]')) {
    if (Number(radio.value) === value) radio.checked = true;
  }
}

// The filter state with the pane switches and colour schemes, written into the settings. The
// other windows keep their own filters with the window layout instead.
export async function saveFilterSettings() {
  if (!state.currentSettings || !isMainWindow()) return;
  const changes = {};
  for (const row of FILTER_TABLE) changes[row.setting] = state.filters[row.flag];
  changes.float_color_scheme = state.colorSchemes.float;
  changes.volume_color_scheme = state.colorSchemes.volume;
  changes.filter_news_by_symbol = state.filterNewsBySymbol;
  changes.filter_patterns_by_symbol = state.filterPatternsBySymbol;
  changes.max_float_filter = state.filters.max_float;
  try {
    await saveSettings(changes);
  } catch (err) {
    console.error('Failed to save filter settings:', err);
  }
}

export function loadFilterSettings(settings) {
  state.filters = filtersFromSettings(settings);
  setPills();
  checkFloatRadio(state.filters.max_float);
}

// `filters`: flags and max_float, any missing one left as it is.
export function applyFilters(filters) {
  state.filters = { ...state.filters, ...filters };
  setPills();
  checkFloatRadio(state.filters.max_float);
  renderAlerts();
}

export function setTimeRange(minutes) {
  for (const b of document.querySelectorAll('.time-btn')) b.classList.toggle('active', Number(b.dataset.range) === minutes);
  state.timeRangeMinutes = minutes;
  renderAlerts();
}

function applyAndSave() {
  renderAlerts();
  saveFilterSettings();
}

function setAll(on) {
  for (const row of FILTER_TABLE) state.filters[row.flag] = on;
  state.filters.max_float = 0;
  setPills();
  $('filter-float-off').checked = true;
  applyAndSave();
}

export function setFloatLimit(value) {
  state.filters.max_float = value;
  state.bannerDismissed = false;
  applyAndSave();
}

export function refreshSortIndicators() {
  for (const th of document.querySelectorAll('th.sortable')) {
    const current = th.dataset.sort === state.sortColumn;
    th.classList.toggle('sorted', current);
    th.classList.toggle('desc', current && state.sortDirection === 'desc');
    th.querySelector('.sort-icon').textContent = current
      ? state.sortDirection === 'asc'
        ? '▲'
        : '▼'
      : '▼';
  }
}

export function sortBy(column) {
  if (state.sortColumn === column) {
    state.sortDirection = state.sortDirection === 'desc' ? 'asc' : 'desc';
  } else {
    state.sortColumn = column;
    state.sortDirection = 'desc';
  }
  refreshSortIndicators();
  renderAlerts();
}

export function setGrouping(on) {
  state.groupingEnabled = on;
  $('group-alerts').checked = on;
  renderAlerts();
}

export function toggleGroup(key) {
  if (state.expandedGroups.has(key)) state.expandedGroups.delete(key);
  else state.expandedGroups.add(key);
  renderAlerts();
}

export function wireFilters() {
  for (const row of FILTER_TABLE) {
    $(row.id).addEventListener('change', (e) => {
      state.filters[row.flag] = e.target.checked;
      applyAndSave();
    });
  }
  for (const radio of document.querySelectorAll('input[name="float-filter"]')) {
    radio.addEventListener('change', (e) => {
      if (e.target.checked) setFloatLimit(Number(e.target.value));
    });
  }
  $('filters-all-btn').addEventListener('click', () => setAll(true));
  $('filters-clear-btn').addEventListener('click', () => setAll(false));
  $('filter-banner-clear').addEventListener('click', () => {
    $('filter-float-off').checked = true;
    setFloatLimit(0);
  });
  $('filter-banner-dismiss').addEventListener('click', () => {
    state.bannerDismissed = true;
    $('active-filter-banner').classList.add('hidden');
  });
  for (const btn of document.querySelectorAll('.time-btn')) {
    btn.addEventListener('click', () => setTimeRange(Number(btn.dataset.range)));
  }
  $('group-alerts').addEventListener('change', (e) => setGrouping(e.target.checked));
  for (const th of document.querySelectorAll('th.sortable')) {
    th.addEventListener('click', () => sortBy(th.dataset.sort));
  }
}
