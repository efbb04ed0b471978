// Keys and names of the page's actions, without the page: which key a keydown is, whether the
// focus is in a field that takes typing, and how well a typed query matches an action's name.
// Pure, so node can test it directly.

// A key as written in the action table and shown to the user: "Ctrl+Shift+I", "Ctrl+K", "j",
// "?", "Space", "Enter", "ArrowDown". Ctrl and Shift are the only modifiers the page binds.
export function parseKey(text) {
  const parts = text.split('+');
  const key = parts.pop() || '+';
  return { ctrl: parts.includes('Ctrl'), shift: parts.includes('Shift'), key: key === 'Space' ? ' ' : key };
}

// A single visible character (j, /, ?, 1) matches whatever Shift took to type it and either
// case of a letter (Caps Lock on); named keys and Ctrl chords match their Shift state exactly.
export function keyMatches(spec, e) {
  if (e.altKey || e.metaKey) return false;
  if (spec.ctrl !== e.ctrlKey) return false;
  const single = spec.key.length === 1 && spec.key !== ' ';
  if (single) {
    if (!spec.ctrl) return e.key.length === 1 && e.key.toLowerCase() === spec.key.toLowerCase();
    return spec.shift === e.shiftKey && e.key.toLowerCase() === spec.key.toLowerCase();
  }
  return spec.shift === e.shiftKey && e.key === spec.key;
}

// How a key is shown in the palette and the "?" overlay.
const SHOWN = { ' ': 'Space', ArrowDown: '↓', ArrowUp: '↑', Escape: 'Esc' };
export function keyLabel(text) {
  const { ctrl, shift, key } = parseKey(text);
  const name = ctrl && key.length === 1 ? key.toUpperCase() : SHOWN[key] ?? key;
  return [ctrl && 'Ctrl', shift && 'Shift', name].filter(Boolean).join('+');
}

// True while the focus is somewhere typing goes: any input (text, number, checkbox, slider), a
// text area, a choice list or editable text. Single keys are the user's text there.
export function isTypingTarget(node) {
  if (!node || typeof node !== 'object') return false;
  const tag = node.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || node.isContentEditable === true;
}

const wordStart = (text, i) => i === 0 || /[\s(/:,-]/.test(text[i - 1]);

// Score of a query against a name, higher is better, 0 for no match. A query matches when its
// words each appear in the name in order: as a substring (best at the name's start, then at a
// word's start) or, failing that, as initials and runs ("mt15" finds "Mute the chosen symbol
// for 15 min": each letter starts a word or follows the letter before it). Case is ignored.
export function matchScore(query, name) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return 1;
  const text = name.toLowerCase();
  let score = 0;
  let from = 0;
  for (const w of words) {
    const at = text.indexOf(w, from);
    if (at >= 0) {
      score += at === 0 ? 4 : wordStart(text, at) ? 3 : 2;
      from = at + w.length;
      continue;
    }
    let i = from;
    let last = -2;
    for (const ch of w) {
      while (i < text.length && !(text[i] === ch && (i === last + 1 || wordStart(text, i)))) i += 1;
      if (i >= text.length) return 0;
      last = i;
      i += 1;
    }
    score += 1;
    from = i;
  }
  return score / words.length;
}

// The shape of a symbol typed into the palette: letters first, then letters, digits, "." or "-".
export function symbolFromQuery(query) {
  const t = query.trim();
  return /^[A-Za-z][A-Za-z0-9.-]{0,9}$/.test(t) ? t.toUpperCase() : null;
}

// Entries that match `query`, best first; equal scores keep the table's order.
export function rankByName(entries, query) {
  return entries
    .map((entry, i) => ({ entry, i, score: matchScore(query, entry.name) }))
    .filter((r) => r.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map((r) => r.entry);
}
