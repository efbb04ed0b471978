// Which window this page is in: "main", or one the core opened beside it, whose address names
// it ("?window=w2&kind=alerts"). Pure, so node can test it directly.

export const WINDOW_KINDS = ['alerts', 'news', 'patterns', 'dossier'];
export const LINK_COLOURS = ['red', 'green', 'blue', 'yellow'];

export function windowFromQuery(search) {
  const q = new URLSearchParams(typeof search === 'string' ? search : '');
  const label = q.get('window');
  const kind = q.get('kind');
  if (label && /^w\d{1,3}$/.test(label) && WINDOW_KINDS.includes(kind)) return { label, kind };
  return { label: 'main', kind: 'main' };
}

export const thisWindow = windowFromQuery(globalThis.location?.search);
export const isMainWindow = () => thisWindow.kind === 'main';
// The alert table is shown in the main window and in alert windows.
export const showsAlerts = () => thisWindow.kind === 'main' || thisWindow.kind === 'alerts';

// The page's own state of a window, as saved with the layout, read back from whatever the file
// held: only known fields of the right type are taken.
export function readPageState(saved, filterFlags) {
  const p = saved && typeof saved === 'object' && !Array.isArray(saved) ? saved : {};
  const out = {};
  if (p.filters && typeof p.filters === 'object') {
    const filters = {};
    for (const flag of filterFlags) if (typeof p.filters[flag] === 'boolean') filters[flag] = p.filters[flag];
    const maxFloat = p.filters.max_float;
    if (Number.isFinite(maxFloat) && maxFloat >= 0) filters.max_float = maxFloat;
    out.filters = filters;
  }
  if ([0, 5, 15, 60].includes(p.timeRange)) out.timeRange = p.timeRange;
  if (typeof p.grouping === 'boolean') out.grouping = p.grouping;
  if (Array.isArray(p.sort) && typeof p.sort[0] === 'string' && ['asc', 'desc'].includes(p.sort[1])) {
    out.sort = [p.sort[0], p.sort[1]];
  }
  const symbol = (s) => typeof s === 'string' && /^[A-Z][A-Z0-9.-]{0,11}$/.test(s);
  if (Array.isArray(p.symbols)) out.symbols = p.symbols.filter(symbol).slice(0, 50);
  if (typeof p.newsBySymbol === 'boolean') out.newsBySymbol = p.newsBySymbol;
  if (typeof p.patternsBySymbol === 'boolean') out.patternsBySymbol = p.patternsBySymbol;
  if (symbol(p.dossier)) out.dossier = p.dossier;
  return out;
}
