// The news pane: the live article list (with pause), the articles fetched for the selected
// symbols, selection and keyboard walking, and the start-up history merge.

import { invoke } from '../base/bridge.js';
import { countEvent } from '../base/diagnostics.js';
import { el } from '../base/dom.js';
import { formatDateTime, historyText } from '../base/format.js';
import { sourceBadge, sourceBadgeClass } from './news_sources.js';
import { makeFlasher } from './pane_rows.js';
import { scheduleRender } from '../base/scheduler.js';
import { state } from '../base/state.js';
import { formatWords, keywordMatcher, parseWords } from './news_keywords.js';
import { saveSettings } from '../base/settings_store.js';
import { playSound } from '../signal/sound.js';

const $ = (id) => document.getElementById(id);
const flashFirstRow = makeFlasher();

export const MAX_NEWS = 200;

const idOf = (article) => String(article?.article_id ?? '');

function cutNews() {
  if (state.newsArticles.length > MAX_NEWS) state.newsArticles.length = MAX_NEWS;
}

function refreshPauseLabel() {
  const n = state.pausedNewsArticles.length;
  $('pause-news-label').textContent = state.isNewsPaused && n > 0 ? `Pause (${n})` : 'Pause';
}

// The keyword matcher of the settings in force, made again only when the words change.
let matcherFor = null;
let matcher = () => null;
function keywordOf(article) {
  const s = state.currentSettings;
  const inc = s?.news_include_words;
  const exc = s?.news_exclude_words;
  if (!matcherFor || matcherFor.inc !== inc || matcherFor.exc !== exc) {
    matcherFor = { inc, exc };
    matcher = keywordMatcher(Array.isArray(inc) ? inc : [], Array.isArray(exc) ? exc : []);
  }
  return matcher(article?.headline);
}

export function addNewsArticle(article) {
  countEvent();
  // An include match may have a tone of its own; an excluded article stays quiet.
  const tone = state.currentSettings?.news_include_tone;
  if (typeof tone === 'string' && tone !== 'none' && keywordOf(article) === 'include') playSound(tone);
  if (state.isNewsPaused) {
    state.pausedNewsArticles.unshift(article);
    refreshPauseLabel();
    return;
  }
  state.newsArticles.unshift(article);
  cutNews();
  scheduleRender('news');
}

export function setNewsPaused(paused) {
  state.isNewsPaused = paused;
  if (!paused && state.pausedNewsArticles.length > 0) {
    state.newsArticles = state.pausedNewsArticles.concat(state.newsArticles);
    cutNews();
    state.pausedNewsArticles = [];
    renderNews();
  }
  refreshPauseLabel();
}

// Start-up history: articles already held (by id, or symbol and headline without one) are skipped.
const newsKey = (a) => a.article_id ?? `${a.symbol}-${a.headline}`;

export function mergeRecentNews(history) {
  const held = new Set(state.newsArticles.map(newsKey));
  const kept = history.filter((a) => a && !held.has(newsKey(a)));
  state.newsArticles = kept.concat(state.newsArticles);
  renderNews();
  return kept.length;
}

// Symbol news, after every sidebar click. Overlapping fetches: the one that finishes last decides.
export async function fetchSymbolNews() {
  const symbols = [...state.selectedSymbols];
  if (symbols.length === 0) {
    clearSymbolNews();
    renderNews();
    return;
  }
  state.isLoadingSymbolNews = true;
  renderNews();
  let result = [];
  try {
    const reply = await invoke('fetch_news_for_symbols', { symbols, limit: 50 });
    result = Array.isArray(reply) ? reply : [];
  } catch (err) {
    console.error('Failed to fetch symbol news:', err);
  }
  state.symbolNewsArticles = result;
  state.isLoadingSymbolNews = false;
  renderNews();
}

export function clearSymbolNews() {
  state.symbolNewsArticles = [];
  state.isLoadingSymbolNews = false;
}

function bySymbol() {
  const selected = state.selectedSymbols;
  if (selected.size > 0 && state.symbolNewsArticles.length > 0) return state.symbolNewsArticles;
  if (!state.filterNewsBySymbol || selected.size === 0) return state.newsArticles;
  return state.newsArticles.filter((a) => Array.isArray(a.symbols) && a.symbols.some((s) => selected.has(s)));
}

// Articles with an exclude word are hidden.
function shownArticles() {
  return bySymbol().filter((a) => keywordOf(a) !== 'exclude');
}

function newsRow(article, selectedId) {
  const row = el('div', 'news-item');
  const id = idOf(article);
  row.setAttribute('data-article-id', id);
  if (article.is_contract_news === true) row.classList.add('contract-news');
  if (keywordOf(article) === 'include') row.classList.add('keyword-match');
  if (selectedId !== null && id === selectedId) row.classList.add('selected');
  const symbols = Array.isArray(article.symbols) ? article.symbols.slice(0, 3).map(String).join(', ') : '';
  row.append(
    el('span', sourceBadgeClass(article.source), sourceBadge(article.source).short),
    el('span', 'news-symbols', symbols),
    el('span', 'news-headline', article.headline ?? ''),
    el('span', 'news-time', formatDateTime(article.timestamp ?? article.created_at)),
  );
  return row;
}

export function renderNews({ fromScheduler = false } = {}) {
  const list = $('news-list');
  if (state.isLoadingSymbolNews) {
    list.replaceChildren(el('div', 'news-loading', 'Loading news...'));
    return;
  }
  const selectedId = state.selectedNewsItem === null || state.selectedNewsItem === undefined
    ? null
    : String(state.selectedNewsItem);
  const shown = shownArticles();
  const frag = document.createDocumentFragment();
  for (const a of shown) frag.append(newsRow(a, selectedId));
  const history = shown.length === 0 ? historyText(state.newsHistory, 'news') : '';
  if (history) frag.append(el('div', `news-loading history-status ${state.newsHistory.status}`, history));
  list.replaceChildren(frag);
  flashFirstRow(list, '.news-item', shown[0], fromScheduler);
}

function findArticle(id, lists) {
  for (const list of lists) {
    const found = list.find((a) => idOf(a) === id);
    if (found) return found;
  }
  return null;
}

// The page-wide Enter and the list's own: the selected article, looked up in the live list only.
export function openSelectedNews(openModal) {
  if (state.selectedNewsItem === null || state.selectedNewsItem === undefined) return false;
  const article = findArticle(String(state.selectedNewsItem), [state.newsArticles]);
  if (!article) return false;
  openModal(article);
  return true;
}

// Up/Down walk the live list whatever the pane shows, wrapping at both ends.
function step(delta) {
  const list = state.newsArticles;
  if (list.length === 0) return;
  const at = state.selectedNewsItem === null || state.selectedNewsItem === undefined
    ? -1
    : list.findIndex((a) => idOf(a) === String(state.selectedNewsItem));
  let next;
  if (at < 0) next = delta > 0 ? 0 : list.length - 1;
  else next = (at + delta + list.length) % list.length;
  state.selectedNewsItem = list[next].article_id;
  renderNews();
  const row = $('news-list').querySelector('.news-item.selected');
  row?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

export function wireNews({ openModal, saveFilterSettings }) {
  const list = $('news-list');
  list.addEventListener('click', (e) => {
    list.focus();
    const row = e.target.closest('.news-item');
    if (!row) return;
    state.selectedNewsItem = row.getAttribute('data-article-id');
    scheduleRender('news');
  });
  list.addEventListener('dblclick', (e) => {
    const row = e.target.closest('.news-item');
    if (!row) return;
    const article = findArticle(row.getAttribute('data-article-id'), [state.newsArticles, state.symbolNewsArticles]);
    if (article) openModal(article);
  });
  list.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      step(e.key === 'ArrowDown' ? 1 : -1);
    } else if (e.key === 'Enter') {
      // Handled here, so the page-wide Enter does not open it a second time.
      e.preventDefault();
      e.stopPropagation();
      openSelectedNews(openModal);
    }
  });
  $('pause-news').addEventListener('change', (e) => setNewsPaused(e.target.checked));
  for (const [id, key] of [['news-include', 'news_include_words'], ['news-exclude', 'news_exclude_words']]) {
    $(id).addEventListener('change', () => saveKeywords(id, key));
  }
  $('filter-news-by-symbol').addEventListener('change', (e) => {
    state.filterNewsBySymbol = e.target.checked;
    renderNews();
    saveFilterSettings();
  });
}

// The keyword fields show the words in force.
export function showNewsKeywords(settings) {
  $('news-include').value = formatWords(settings?.news_include_words);
  $('news-exclude').value = formatWords(settings?.news_exclude_words);
}

async function saveKeywords(id, key) {
  const words = parseWords($(id).value);
  $(id).value = formatWords(words);
  try {
    await saveSettings({ [key]: words });
  } catch (err) {
    console.error('Failed to save news keywords:', err);
    return;
  }
  renderNews();
}
