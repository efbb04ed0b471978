// The alert table's rows ("lines"), of which only those in view, and a margin around them, are
// in the page. Every kind of line has a fixed height (set in the style sheet), so where a line
// sits is the sum of the heights above it and nothing is measured; the body is as tall as all
// lines together, so the scroll bar stands for every one of them. Row elements that leave the
// view are kept and filled again for the lines that come into it.
//
// A line: { kind: 'row1' | 'row2' | 'row3' | 'child' | 'empty', alert, group, newUntil }.

import { FLASH_MS, fillAlertRow, newEmptyStateRow, newRowElement, rowLook } from './rows.js';

// Rows drawn beyond the view on each side: about one alert, enough for a wheel step, since the
// scroll handler draws the new window before the frame is painted. Every extra row is drawn
// again in each frame of a burst.
const MARGIN_PX = 80;
const POOL_MAX = 80;

let lines = [];
let tops = new Float64Array(1);
let topsValid = false;
let total = 0;

let live = new Map(); // line -> its row element while drawn
// After the lines are replaced, the rows drawn for the old ones until the next drawing, which
// keeps those that show an alert the way a new line would (see reuseRows).
let previous = null;
const looks = new WeakMap(); // row element -> what it was filled to show (rowLook)
const pools = new Map(); // kind -> spare row elements
const placedTop = new WeakMap(); // row element -> the position last written
const placedIndex = new WeakMap(); // row element -> the row index last written

let scroller = null;
let body = null;
let table = null;
let heights = null;
let headHeight = 0;
let viewTop = 0;
let viewHeight = -1;
let probe = null;
let selected = null; // the alert chosen with the keyboard

function setUp() {
  if (body) return;
  body = document.getElementById('alert-tbody');
  table = body.closest('table');
  scroller = body.closest('.table-scroll');
  table.setAttribute('role', 'table');
  const style = getComputedStyle(table);
  const px = (name) => parseFloat(style.getPropertyValue(name)) || 20;
  heights = {
    row1: px('--line-row1'),
    row2: px('--line-row2'),
    row3: px('--line-row3'),
    child: px('--line-child'),
    empty: px('--line-empty'),
  };
  // The page keeps the reader's rows in place itself when alerts come in above them.
  scroller.style.overflowAnchor = 'none';
  scroller.addEventListener('scroll', () => {
    viewTop = scroller.scrollTop;
    drawWindow();
  });
  new ResizeObserver(() => {
    measureView();
    drawWindow();
  }).observe(scroller);
}

// Read only when the scroll area changes size (and once at first): the layout is current then.
function measureView() {
  headHeight = table.tHead?.offsetHeight ?? 0;
  viewHeight = Math.max(0, scroller.clientHeight - headHeight);
  viewTop = scroller.scrollTop;
}

export function lineHeight(kind) {
  setUp();
  return heights[kind] ?? heights.row1;
}

function computeTops() {
  if (tops.length < lines.length + 1) tops = new Float64Array(Math.max(lines.length + 1, tops.length * 2));
  let y = 0;
  for (let i = 0; i < lines.length; i += 1) {
    tops[i] = y;
    y += heights[lines[i].kind] ?? heights.row1;
  }
  tops[lines.length] = y;
  total = y;
  topsValid = true;
}

// Index of the first line whose bottom is below y.
function firstBelow(y) {
  let lo = 0;
  let hi = lines.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function acquire(line) {
  let tr;
  if (line.kind === 'empty') {
    tr = newEmptyStateRow();
  } else {
    tr = pools.get(line.kind)?.pop() ?? newRowElement(line.kind);
    fillAlertRow(tr, line.kind, line.alert, line.group);
    looks.set(tr, rowLook(line.kind, line.alert, line.group));
    showFlash(tr, line);
  }
  if (selected !== null && line.alert === selected) markSelected(tr, true);
  if (probe && line.kind === 'row1' && line.newUntil > 0 && !line.seen) {
    line.seen = true;
    probe(line.alert, tr);
  }
  return tr;
}

// The delay goes in the row's own animation-delay, which its flash layer inherits: WebKit
// keeps memory for every value written to a custom property of an element's inline style
// (its page process grew by about 200 MB a minute at 50 alerts/s).
function showFlash(tr, line) {
  const left = line.newUntil - performance.now();
  // a flashing row scrolled into view joins its flash where it stands
  const delay = left > 0 && left < FLASH_MS ? `${Math.round(left - FLASH_MS)}ms` : '';
  if (tr.style.animationDelay !== delay) tr.style.animationDelay = delay;
  if (left > 0) tr.classList.add('new-row');
}

// A full render makes new lines for every alert; the rows of the lines it replaced that show
// one of the wanted lines' alerts exactly as a fresh fill would are kept as they stand, so a
// filter change or a grouped table's redraw refills and lays out only the rows that differ.
function reuseRows(wanted) {
  const byAlert = new Map();
  for (const [line, tr] of previous) {
    if (line.kind === 'empty') continue;
    const list = byAlert.get(line.alert);
    if (list) list.push([line, tr]);
    else byAlert.set(line.alert, [[line, tr]]);
  }
  for (const index of wanted) {
    const line = lines[index];
    const list = byAlert.get(line.alert);
    if (!list) continue;
    const look = rowLook(line.kind, line.alert, line.group);
    const at = list.findIndex(([old, tr]) => old.kind === line.kind && looks.get(tr) === look);
    if (at < 0) continue;
    const [[old, tr]] = list.splice(at, 1);
    previous.delete(old);
    live.set(line, tr);
    tr.classList.remove('new-row');
    showFlash(tr, line);
    markSelected(tr, selected !== null && line.alert === selected);
  }
  for (const [line, tr] of previous) release(line, tr);
  previous = null;
}

function markSelected(tr, on) {
  tr.classList.toggle('selected', on);
  if (on) tr.setAttribute('aria-selected', 'true');
  else tr.removeAttribute('aria-selected');
}

function release(line, tr) {
  tr.remove();
  if (line.alert === selected) markSelected(tr, false);
  if (line.kind === 'empty') return;
  let pool = pools.get(line.kind);
  if (!pool) pools.set(line.kind, (pool = []));
  if (pool.length < POOL_MAX) pool.push(tr);
}

function place(tr, index) {
  const y = tops[index];
  if (placedTop.get(tr) !== y) {
    tr.style.transform = `translateY(${y}px)`;
    placedTop.set(tr, y);
  }
  if (placedIndex.get(tr) !== index) {
    // the header is row 1
    tr.setAttribute('aria-rowindex', String(index + 2));
    placedIndex.set(tr, index);
  }
}

// Puts the lines in view, and only those, into the body, in line order.
function drawWindow() {
  if (!body) return;
  if (viewHeight < 0) measureView();
  if (!topsValid) computeTops();
  const from = viewTop - MARGIN_PX;
  const to = viewTop + viewHeight + MARGIN_PX;
  const wanted = [];
  for (let i = firstBelow(from); i < lines.length && tops[i] < to; i += 1) wanted.push(i);
  if (previous) reuseRows(wanted);
  const keep = new Set(wanted.map((i) => lines[i]));
  for (const [line, tr] of live) {
    if (!keep.has(line)) {
      live.delete(line);
      release(line, tr);
    }
  }
  let cursor = body.firstElementChild;
  for (const index of wanted) {
    const line = lines[index];
    let tr = live.get(line);
    if (!tr) {
      tr = acquire(line);
      live.set(line, tr);
    }
    place(tr, index);
    if (tr === cursor) cursor = cursor.nextElementSibling;
    else body.insertBefore(tr, cursor);
  }
}

// The body's height, and the scroll position the page chose, written after a change of lines.
function settle(wantTop) {
  if (!topsValid) computeTops();
  body.style.height = `${total}px`;
  table.setAttribute('aria-rowcount', String(lines.length + 1));
  const maxTop = Math.max(0, total - Math.max(viewHeight, 0));
  const top = Math.min(Math.max(0, wantTop), maxTop);
  if (top !== viewTop) {
    viewTop = top;
    scroller.scrollTop = top;
  }
  drawWindow();
}

// Replaces every line (a full render); the scroll position stays where it can.
export function setLines(next) {
  setUp();
  if (viewHeight < 0) measureView();
  lines = next;
  topsValid = false;
  previous = live;
  live = new Map();
  settle(viewTop);
}

// Puts new lines above the others and cuts the table to `maxLines` from the bottom. A reader
// scrolled away from the top keeps the rows under the eye where they are: the view moves down
// by the new lines' height instead.
export function prependLines(added, maxLines) {
  setUp();
  if (viewHeight < 0) measureView();
  let addedHeight = 0;
  for (const line of added) addedHeight += heights[line.kind] ?? heights.row1;
  const atTop = viewTop <= 0;
  lines = added.concat(lines);
  if (lines.length > maxLines) lines.length = maxLines;
  topsValid = false;
  settle(atTop ? 0 : viewTop + addedHeight);
  const flashing = added.filter((l) => l.newUntil > 0);
  if (flashing.length > 0) {
    setTimeout(() => {
      for (const line of flashing) {
        line.newUntil = 0;
        live.get(line)?.classList.remove('new-row');
      }
    }, FLASH_MS);
  }
}

export function allLines() {
  return lines;
}

// Scrolls the lines from `first` to `last` into view when they are out of it.
export function scrollLinesIntoView(first, last = first) {
  setUp();
  if (first < 0 || last >= lines.length) return;
  if (!topsValid) computeTops();
  const top = tops[first];
  const bottom = tops[last + 1];
  if (top < viewTop) settle(top);
  else if (bottom > viewTop + viewHeight) settle(bottom - viewHeight);
}

// Marks the rows of `alert` (or none, for null) as the keyboard's choice.
export function setSelectedAlert(alert) {
  selected = alert;
  for (const [line, tr] of live) if (line.kind !== 'empty') markSelected(tr, line.alert === alert);
}

export function selectedAlert() {
  return selected;
}

export function elementOf(line) {
  return live.get(line) ?? null;
}

// Called with (alert, row element) when the first row of a newly arrived alert is drawn for
// the first time; the page benchmark times alerts from the wire to the screen with it.
export function setDrawProbe(fn) {
  probe = fn;
}
