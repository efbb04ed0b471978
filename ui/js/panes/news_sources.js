// News source names and their badges. Pure: no DOM, no page state, so the page tests can import
// this module straight into node.

// Provider codes of breaking-news context articles, compared in upper case.
const PROVIDERS = {
  BZ: 'ibkr-bz',
  'DJ-N': 'ibkr-djnl',
  'DJ-RTG': 'ibkr-djnl',
  'DJ-RTS': 'ibkr-djnl',
  FLY: 'ibkr-fly',
};

export function providerSource(provider) {
  if (provider === null || provider === undefined) return 'ibkr';
  const code = String(provider);
  const up = code.toUpperCase();
  return Object.hasOwn(PROVIDERS, up) ? PROVIDERS[up] : code;
}

// Source names (lower case) -> badge class and short name.
const BADGES = new Map();
for (const [names, cls, short] of [
  [['benzinga', 'ibkr-bz'], 'bz', 'BZ'],
  [['dow jones', 'dowjones', 'ibkr-djnl'], 'dj', 'DJ'],
  [['fly', 'fly on the wall', 'ibkr-fly'], 'fly', 'FLY'],
  [['alpaca'], 'alp', 'ALP'],
]) {
  for (const name of names) BADGES.set(name, { cls, short });
}

// {cls, short}: cls is null for a source without a colour of its own.
export function sourceBadge(source) {
  const name = source === null || source === undefined ? '' : String(source);
  const known = BADGES.get(name.toLowerCase());
  if (known) return { ...known };
  const short = Array.from(name).slice(0, 3).join('').toUpperCase();
  return { cls: null, short: short || 'UNK' };
}

// Classes of a source badge element: the badge's own look and the source's colour, if any.
export function sourceBadgeClass(source) {
  const { cls } = sourceBadge(source);
  return cls ? `news-source-badge ${cls}` : 'news-source-badge';
}
