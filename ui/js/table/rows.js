// The table rows of one alert. Every value from the record goes in as text or as an attribute.

import { benchOff } from '../base/bench_switches.js';
import { firstUseHint } from './first_use.js';
import {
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
  historyText,
  headlineClass,
  moveClass,
  splitClass,
  tierBadgeClass,
  tierClass,
  typeBadgeClass,
  volumeRatioClass,
} from '../base/format.js';
import { state } from '../base/state.js';
import { appendArrivalMark } from './arrival_marks.js';
import { el } from '../base/dom.js';
import { repeatCount, repeatText } from './repeats.js';
import { isWatched } from '../signal/watchlist.js';

export const FLASH_MS = 1000;

// The row's marks go in as attributes: the same data-* the dataset names give, without the
// dataset's name conversion on every row. A recycled row is reset here, so nothing of the alert
// it showed before stays on it.
function markRow(tr, alert, cls) {
  const tc = tierClass(alert.tier_display);
  tr.className = tc ? `${cls} ${tc}` : cls;
  tr.setAttribute('data-symbol', String(alert.symbol ?? ''));
  tr.setAttribute('data-alert-timestamp', String(alert.timestamp ?? ''));
  tr.setAttribute('data-alert-price', String(alert.price ?? ''));
  return tr;
}

// Rows are cloned from prepared skeletons of fixed cells and spans and then filled with
// text: a clone is much cheaper than building the same elements one call at a time. The
// roles keep the rows and cells a table to screen readers, which the grid layout would hide.
let skeletons = null;

// A cell or span marked `CLIP` holds a text that may be cut short; its tooltip shows it whole.
const CLIP = '*';

function rowSkeleton(cells) {
  const tr = el('tr');
  tr.setAttribute('role', 'row');
  const clip = (node, cls) => {
    if (!cls.endsWith(CLIP)) return node;
    node.className = cls.slice(0, -CLIP.length);
    node.setAttribute('data-clip', '');
    return node;
  };
  for (const [cls, ...spans] of cells) {
    const td = clip(el('td', cls), cls);
    td.setAttribute('role', 'cell');
    spans.forEach((spanCls, i) => {
      if (i > 0) td.append(' ');
      td.append(clip(el('span', spanCls), spanCls));
    });
    tr.append(td);
  }
  return tr;
}

// One skeleton per kind of table row an alert can show, each one line of fixed height in the table.
function buildSkeletons() {
  const built = {
    row1: rowSkeleton([
      ['time'],
      ['type-cell', 'type-badge'],
      ['symbol'],
      ['price-cell', 'price', 'move'],
      ['volume-cell', 'volume', 'volume-ratio'],
      ['float'],
      ['reverse-split'],
      ['tier-cell', 'tier-badge'],
    ]),
    row2: rowSkeleton([
      [''],
      ['country-cell', 'country'],
      ['company-cell', 'company-name*'],
      ['sector-industry*'],
      ['source*'],
      ['details*'],
      ['news-keywords-cell*'],
      ['bar-time'],
    ]),
    row3: rowSkeleton([[''], ['news-headline-cell*']]),
    child: rowSkeleton([
      ['time'],
      ['type-cell', 'type-badge small'],
      ['symbol'],
      ['price-cell', 'price', 'move'],
      ['volume-cell', 'volume', 'volume-ratio'],
      ['float'],
      ['details*'],
      ['tier-cell', 'tier-badge'],
    ]),
  };
  built.row3.lastElementChild.colSpan = 7;
  return built;
}

// What a click does on the rows of a table body, wherever alert rows are drawn: a group's sign
// opens or closes the group (with `toggleGroup`), a click elsewhere on a row opens its symbol's
// dossier, a right-click its menu.
export function wireRowActions(body, { openDossier, showContextMenu, toggleGroup = null }) {
  body.addEventListener('click', (e) => {
    const icon = toggleGroup ? e.target.closest('.group-expand-icon') : null;
    if (icon) {
      toggleGroup(icon.dataset.groupKey);
      return;
    }
    const row = e.target.closest('tr[data-symbol]');
    if (row) openDossier(row.dataset.symbol, row.dataset.alertTimestamp, Number(row.dataset.alertPrice));
  });
  body.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('tr[data-symbol]');
    if (!row) return;
    e.preventDefault();
    showContextMenu(e.clientX, e.clientY, row.dataset.symbol, row.dataset.alertTimestamp, Number(row.dataset.alertPrice));
  });
  // A text cut short shows whole in its tooltip, written when the pointer is over it rather than
  // for every row filled in a burst; the row under a still pointer may be refilled, so it is
  // checked on every move.
  body.addEventListener('mousemove', (e) => {
    const cell = e.target.closest?.('[data-clip]');
    if (cell && cell.title !== cell.textContent) cell.title = cell.textContent;
  });
}

// A blank row element of one kind, to be filled with fillAlertRow.
export function newRowElement(kind) {
  skeletons ??= buildSkeletons();
  return skeletons[kind].cloneNode(true);
}

// A row across the whole table saying why it is empty; more lines go into its `td`.
export function emptyStateRow(title, text) {
  const tr = el('tr', 'empty-state-row');
  tr.setAttribute('role', 'row');
  const td = el('td', 'empty-state');
  td.setAttribute('role', 'cell');
  td.colSpan = 8;
  td.append(el('div', 'empty-title', title), el('div', 'empty-text', text));
  tr.append(td);
  return { tr, td };
}

// The one row shown while no alert passes the filters.
export function newEmptyStateRow() {
  const { tr, td } = emptyStateRow('No alerts yet', 'Waiting for alerts...');
  const history = historyText(state.alertHistory, 'alerts');
  if (history) td.append(el('div', `empty-text history-status ${state.alertHistory.status}`, history));
  td.append(firstUseHint());
  return tr;
}

const text = (v) => (v === undefined || v === null ? '' : String(v));

// Signs drawn from the page's own pictures: only the colour emoji font has them otherwise, and
// the page would load all of it (megabytes in the web process) for one icon. The sign remains
// the icon's name for screen readers.
const ICON_PICTURES = { '📰': 'news-icon-recent' };

function newsIcon(alert) {
  const icon = formatNewsIcon(alert);
  if (!icon) return null;
  const cls = `news-icon news-${icon.sentiment}${icon.dim ? ' dim' : ''}`;
  const picture = ICON_PICTURES[icon.icon];
  const span = picture ? el('span', `${cls} ${picture}`) : el('span', cls, icon.icon);
  if (picture) {
    span.setAttribute('role', 'img');
    span.setAttribute('aria-label', icon.icon);
  }
  span.title = icon.tooltip;
  return span;
}

function detailsFragment(alert) {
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

function row1(tr, alert, group) {
  markRow(tr, alert, 'alert-row-1');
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
  fillTypeBadge(reuseSpan(typeCell, groupMarks(group)), alert, 'type-badge');
  symbolCell.className = alert.has_breaking_news === true ? 'symbol has-breaking-news' : 'symbol';
  symbolCell.textContent = text(alert.symbol);
  if (isWatched(alert.symbol)) {
    symbolCell.classList.add('watched');
    symbolCell.title = 'On your pattern watchlist';
  } else {
    symbolCell.removeAttribute('title');
  }
  const icon = newsIcon(alert);
  if (icon) symbolCell.append(' ', icon);
  showRepeatCount(tr, alert);
  fillPriceVolume(priceCell, volumeCell, alert);
  floatCell.className = `float ${floatClass(alert.float_shares, state.colorSchemes.float)}`;
  floatCell.textContent = formatFloatText(alert.float_display);
  splitCell.className = `reverse-split ${splitClass(alert.reverse_split_date)}`;
  splitCell.textContent = formatSplitDate(alert.reverse_split_date);
  fillTierBadge(tierCell.firstElementChild, alert);
}

// The open/closed sign and the member count in front of a group's type badge; none for an
// alert alone.
function groupMarks(group) {
  if (!group || !(group.count > 1)) return [];
  const open = state.expandedGroups.has(group.key);
  const icon = el('span', `group-expand-icon${open ? ' expanded' : ''}`, open ? '▾' : '▸');
  icon.dataset.groupKey = group.key;
  return [icon, el('span', 'group-count', group.count)];
}

// A recycled cell keeps its skeleton span (the last child) and drops whatever was drawn in front
// of it for the alert it showed before; `extras`, made for this alert, take that place.
function reuseSpan(td, extras = []) {
  const span = td.lastElementChild;
  td.replaceChildren(...extras, span);
  return span;
}

function fillTypeBadge(badge, alert, base) {
  badge.className = typeBadgeClass(alert.alert_type, base);
  badge.textContent = formatAlertType(alert.alert_type);
}

function fillPriceVolume(priceCell, volumeCell, alert) {
  fillPair(priceCell, formatPrice(alert.price), `move ${moveClass(alert.move_percent)}`, formatMove(alert.move_percent));
  fillPair(
    volumeCell,
    text(alert.volume_display),
    `volume-ratio ${volumeRatioClass(alert.volume_ratio, state.colorSchemes.volume)}`,
    formatRatio(alert.volume_ratio),
  );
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
  badge.className = tierBadgeClass(alert.tier_display);
  badge.textContent = text(alert.tier_display);
}

// Lines have a fixed height: a text too long for its cell ends with an ellipsis and is shown
// whole in the cell's tooltip (see wireRowActions). `content` is a text or a fragment of spans.
function fillClipped(node, content) {
  if (typeof content === 'string') node.textContent = content;
  else node.replaceChildren(content);
  // a tooltip written for the alert the row showed before goes with it
  if (node.hasAttribute('title')) node.removeAttribute('title');
}

// A recycled row keeps its flag picture for the next alert with a flag: a new image element
// for every row filled in a burst is loaded and laid out afresh, the same one only when its
// country differs.
function fillFlag(cell, country) {
  const flag = benchOff('flags') ? null : countryToFlag(country);
  let img = cell.firstElementChild?.tagName === 'IMG' ? cell.firstElementChild : null;
  if (!flag) {
    img?.remove();
    return;
  }
  if (!img) {
    img = el('img', 'flag-icon');
    img.width = 16;
    img.height = 12;
    cell.prepend(img);
  }
  if (img.getAttribute('src') !== flag.src) img.src = flag.src;
  img.alt = flag.alt;
}

function row2(tr, alert) {
  markRow(tr, alert, 'alert-row-2');
  const countryCell = tr.firstElementChild.nextElementSibling;
  const companyCell = countryCell.nextElementSibling;
  const sectorCell = companyCell.nextElementSibling;
  const sourceCell = sectorCell.nextElementSibling;
  const detailsCell = sourceCell.nextElementSibling;
  const keywordsCell = detailsCell.nextElementSibling;
  const barCell = keywordsCell.nextElementSibling;

  fillFlag(countryCell, alert.country);
  countryCell.lastElementChild.textContent = text(alert.country);
  fillClipped(companyCell.firstElementChild, alert.company_name ? String(alert.company_name) : '-');
  fillClipped(sectorCell, formatSectorIndustry(alert));
  fillClipped(sourceCell, formatSource(alert));
  fillClipped(detailsCell, detailsFragment(alert));
  fillClipped(keywordsCell, keywordsFragment(alert));
  barCell.textContent = formatTime(alert.bar_timestamp) || '-';
}

function row3(tr, alert) {
  markRow(tr, alert, 'alert-row-3');
  const td = tr.lastElementChild;
  td.className = `news-headline-cell ${headlineClass(alert.news_sentiment)}`;
  fillClipped(td, formatHeadline(alert));
}

// One compact row for a group member after the first.
function childRow(tr, alert, groupKey) {
  markRow(tr, alert, 'alert-row-1 group-child');
  tr.setAttribute('data-group-key', groupKey);
  const time = tr.firstElementChild;
  const typeCell = time.nextElementSibling;
  const symbolCell = typeCell.nextElementSibling;
  const priceCell = symbolCell.nextElementSibling;
  const volumeCell = priceCell.nextElementSibling;
  const floatCell = volumeCell.nextElementSibling;
  const detailsCell = floatCell.nextElementSibling;
  const tierCell = detailsCell.nextElementSibling;
  time.textContent = formatTime(alert.timestamp);
  fillTypeBadge(typeCell.firstElementChild, alert, 'type-badge small');
  symbolCell.textContent = text(alert.symbol);
  fillPriceVolume(priceCell, volumeCell, alert);
  floatCell.textContent = formatFloatText(alert.float_display);
  fillClipped(detailsCell, detailsFragment(alert));
  fillTierBadge(tierCell.firstElementChild, alert);
}

// What a row of `kind` filled now would show beyond the alert's own fixed fields: the group's
// marks, the marks that age with the clock, and the revision above. A drawn row whose look
// equals a new line's shows that line as a refill would.
export function rowLook(kind, alert, group) {
  if (kind === 'child') return `${state.lookRevision}|${group?.key ?? ''}`;
  let look = String(state.lookRevision);
  if (group && group.count > 1) look += `|${group.key}:${group.count}:${state.expandedGroups.has(group.key)}`;
  if (kind === 'row1') {
    look += `|${formatNewsIcon(alert)?.dim ?? '-'}|${splitClass(alert.reverse_split_date)}`;
    look += `|${repeatCount(alert)}|${isWatched(alert.symbol)}`;
  }
  return look;
}

// The "×N" of an alert that fired again within the cooldown, in its symbol cell. Also called on
// a drawn row when a repeat arrives.
export function showRepeatCount(tr, alert) {
  const cell = tr.children[2];
  const n = repeatCount(alert);
  tr.classList.toggle('cooldown-repeat', alert.cooldown_repeat === true);
  let badge = cell.querySelector('.repeat-count');
  if (n <= 1) {
    badge?.remove();
    return;
  }
  if (!badge) {
    badge = el('span', 'repeat-count');
    cell.append(' ', badge);
  }
  badge.textContent = repeatText(n);
  badge.title = `Fired ${n} times within the cooldown`;
}

// The kinds of row one alert shows: two, and a third when it carries a headline.
export function alertRowKinds(alert) {
  return hasHeadlineRow(alert) ? ['row1', 'row2', 'row3'] : ['row1', 'row2'];
}

// Fills a row element of `kind` (a fresh one or one that showed another alert before) with
// `alert`. `group` ({key, count}) adds a group's marks to the alert's own rows; a group
// member's compact row ('child') takes the group's key.
export function fillAlertRow(tr, kind, alert, group = null) {
  if (kind === 'row1') row1(tr, alert, group);
  else if (kind === 'row2') row2(tr, alert);
  else if (kind === 'row3') row3(tr, alert);
  else if (kind === 'child') childRow(tr, alert, group?.key ?? '');
  if (kind !== 'child') {
    tr.removeAttribute('data-group-key');
    if (group && group.count > 1) tr.classList.add('grouped');
  }
  return tr;
}
