// Page state shared between the areas. Each area owns the fields its comment names; others
// only read them.

import { defaultFilters } from './filter_logic.js';

export const MAX_RENDERED_ALERTS = 200;
export const MAX_TABLE_ROWS = 3 * MAX_RENDERED_ALERTS;
export const DEFAULT_MAX_ALERTS = 1000;

export const state = {
  // table (main window)
  alerts: [],
  currentSettings: null,
  isPaused: false,
  pausedAlerts: [],
  colorSchemes: { float: 'green-cyan-red', volume: 'orange-magenta' },
  // filters, grouping, sorting, sound
  filters: defaultFilters(),
  bannerDismissed: false,
  timeRangeMinutes: 0,
  groupingEnabled: false,
  expandedGroups: new Set(),
  sortColumn: 'time',
  sortDirection: 'desc',
  audioEnabled: true,
  soundType: 'beep',
  soundVolume: 0.3,
  // sidebar
  symbolCounts: new Map(),
  selectedSymbols: new Set(),
  lastClickedSymbol: null,
  symbolSearchQuery: '',
  mutedSymbols: new Set(),
  // panes
  patternAlerts: [],
  newsArticles: [],
  pausedNewsArticles: [],
  isNewsPaused: false,
  symbolNewsArticles: [],
  isLoadingSymbolNews: false,
  selectedNewsItem: null,
  newsContextCache: new Map(),
  filterNewsBySymbol: true,
  filterPatternsBySymbol: true,
  // start-up history of the table and of the news pane: null until asked, then 'loading',
  // 'done' or 'failed' (with the error text); shown while the list is empty
  alertHistory: { status: null, error: '' },
  newsHistory: { status: null, error: '' },
  // Bumped when held alerts change in place (news context) or the colour schemes change: table
  // rows filled before that show old values.
  lookRevision: 0,
};

export function heldAlertsRestyled() {
  state.lookRevision += 1;
}

export function maxAlerts() {
  const m = state.currentSettings?.max_alerts;
  return typeof m === 'number' && m >= 0 ? m : DEFAULT_MAX_ALERTS;
}

export function filterContext() {
  return {
    filters: state.filters,
    mutedSymbols: state.mutedSymbols,
    selectedSymbols: state.selectedSymbols,
    timeRangeMinutes: state.timeRangeMinutes,
    now: Date.now(),
  };
}
