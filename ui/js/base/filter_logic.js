// Filter predicate, sorting and grouping of the alert list. Pure: every input is passed in,
// so the page tests can import this module straight into node.

import { isKnownType, parseInstant, formatFloatLimit } from './format.js';

// filter flag -> settings key, pill label and checkbox id.
export const FILTER_TABLE = [
  { flag: 'hod_break', setting: 'show_hod_break', label: 'HOD', id: 'filter-hod' },
  { flag: 'lod_break', setting: 'show_lod_break', label: 'LOD', id: 'filter-lod' },
  { flag: 'volume_acceleration', setting: 'show_volume_accel', label: 'VOL', id: 'filter-vol' },
  { flag: 'open_momentum', setting: 'show_open_momentum', label: 'OM', id: 'filter-om' },
  { flag: 'top_reversal', setting: 'show_top_reversal', label: 'TOP', id: 'filter-top' },
  { flag: 'bottom_reversal', setting: 'show_bottom_reversal', label: 'BOT', id: 'filter-bot' },
  { flag: 'squeeze', setting: 'show_squeeze', label: 'SQ', id: 'filter-squeeze' },
  { flag: 'micro_squeeze', setting: 'show_micro_squeeze', label: 'MSQZ', id: 'filter-msq' },
  { flag: 'fade_entry', setting: 'show_fade_entry', label: 'FADE', id: 'filter-fade' },
  { flag: 'hod_reversal', setting: 'show_hod_reversal', label: 'HODR', id: 'filter-hod-rev' },
  { flag: 'lod_bounce', setting: 'show_lod_bounce', label: 'LODB', id: 'filter-lod-bnc' },
  { flag: 'tier_a', setting: 'show_tier_a', label: 'A', id: 'filter-tier-a' },
  { flag: 'tier_b', setting: 'show_tier_b', label: 'B', id: 'filter-tier-b' },
  { flag: 'tier_c', setting: 'show_tier_c', label: 'C', id: 'filter-tier-c' },
];

export function defaultFilters() {
  const filters = { max_float: 0 };
  for (const row of FILTER_TABLE) filters[row.flag] = true;
  return filters;
}

// Flags from a settings record: on unless exactly false; max_float from max_float_filter.
export function filtersFromSettings(settings) {
  const filters = { max_float: 0 };
  for (const row of FILTER_TABLE) filters[row.flag] = settings?.[row.setting] !== false;
  const limit = settings?.max_float_filter;
  filters.max_float = typeof limit === 'number' && Number.isFinite(limit) ? limit : 0;
  return filters;
}

const TIER_FLAGS = { A: 'tier_a', B: 'tier_b', C: 'tier_c' };

const hasFloat = (alert) => typeof alert.float_shares === 'number' && alert.float_shares !== 0;

// ctx: { filters, mutedSymbols: Set, selectedSymbols: Set, timeRangeMinutes, now }
export function passesFilter(alert, ctx) {
  const { filters } = ctx;
  if (ctx.mutedSymbols?.has(alert.symbol)) return false;
  if (isKnownType(alert.alert_type) && filters[alert.alert_type] === false) return false;
  const tier = String(alert.tier_display ?? '').toUpperCase();
  if (Object.hasOwn(TIER_FLAGS, tier) && filters[TIER_FLAGS[tier]] === false) return false;
  if (filters.max_float > 0 && hasFloat(alert) && alert.float_shares > filters.max_float) return false;
  if (ctx.selectedSymbols?.size > 0 && !ctx.selectedSymbols.has(alert.symbol)) return false;
  if (ctx.timeRangeMinutes > 0) {
    const ms = parsedInstant(alert);
    const now = ctx.now ?? Date.now();
    if (!Number.isNaN(ms) && (now - ms) / 60_000 > ctx.timeRangeMinutes) return false;
  }
  return true;
}

// Held alerts that the float limit hides, whatever the other filters say.
export function countFloatHidden(alerts, maxFloat) {
  if (!(maxFloat > 0)) return 0;
  let n = 0;
  for (const a of alerts) if (hasFloat(a) && a.float_shares > maxFloat) n += 1;
  return n;
}

export function bannerText(maxFloat, hiddenCount) {
  const noun = hiddenCount === 1 ? 'alert' : 'alerts';
  return `Float ≤${formatFloatLimit(maxFloat)} — ${hiddenCount} ${noun} hidden`;
}

const TIER_RANK = { A: 1, B: 2, C: 3 };

const instantOr0 = (v) => {
  const ms = parseInstant(v);
  return Number.isNaN(ms) ? 0 : ms;
};
const numOr0 = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// An alert's timestamp never changes once held, and the time sort and the time range read all
// of them (up to 5,000) on every full render: parse each one once.
const alertInstants = new WeakMap();
const parsedInstant = (a) => {
  let ms = alertInstants.get(a);
  if (ms === undefined) {
    ms = parseInstant(a.timestamp);
    alertInstants.set(a, ms);
  }
  return ms;
};
const alertInstant = (a) => {
  const ms = parsedInstant(a);
  return Number.isNaN(ms) ? 0 : ms;
};

// Puts `alert` into the newest-first `list` after every alert not older than it (an alert
// recovered after a reconnect is older than the live ones that came since). Returns its index.
export function placeByTime(list, alert) {
  const t = alertInstant(alert);
  let i = 0;
  while (i < list.length && alertInstant(list[i]) >= t) i += 1;
  list.splice(i, 0, alert);
  return i;
}

const SORT_VALUES = {
  time: alertInstant,
  type: (a) => String(a.alert_type ?? ''),
  symbol: (a) => String(a.symbol ?? ''),
  price: (a) => numOr0(a.price),
  volume: (a) => numOr0(a.volume_ratio),
  float: (a) => numOr0(a.float_shares),
  split: (a) => instantOr0(a.reverse_split_date),
  tier: (a) => TIER_RANK[String(a.tier_display ?? '').toUpperCase()] ?? 4,
};

export const SORT_KEYS = Object.keys(SORT_VALUES);

const collator = new Intl.Collator();

// The sort key of `column` (time when unknown) and how two keys compare in `direction`:
// descending negates the comparison (rather than reversing a result) so equal alerts keep
// their order both ways.
export function sortKeyOf(column) {
  return SORT_VALUES[column] ?? SORT_VALUES.time;
}

export function keyComparer(direction) {
  const sign = direction === 'asc' ? 1 : -1;
  return (x, y) => sign * (typeof x === 'string' ? collator.compare(x, y) : x - y);
}

// `list` as {alert, key} sorted by `column` in `direction`; Array.prototype.sort is stable. Text
// keys are few (symbols, kinds) and slow to compare by locale, so the distinct ones are ranked
// once and the alerts sorted by rank.
export function sortKeyed(list, column, direction) {
  const value = sortKeyOf(column);
  const compare = keyComparer(direction);
  const keyed = list.map((alert) => ({ alert, key: value(alert), rank: 0 }));
  if (keyed.length > 0 && typeof keyed[0].key === 'string') {
    const distinct = [...new Set(keyed.map((k) => k.key))].sort(compare);
    const ranks = new Map();
    distinct.forEach((key, i) => {
      // keys the locale holds equal share a rank, as they compare equal
      ranks.set(key, i > 0 && compare(distinct[i - 1], key) === 0 ? ranks.get(distinct[i - 1]) : i);
    });
    for (const k of keyed) k.rank = ranks.get(k.key);
    keyed.sort((x, y) => x.rank - y.rank);
  } else {
    keyed.sort((x, y) => compare(x.key, y.key));
  }
  return keyed;
}

// A sorted copy.
export function sortAlerts(list, column, direction) {
  return sortKeyed(list, column, direction).map((k) => k.alert);
}

export function groupKey(alert) {
  return `${alert.symbol}:${alert.alert_type}`;
}

// Groups in the order of their first member; members keep the sorted order. With `limit`,
// only the first `limit` groups (each with all its members).
export function groupAlerts(sorted, limit = Infinity) {
  // symbol -> kind -> group: no key text is made for an alert whose group exists
  const groups = new Map();
  const out = [];
  for (const alert of sorted) {
    let kinds = groups.get(alert.symbol);
    if (!kinds) groups.set(alert.symbol, (kinds = new Map()));
    let g = kinds.get(alert.alert_type);
    if (!g) {
      g = { key: groupKey(alert), representative: alert, members: [], count: 0 };
      kinds.set(alert.alert_type, g);
      if (out.length < limit) out.push(g);
      else g.members = null; // counted only
    }
    g.members?.push(alert);
    g.count += 1;
  }
  return out;
}

// Key of an alert for merging history into the held list.
export function alertKey(alert) {
  return `${alert.symbol}-${alert.timestamp}-${alert.alert_type_code}`;
}
