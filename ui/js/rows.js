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
import { appendArrivalMark } from './arrival_marks.js';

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

// The row's marks go in as attributes: the same data-* the dataset names give, without the
// dataset's name conversion on every row.
function markRow(tr, alert) {
  tr.setAttribute('data-symbol', String(alert.symbol ?? ''));
  tr.setAttribute('data-alert-timestamp', String(alert.timestamp ?? ''));
  tr.setAttribute('data-alert-price', String(alert.price ?? ''));
  const tc = tierClass(alert.tier_display);
  if (tc) tr.classList.add(tc);
  return tr;
}

// Rows are cloned from prepared skeletons of fixed cells and spans and then filled with
// text: a clone is much cheaper than building the same elements one call at a time, and a
// full render builds 200 alerts at once.
let skeletons = null;

function rowSkeleton(rowCls, cells) {
  const tr = el('tr', rowCls);
  for (const [cls, ...spans] of cells) {
    const td = el('td', cls);
    spans.forEach((spanCls, i) => {
      if (i > 0) td.append(' ');
      td.append(el('span', spanCls));
    });
    tr.append(td);
  }
  return tr;
}

function skeleton(name) {
  skeletons ??= {
    row1: rowSkeleton('alert-row-1', [
      ['time'],
      ['type-cell', 'type-badge'],
      ['symbol'],
      ['price-cell', 'price', 'move'],
      ['volume-cell', 'volume', 'volume-ratio'],
      ['float'],
      ['reverse-split'],
      ['tier-cell', 'tier-badge'],
    ]),
    row2: rowSkeleton('alert-row-2', [
      [''],
      ['country-cell', 'country'],
      ['company-cell', 'company-name'],
      ['sector-industry'],
      ['source'],
      ['details'],
      ['news-keywords-cell'],
      ['bar-time'],
    ]),
  };
  return skeletons[name].cloneNode(true);
}

const text = (v) => (v === undefined || v === null ? '' : String(v));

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

function row1(alert, group) {
  const tr = markRow(skeleton('row1'), alert);
  const time = tr.firstElementChild;
  const typeCell = time.nextElementSibling;
  const symbolCell = typeCell.nextElementSibling;
  const priceCell = symbolCell.nextElementSibling;
  const volumeCell = priceCell.nextElementSibling;
  const floatCell = volumeCell.nextElementSibling;
  const splitCell = floatCell.nextElementSibling;
  const tierCell = splitCell.nextElementSibling;

  time.textContent = formatTime(alert.timestamp);
  appendArrivalMark(time, alert);
  const badge = typeCell.firstElementChild;
  const typeCls = alertTypeClass(alert.alert_type);
  if (typeCls) badge.className = `type-badge ${typeCls}`;
  badge.textContent = formatAlertType(alert.alert_type);
  if (group && group.count > 1) {
    const open = state.expandedGroups.has(group.key);
    const icon = el('span', `group-expand-icon${open ? ' expanded' : ''}`, open ? '▾' : '▸');
    icon.dataset.groupKey = group.key;
    typeCell.prepend(icon, el('span', 'group-count', group.count));
  }
  if (alert.has_breaking_news === true) symbolCell.className = 'symbol has-breaking-news';
  symbolCell.textContent = text(alert.symbol);
  const icon = newsIcon(alert);
  if (icon) symbolCell.append(' ', icon);
  fillPair(priceCell, formatPrice(alert.price), `move ${moveClass(alert.move_percent)}`, formatMove(alert.move_percent));
  fillPair(
    volumeCell,
    text(alert.volume_display),
    `volume-ratio ${volumeRatioClass(alert.volume_ratio, state.colorSchemes.volume)}`,
    formatRatio(alert.volume_ratio),
  );
  floatCell.className = `float ${floatClass(alert.float_shares, state.colorSchemes.float)}`;
  floatCell.textContent = formatFloatText(alert.float_display);
  splitCell.className = `reverse-split ${splitClass(alert.reverse_split_date)}`;
  splitCell.textContent = formatSplitDate(alert.reverse_split_date);
  fillTierBadge(tierCell.firstElementChild, alert);
  return tr;
}

// A cell of two spans: the first one's text, the second one's classes and text.
function fillPair(td, firstText, secondCls, secondText) {
  const first = td.firstElementChild;
  const second = td.lastElementChild;
  first.textContent = firstText;
  second.className = secondCls;
  second.textContent = secondText;
}

function fillTierBadge(badge, alert) {
  const tc = tierClass(alert.tier_display);
  if (tc) badge.className = `tier-badge ${tc}`;
  badge.textContent = text(alert.tier_display);
}

function row2(alert) {
  const tr = markRow(skeleton('row2'), alert);
  const countryCell = tr.firstElementChild.nextElementSibling;
  const companyCell = countryCell.nextElementSibling;
  const sectorCell = companyCell.nextElementSibling;
  const sourceCell = sectorCell.nextElementSibling;
  const detailsCell = sourceCell.nextElementSibling;
  const keywordsCell = detailsCell.nextElementSibling;
  const barCell = keywordsCell.nextElementSibling;

  const flag = countryToFlag(alert.country);
  if (flag) {
    const img = el('img', 'flag-icon');
    img.src = flag.src;
    img.alt = flag.alt;
    img.width = 16;
    img.height = 12;
    countryCell.prepend(img);
  }
  countryCell.lastElementChild.textContent = text(alert.country);
  const company = alert.company_name ? String(alert.company_name) : '-';
  const companySpan = companyCell.firstElementChild;
  companySpan.textContent = company;
  companySpan.title = company;
  const sectorText = formatSectorIndustry(alert);
  sectorCell.textContent = sectorText;
  sectorCell.title = sectorText;
  sourceCell.textContent = formatSource(alert);
  detailsCell.append(detailsFragment(alert));
  keywordsCell.append(keywordsFragment(alert));
  barCell.textContent = formatTime(alert.bar_timestamp) || '-';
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
