// The command palette (Ctrl+K) and the "?" overlay of keys. Both show the page's action table
// (commands.js) as it is: the palette every action that matches what is typed, with its keys;
// the overlay every action that has a key.

import { el } from '../base/dom.js';
import { raiseOverlay } from '../base/escape.js';
import { rankByName } from './keymap.js';

const $ = (id) => document.getElementById(id);

let shown = []; // the palette's entries, top to bottom
let active = 0;
let source = { actions: [], extra: () => null };
let returnFocus = null;

const applies = (entry) => typeof entry.when !== 'function' || entry.when();

export const isPaletteOpen = () => !$('command-palette').classList.contains('hidden');
export const isKeyHelpOpen = () => !$('key-help').classList.contains('hidden');

function keyChips(entry) {
  const keys = el('span', 'palette-keys');
  for (const k of entry.keys) keys.append(el('kbd', null, k.label));
  return keys;
}

// Actions matching the query, best first; a query shaped like a symbol also offers its dossier,
// after the actions whose names hold the query and before those it only matches letter by letter.
export function paletteEntries(actions, query, extra) {
  const ranked = rankByName(actions, query);
  const symbol = extra(query);
  if (!symbol) return ranked;
  const q = query.trim().toLowerCase();
  const at = ranked.findIndex((a) => !a.name.toLowerCase().includes(q));
  ranked.splice(at < 0 ? ranked.length : at, 0, symbol);
  return ranked;
}

function draw() {
  const list = $('palette-list');
  shown = paletteEntries(source.actions, $('palette-input').value, source.extra);
  active = Math.min(active, Math.max(0, shown.length - 1));
  list.replaceChildren(
    ...shown.map((entry, i) => {
      const item = el('li', 'palette-item');
      item.dataset.action = entry.id;
      item.setAttribute('role', 'option');
      if (i === active) {
        item.classList.add('active');
        item.setAttribute('aria-selected', 'true');
      }
      if (!applies(entry)) item.classList.add('unavailable');
      item.append(el('span', 'palette-name', entry.name), keyChips(entry));
      return item;
    }),
  );
  if (shown.length === 0) list.append(el('li', 'palette-empty', 'No matching action'));
  list.querySelector('.active')?.scrollIntoView({ block: 'nearest' });
}

export function openPalette(actions, extra) {
  source = { actions, extra };
  if (!isPaletteOpen()) returnFocus = document.activeElement;
  raiseOverlay('command-palette');
  $('command-palette').classList.remove('hidden');
  $('palette-input').value = '';
  active = 0;
  draw();
  $('palette-input').focus();
}

function closePalette() {
  if (!isPaletteOpen()) return;
  $('command-palette').classList.add('hidden');
  const back = returnFocus;
  returnFocus = null;
  if (back instanceof HTMLElement && back.isConnected && back !== document.body) back.focus();
  else $('palette-input').blur();
}

// The palette closes first, so the action finds the page as the user left it (the focus back
// where it was, or moved by the action itself).
function runEntry(i) {
  const entry = shown[i];
  if (!entry || !applies(entry)) return;
  closePalette();
  entry.run();
}

export function toggleKeyHelp(actions) {
  if (isKeyHelpOpen()) {
    $('key-help-close').click();
    return;
  }
  const body = $('key-help-list');
  const groups = new Map();
  for (const a of actions) {
    if (a.keys.length === 0) continue;
    if (!groups.has(a.group)) groups.set(a.group, []);
    groups.get(a.group).push(a);
  }
  body.replaceChildren();
  for (const [group, list] of groups) {
    const section = el('section', 'key-help-group');
    section.append(el('h3', null, group));
    for (const a of list) {
      const row = el('div', 'key-help-row');
      row.dataset.action = a.id;
      row.append(keyChips(a), el('span', 'key-help-name', a.name));
      section.append(row);
    }
    body.append(section);
  }
  raiseOverlay('key-help');
  $('key-help').classList.remove('hidden');
  // away from whatever button had it, so Space and Enter act on nothing behind the overlay
  $('key-help-box').focus();
}

export function wirePalette() {
  const input = $('palette-input');
  input.addEventListener('input', () => {
    active = 0;
    draw();
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (shown.length > 0) active = (active + (e.key === 'ArrowDown' ? 1 : -1) + shown.length) % shown.length;
      draw();
    } else if (e.key === 'Enter') {
      runEntry(active);
    } else if (e.key === 'Escape' || (e.ctrlKey && (e.key === 'k' || e.key === 'K'))) {
      closePalette();
    } else {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
  });
  $('palette-list').addEventListener('click', (e) => {
    const item = e.target.closest('.palette-item');
    if (item) runEntry([...item.parentNode.children].indexOf(item));
  });
  $('palette-close').addEventListener('click', closePalette);
  $('command-palette').querySelector('.modal-backdrop').addEventListener('click', closePalette);
  $('key-help-close').addEventListener('click', () => $('key-help').classList.add('hidden'));
  $('key-help').querySelector('.modal-backdrop').addEventListener('click', () => $('key-help').classList.add('hidden'));
}
