// Value formats of the symbol dossier's profile grid. Pure: no DOM, so the page tests can import
// this module straight into node.

import { formatDateTime } from '../base/format.js';

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

export function formatShortNumber(n) {
  if (!isNum(n)) return '-';
  if (n >= 1e9) return `${(n / 1e9).toFixed(2)}B`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(2)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}K`;
  return n.toLocaleString();
}

const grouped = (n) => (isNum(n) ? n.toLocaleString() : '-');
const textOr = (v) => (v === null || v === undefined || v === '' ? '-' : String(v));
const dateTimeOr = (v) => formatDateTime(v) || '-';

function formatSplit(date, ratio) {
  const when = formatDateTime(date);
  if (!when) return '-';
  return ratio === null || ratio === undefined || ratio === '' ? when : `${when} (${ratio}:1)`;
}

// [label, value] pairs in the grid's order.
export function profileRows(p) {
  return [
    ['Company', textOr(p.company_name)],
    ['Sector', textOr(p.sector)],
    ['Industry', textOr(p.industry)],
    ['Country', textOr(p.country)],
    ['ETF', p.is_etf === true ? 'Yes' : 'No'],
    ['Float', formatShortNumber(p.float_shares)],
    ['Shares Out', formatShortNumber(p.shares_outstanding)],
    ['Market Cap', isNum(p.market_cap) && p.market_cap !== 0 ? `$${formatShortNumber(p.market_cap)}` : '-'],
    ['Shortable', formatShortNumber(p.shortable_shares)],
    ['R/S', formatSplit(p.last_reverse_split, p.last_reverse_split_ratio)],
    ['Total Alerts', grouped(p.total_alerts)],
    ['Total News', grouped(p.total_news)],
    ['First Alert', dateTimeOr(p.first_alert)],
    ['Last Alert', dateTimeOr(p.last_alert)],
  ];
}
