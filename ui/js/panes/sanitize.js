// Article bodies arrive from the service as markup and may hold anything. They are cleaned
// against a strict allow-list before they reach the page: text structure and links only, no
// script, style, frames, plugins, forms, SVG or MathML, no event handlers, no ids or classes.

import DOMPurify from '../../vendor/purify.es.mjs';

const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'div', 'span',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'ul', 'ol', 'li', 'dl', 'dt', 'dd',
  'b', 'i', 'em', 'strong', 'u', 's', 'sub', 'sup', 'small', 'mark', 'abbr', 'cite', 'q',
  'blockquote', 'pre', 'code',
  'table', 'caption', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td',
  'figure', 'figcaption',
  'a',
  // kept only until the images are turned into links below
  'img',
];
const ALLOWED_ATTR = ['href', 'title', 'alt', 'src', 'colspan', 'rowspan'];
const LINK_TARGET = /^(?:https?|mailto):/i;
const WEB_ADDRESS = /^https?:\/\//i;

// An instance of its own, so the hooks below touch nobody else's sanitising.
const purifier = DOMPurify(window);

purifier.addHook('afterSanitizeAttributes', (node) => {
  if (node.nodeName !== 'A') return;
  if (node.hasAttribute('href')) {
    // Followed links leave the window for the desktop browser.
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

const CONFIG = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOWED_URI_REGEXP: LINK_TARGET,
  // Attributes outside this list must pass the link rule above, which a cell span never does.
  ADD_URI_SAFE_ATTR: ['colspan', 'rowspan'],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  RETURN_DOM_FRAGMENT: true,
};

// Remote images would report every read to outside hosts (and the window's policy refuses
// them anyway): each image becomes its alt text, linking to its address when that is a web one.
// This runs on the sanitiser's inert document, before anything is adopted by the page, so no
// image is ever requested.
function imagesToLinks(fragment) {
  const doc = fragment.ownerDocument;
  for (const img of [...fragment.querySelectorAll('img')]) {
    const src = (img.getAttribute('src') ?? '').trim();
    const label = (img.getAttribute('alt') ?? '').trim() || '[image]';
    let replacement;
    if (WEB_ADDRESS.test(src)) {
      replacement = doc.createElement('a');
      replacement.setAttribute('href', src);
      replacement.setAttribute('target', '_blank');
      replacement.setAttribute('rel', 'noopener noreferrer');
      replacement.className = 'article-image-link';
      replacement.textContent = label;
    } else {
      replacement = doc.createTextNode(label);
    }
    img.replaceWith(replacement);
  }
}

// A fragment of the page's document holding the cleaned markup, ready to be inserted.
export function sanitizeArticle(markup) {
  const fragment = purifier.sanitize(String(markup ?? ''), CONFIG);
  imagesToLinks(fragment);
  return document.importNode(fragment, true);
}
