// The table rows of one alert. Every value from the record goes in as text or as an attribute.

import {
  alertTypeClass,
  countryToFlag,
  floatClass,
  formatAlertDetails,
  formatAlertType,
  formatFloatText,
  formatHeadline,
  formatMove,
  formatNewsIcon,
  formatNewsKeywords,
  formatPrice,
  formatRatio,
  formatSectorIndustry,
  formatSource,
  formatSplitDate,
  formatTime,
  hasHeadlineRow,
  headlineClass,
  moveClass,
  splitClass,
  tierClass,
  volumeRatioClass,
} from './format.js';
import { state } from './state.js';

export const FLASH_MS = 1000;

export function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function cell(cls, ...children) {
  const td = el('td', cls);
  for (const c of children) if (c !== null && c !== undefined) td.append(c);
  return td;
}

function markRow(tr, alert) {
  tr.dataset.symbol = String(alert.symbol ?? '');
  tr.dataset.alertTimestamp = String(alert.timestamp ?? '');
  tr.dataset.alertPrice = String(alert.price ?? '');
  const tc = tierClass(alert.tier_display);
  if (tc) tr.classList.add(tc);
  return tr;
}

function typeBadge(alert, extra) {
  const cls = ['type-badge', alertTypeClass(alert.alert_type), extra].filter(Boolean).join(' ');
  return el('span', cls, formatAlertType(alert.alert_type));
}

function tierBadge(alert) {
  return el('span', ['tier-badge', tierClass(alert.tier_display)].filter(Boolean).join(' '), alert.tier_display ?? '');
}

function newsIcon(alert) {
  const icon = formatNewsIcon(alert);
  if (!icon) return null;
  const span = el('span', `news-icon news-${icon.sentiment}${icon.dim ? ' dim' : ''}`, icon.icon);
  span.title = icon.tooltip;
  return span;
}

function priceCell(alert) {
  return cell(
    'price-cell',
    el('span', 'price', formatPrice(alert.price)),
    ' ',
    el('span', `move ${moveClass(alert.move_percent)}`, formatMove(alert.move_percent)),
  );
}

function volumeCell(alert) {
  return cell(
    'volume-cell',
    el('span', 'volume', alert.volume_display ?? ''),
    ' ',
    el(
      'span',
      `volume-ratio ${volumeRatioClass(alert.volume_ratio, state.colorSchemes.volume)}`,
      formatRatio(alert.volume_ratio),
    ),
  );
}

export function detailsFragment(alert) {
  const frag = document.createDocumentFragment();
  formatAlertDetails(alert).forEach((part, i) => {
    if (i > 0) frag.append(' ');
    if (part.cls) {
      const span = el('span', part.cls, part.text);
      if (part.title !== undefined) span.title = part.title;
      frag.append(span);
    } else {
      frag.append(part.text);
    }
  });
  return frag;
}

function keywordsFragment(alert) {
  const frag = document.createDocumentFragment();
  const kw = formatNewsKeywords(alert);
  if (!kw) return frag;
  kw.badges.forEach((b, i) => {
    if (i > 0) frag.append(' ');
    frag.append(el('span', b.cls, b.text));
  });
  if (kw.more > 0) frag.append(` +${kw.more}`);
  return frag;
}

function flagFragment(alert) {
  const frag = document.createDocumentFragment();
  const flag = countryToFlag(alert.country);
  if (flag) {
    const img = el('img', 'flag-icon');
    img.src = flag.src;
    img.alt = flag.alt;
    img.width = 16;
    img.height = 12;
    frag.append(img);
  }
  frag.append(el('span', 'country', alert.country ?? ''));
  return frag;
}

function row1(alert, group) {
  const tr = markRow(el('tr', 'alert-row-1'), alert);
  const typeCell = cell('type-cell');
  if (group && group.count > 1) {
    const open = state.expandedGroups.has(group.key);
    const icon = el('span', `group-expand-icon${open ? ' expanded' : ''}`, open ? '▾' : '▸');
    icon.dataset.groupKey = group.key;
    typeCell.append(icon, el('span', 'group-count', group.count));
  }
  typeCell.append(typeBadge(alert));
  const symbolCell = cell(`symbol${alert.has_breaking_news === true ? ' has-breaking-news' : ''}`);
  symbolCell.append(String(alert.symbol ?? ''));
  const icon = newsIcon(alert);
  if (icon) symbolCell.append(' ', icon);
  tr.append(
    cell('time', formatTime(alert.timestamp)),
    typeCell,
    symbolCell,
    priceCell(alert),
    volumeCell(alert),
    cell(`float ${floatClass(alert.float_shares, state.colorSchemes.float)}`, formatFloatText(alert.float_display)),
    cell(`reverse-split ${splitClass(alert.reverse_split_date)}`, formatSplitDate(alert.reverse_split_date)),
    cell('tier-cell', tierBadge(alert)),
  );
  return tr;
}

function row2(alert) {
  const tr = markRow(el('tr', 'alert-row-2'), alert);
  const company = alert.company_name ? String(alert.company_name) : '-';
  const companySpan = el('span', 'company-name', company);
  companySpan.title = company;
  const sectorText = formatSectorIndustry(alert);
  const sectorCell = cell('sector-industry', sectorText);
  sectorCell.title = sectorText;
  tr.append(
    cell(''),
    cell('country-cell', flagFragment(alert)),
    cell('company-cell', companySpan),
    sectorCell,
    cell('source', formatSource(alert)),
    cell('details', detailsFragment(alert)),
    cell('news-keywords-cell', keywordsFragment(alert)),
    cell('bar-time', formatTime(alert.bar_timestamp) || '-'),
  );
  return tr;
}

function row3(alert) {
  const tr = markRow(el('tr', 'alert-row-3'), alert);
  const td = cell(`news-headline-cell ${headlineClass(alert.news_sentiment)}`, formatHeadline(alert));
  td.colSpan = 7;
  tr.append(cell(''), td);
  return tr;
}

// The two or three rows of one alert; `group` ({key, count}) adds the group's marks.
export function createAlertRows(alert, isNew = false, group = null) {
  const rows = [row1(alert, group), row2(alert)];
  if (hasHeadlineRow(alert)) rows.push(row3(alert));
  if (group && group.count > 1) for (const r of rows) r.classList.add('grouped');
  if (isNew) for (const r of rows) r.classList.add('new-row');
  return rows;
}

// One compact row for a group member after the first.
export function createGroupChildRow(alert, groupKey) {
  const tr = markRow(el('tr', 'alert-row-1 group-child'), alert);
  tr.dataset.groupKey = groupKey;
  tr.append(
    cell('time', formatTime(alert.timestamp)),
    cell('type-cell', typeBadge(alert, 'small')),
    cell('symbol', String(alert.symbol ?? '')),
    priceCell(alert),
    volumeCell(alert),
    cell('float', formatFloatText(alert.float_display)),
    cell('details', detailsFragment(alert)),
    cell('tier-cell', tierBadge(alert)),
  );
  return tr;
}
