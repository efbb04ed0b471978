// The article reader: one news item's headline, source, symbols and time, and its body fetched
// from the service. The body is the only markup the page shows and goes through the sanitiser;
// everything else is text.

import { invoke } from '../base/bridge.js';
import { raiseOverlay } from '../base/escape.js';
import { formatDateTime } from '../base/format.js';
import { sourceBadge, sourceBadgeClass } from './news_sources.js';
import { sanitizeArticle } from './sanitize.js';

const $ = (id) => document.getElementById(id);
const WEB_ADDRESS = /^https?:\/\//i;

// Each opening gets a number; a fetch answered after the reader moved on to another article
// (or closed) must not overwrite what is shown.
let opening = 0;

const present = (v) => v !== undefined && v !== null && v !== '';

function showMarkup(markup) {
  $('news-modal-content').replaceChildren(sanitizeArticle(markup));
}

function showText(text) {
  $('news-modal-content').textContent = text;
}

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

function fillHeader(article) {
  $('news-modal-headline').textContent = present(article.headline) ? String(article.headline) : 'News Article';
  const source = $('news-modal-source');
  source.className = sourceBadgeClass(article.source);
  source.textContent = sourceBadge(article.source).short;
  $('news-modal-symbols').textContent = Array.isArray(article.symbols) ? article.symbols.map(String).join(', ') : '';
  $('news-modal-time').textContent = formatDateTime(article.timestamp ?? article.created_at);
  // The link leaves the window through the desktop browser; only web addresses are offered.
  const link = $('news-modal-url');
  const url = typeof article.url === 'string' ? article.url.trim() : '';
  if (WEB_ADDRESS.test(url)) {
    link.setAttribute('href', url);
    link.classList.remove('hidden');
  } else {
    link.removeAttribute('href');
    link.classList.add('hidden');
  }
}

export async function openNewsModal(article) {
  if (!article) return;
  const mine = ++opening;
  fillHeader(article);
  showText('Loading...');
  raiseOverlay('news-modal');
  $('news-modal').classList.remove('hidden');
  try {
    const full = await invoke('fetch_article_content', { articleId: article.article_id });
    if (mine !== opening) return;
    if (present(full?.content)) showMarkup(full.content);
    else if (present(full?.summary)) showMarkup(full.summary);
    else showText('No content available.');
  } catch (err) {
    console.error('Failed to fetch article content:', err);
    if (mine !== opening) return;
    if (present(article.summary)) showMarkup(article.summary);
    else showText(`Failed to load content: ${errorText(err)}`);
  }
}

export function closeNewsModal() {
  opening += 1;
  $('news-modal').classList.add('hidden');
}

export function isNewsModalOpen() {
  return !$('news-modal').classList.contains('hidden');
}

export function wireNewsModal() {
  $('news-modal-close').addEventListener('click', closeNewsModal);
  $('news-modal').querySelector('.modal-backdrop').addEventListener('click', closeNewsModal);
}
