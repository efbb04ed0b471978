// News keywords: include words highlight an article (and may sound), exclude words hide it.
// Matched against the headline as whole words (or whole phrases), ignoring case; an exclude
// match wins over an include match. Pure functions: the page tests import them directly.

// "fda, Merger deal ,fda" → ['fda', 'Merger deal']: comma-separated, trimmed, each once.
export function parseWords(text) {
  const seen = new Set();
  const out = [];
  for (const raw of String(text ?? '').split(',')) {
    const word = raw.trim().replace(/\s+/g, ' ');
    const key = word.toLowerCase();
    if (word && !seen.has(key)) {
      seen.add(key);
      out.push(word);
    }
  }
  return out;
}

export const formatWords = (words) => (Array.isArray(words) ? words.join(', ') : '');

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// One pattern for a list: a word is whole when no letter or digit touches it on either side, so
// "FDA" matches "FDA's" and "(FDA)" but not "FDAX"; a phrase's spaces match any run of spaces.
function wordsPattern(words) {
  const parts = words
    .filter((w) => typeof w === 'string' && w.trim())
    .map((w) => escapeRe(w.trim()).replace(/\s+/g, '\\s+'));
  if (parts.length === 0) return null;
  return new RegExp(`(?<![\\p{L}\\p{N}])(?:${parts.join('|')})(?![\\p{L}\\p{N}])`, 'iu');
}

// (headline) → 'exclude' | 'include' | null.
export function keywordMatcher(include, exclude) {
  const inc = wordsPattern(include ?? []);
  const exc = wordsPattern(exclude ?? []);
  return (headline) => {
    const text = String(headline ?? '');
    if (exc && exc.test(text)) return 'exclude';
    if (inc && inc.test(text)) return 'include';
    return null;
  };
}
