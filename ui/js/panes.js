// Pattern and news feeds as the table needs them: the held lists, connection badges, breaking
// news context and the per-symbol news fetch. Drawing the two pane lists and the article reader
// comes with the panes area; renderNews/renderPatterns are where it plugs in.

import { invoke } from './bridge.js';
import { countEvent } from './diagnostics.js';
import { el } from './rows.js';
import { scheduleRender } from './scheduler.js';
import { state } from './state.js';

const $ = (id) => document.getElementById(id);

const MAX_PATTERNS = 100;
const MAX_NEWS = 200;
const CONTEXT_FRESH_MS = 3_600_000;

export function renderPatterns() {}

export function renderNews() {}

function showPaneBadge(id, connected) {
  const badge = $(id);
  badge.className = `status ${connected === true ? 'connected' : 'disconnected'} small`;
  badge.replaceChildren(el('span', 'status-text', connected === true ? 'Connected' : 'Disconnected'));
}

export const showPatternStatus = (connected) => showPaneBadge('pattern-connection-status', connected);
export const showNewsStatus = (connected) => showPaneBadge('news-connection-status', connected);

export function addPattern(pattern) {
  countEvent();
  state.patternAlerts.unshift(pattern);
  if (state.patternAlerts.length > MAX_PATTERNS) state.patternAlerts.length = MAX_PATTERNS;
  scheduleRender('patterns');
}

export function addNewsArticle(article) {
  countEvent();
  if (state.isNewsPaused) {
    state.pausedNewsArticles.unshift(article);
    return;
  }
  state.newsArticles.unshift(article);
  if (state.newsArticles.length > MAX_NEWS) state.newsArticles.length = MAX_NEWS;
  scheduleRender('news');
}

const newsKey = (a) => a.article_id ?? `${a.symbol}-${a.headline}`;

export function mergeRecentNews(history) {
  const held = new Set(state.newsArticles.map(newsKey));
  const kept = history.filter((a) => !held.has(newsKey(a)));
  state.newsArticles = kept.concat(state.newsArticles);
  renderNews();
  return kept.length;
}

const PROVIDERS = { BZ: 'ibkr-bz', 'DJ-N': 'ibkr-djnl', 'DJ-RTG': 'ibkr-djnl', 'DJ-RTS': 'ibkr-djnl', FLY: 'ibkr-fly' };

export function providerSource(provider) {
  if (provider === null || provider === undefined) return 'ibkr';
  const up = String(provider).toUpperCase();
  return Object.hasOwn(PROVIDERS, up) ? PROVIDERS[up] : String(provider);
}

function applyContext(alert, entry) {
  alert.has_breaking_news = true;
  alert.news_headline = entry.headline;
  alert.latest_news_ts = entry.articleTime;
  alert.breaking_news_keywords = entry.keywords;
  if (typeof entry.sentiment === 'number') alert.news_sentiment = entry.sentiment;
}

export function handleNewsContext(ctx) {
  countEvent();
  if (!ctx || ctx.has_breaking_news !== true || !ctx.symbol) return;
  const articles = Array.isArray(ctx.articles) ? ctx.articles : [];
  const first = articles[0];
  const entry = {
    headline: first ? first.headline : 'Breaking news available',
    articleTime: first ? first.article_time : ctx.timestamp,
    keywords: Array.isArray(ctx.keywords) ? ctx.keywords : [],
    sentiment: typeof ctx.news_sentiment === 'number' ? ctx.news_sentiment : null,
    receivedAt: Date.now(),
  };
  state.newsContextCache.set(ctx.symbol, entry);
  let changed = false;
  for (const alert of state.alerts) {
    if (alert.symbol === ctx.symbol) {
      applyContext(alert, entry);
      changed = true;
    }
  }
  if (changed) scheduleRender('alerts');
  if (articles.length === 0) return;
  const seen = new Set([...state.newsArticles, ...state.pausedNewsArticles].map((a) => a.article_id));
  const oldestFirst = [...articles].sort(
    (a, b) => new Date(a.article_time).getTime() - new Date(b.article_time).getTime(),
  );
  for (const art of oldestFirst) {
    if (seen.has(art.article_id)) continue;
    seen.add(art.article_id);
    addNewsArticle({
      article_id: art.article_id,
      headline: art.headline,
      timestamp: art.article_time,
      source: providerSource(art.provider),
      symbols: [ctx.symbol],
      is_contract_news: true,
      has_content: false,
    });
  }
}

export function applyCachedNewsContext(alert) {
  const entry = state.newsContextCache.get(alert.symbol);
  if (entry && Date.now() - entry.receivedAt <= CONTEXT_FRESH_MS) applyContext(alert, entry);
}

export async function fetchSymbolNews() {
  const symbols = [...state.selectedSymbols];
  if (symbols.length === 0) {
    state.symbolNewsArticles = [];
    state.isLoadingSymbolNews = false;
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
  // overlapping fetches: the one that finishes last decides
  state.symbolNewsArticles = result;
  state.isLoadingSymbolNews = false;
  renderNews();
}

export function clearSymbolNews() {
  state.symbolNewsArticles = [];
  state.isLoadingSymbolNews = false;
}
