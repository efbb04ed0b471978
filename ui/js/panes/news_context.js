// Breaking-news context from the alert feed: it marks the held alerts of its symbol, is kept
// per symbol for alerts that arrive within the next hour, and feeds its articles into the news
// pane as company news.

import { countEvent } from '../base/diagnostics.js';
import { addNewsArticle } from './news.js';
import { providerSource } from './news_sources.js';
import { scheduleRender } from '../base/scheduler.js';
import { heldAlertsRestyled, state } from '../base/state.js';

export const CONTEXT_FRESH_MS = 3_600_000;

function applyContext(alert, entry) {
  alert.has_breaking_news = true;
  alert.news_headline = entry.headline;
  alert.latest_news_ts = entry.articleTime;
  alert.breaking_news_keywords = entry.keywords;
  if (typeof entry.sentiment === 'number') alert.news_sentiment = entry.sentiment;
}

const timeOf = (article) => {
  const ms = new Date(article.article_time).getTime();
  return Number.isNaN(ms) ? 0 : ms;
};

export function handleNewsContext(ctx) {
  countEvent();
  if (!ctx || ctx.has_breaking_news !== true || !ctx.symbol) return;
  const articles = Array.isArray(ctx.articles) ? ctx.articles.filter(Boolean) : [];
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
  if (changed) {
    heldAlertsRestyled();
    scheduleRender('alerts');
  }

  if (articles.length === 0) return;
  const seen = new Set([...state.newsArticles, ...state.pausedNewsArticles].map((a) => String(a.article_id)));
  // Oldest first, so the newest ends on top of the pane.
  const oldestFirst = [...articles].sort((a, b) => timeOf(a) - timeOf(b));
  for (const art of oldestFirst) {
    const id = String(art.article_id);
    if (seen.has(id)) continue;
    seen.add(id);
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

// Every new alert, before it is buffered or shown.
export function applyCachedNewsContext(alert, now = Date.now()) {
  const entry = state.newsContextCache.get(alert.symbol);
  if (entry && now - entry.receivedAt <= CONTEXT_FRESH_MS) applyContext(alert, entry);
}
