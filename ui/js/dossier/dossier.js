// Symbol dossier panel: profile, alert and news history page by page, and the live chart. The
// three queries run one after the other; every value from the core goes in as text.

import { invoke } from '../base/bridge.js';
import { loadChart, removeChart, setChartMarker, wireChartControls } from './chart.js';
import { el } from '../base/dom.js';
import { raiseOverlay } from '../base/escape.js';
import { profileRows } from './dossier_format.js';
import { formatAlertType, formatDateTime, formatMove, moveClass, tierBadgeClass, typeBadgeClass } from '../base/format.js';
import { openNewsModal } from '../panes/news_modal.js';
import { sourceBadgeClass } from '../panes/news_sources.js';
import { state } from '../base/state.js';

const $ = (id) => document.getElementById(id);

const PER_PAGE = 50;

state.dossierSymbol = null;
state.dossierAlertPage = 1;
state.dossierAlertPages = 1;
state.dossierNewsPage = 1;
state.dossierNewsPages = 1;

// Bumped by every opening and closing: answers for an earlier dossier are dropped.
let opening = 0;
// One Load More per list at a time: a double click must not append the same page twice.
const loadingMore = { alerts: false, news: false };

const pageCount = (reply) => (typeof reply?.pages === 'number' ? reply.pages : 1);

function drawProfile(profile) {
  const grid = $('dossier-profile');
  grid.replaceChildren();
  for (const [label, value] of profileRows(profile ?? {})) {
    const pair = el('div', label === 'Company' ? 'profile-pair wide' : 'profile-pair');
    pair.append(el('span', 'profile-label', label), el('span', 'profile-value', value));
    grid.append(pair);
  }
}

function alertItem(a) {
  const row = el('div', 'dossier-alert-item');
  const type = el('span', typeBadgeClass(a.alert_type, 'type-badge small'), formatAlertType(a.alert_type));
  const price = el('span', 'dossier-alert-price', `$${typeof a.price === 'number' ? a.price.toFixed(2) : '-'} `);
  price.append(el('span', moveClass(a.percent_move), formatMove(a.percent_move)));
  const tier = el('span', tierBadgeClass(a.quality_tier), a.quality_tier ?? '');
  const cellOf = (child) => {
    const span = el('span');
    span.append(child);
    return span;
  };
  row.append(el('span', 'dossier-alert-time', formatDateTime(a.timestamp)), cellOf(type), price, cellOf(tier));
  return row;
}

function drawAlerts(reply, append) {
  const list = $('dossier-alerts');
  const alerts = Array.isArray(reply?.alerts) ? reply.alerts : [];
  const items = alerts.map(alertItem);
  if (append) list.append(...items);
  else list.replaceChildren(...items);
  state.dossierAlertPage = typeof reply?.page === 'number' ? reply.page : state.dossierAlertPage;
  state.dossierAlertPages = pageCount(reply);
  $('dossier-alert-count').textContent = `(${reply?.total ?? 0})`;
  $('dossier-load-more-alerts').classList.toggle('hidden', !(state.dossierAlertPage < state.dossierAlertPages));
}

function newsItem(a) {
  const item = el('div', 'dossier-news-item');
  item.setAttribute('data-article-id', String(a.article_id ?? ''));
  const meta = el('div', 'dossier-news-meta');
  // the source name as received, coloured like the news pane's badge of that source
  const badge = el('span', sourceBadgeClass(a.source), a.source ?? '');
  meta.append(el('span', 'dossier-news-time', formatDateTime(a.timestamp)), badge);
  item.append(meta, el('div', 'dossier-news-headline', a.headline ?? ''));
  // The reader gets the article as shown here; it fetches the body by id.
  item.articleData = { article_id: a.article_id, headline: a.headline ?? '', source: a.source ?? '', timestamp: a.timestamp };
  return item;
}

function drawNews(reply, append) {
  const list = $('dossier-news');
  const articles = Array.isArray(reply?.articles) ? reply.articles : [];
  const items = articles.map(newsItem);
  if (append) list.append(...items);
  else list.replaceChildren(...items);
  state.dossierNewsPage = typeof reply?.page === 'number' ? reply.page : state.dossierNewsPage;
  state.dossierNewsPages = pageCount(reply);
  $('dossier-news-count').textContent = `(${reply?.total ?? 0})`;
  $('dossier-load-more-news').classList.toggle('hidden', !(state.dossierNewsPage < state.dossierNewsPages));
}

// Told of every symbol the user chooses here; resolves true when another window shows its
// dossier, and this one then stays as it is.
let routeChoice = null;
export function routeChosenSymbols(fn) {
  routeChoice = fn;
}

// `linked`: the symbol was chosen in another window; it is shown here and goes no further.
export async function openSymbolDossier(symbol, timestamp, price, { linked = false } = {}) {
  if (symbol === null || symbol === undefined) return;
  const clean = String(symbol).trim().toUpperCase();
  if (!clean) return;
  if (!linked && routeChoice && (await routeChoice(clean))) return;
  removeChart();
  opening += 1;
  const asked = opening;
  state.dossierSymbol = clean;
  state.dossierAlertPage = 1;
  state.dossierNewsPage = 1;
  $('dossier-symbol-title').textContent = clean;
  $('dossier-loading').textContent = 'Loading...';
  $('dossier-loading').classList.remove('hidden');
  $('dossier-content').classList.add('hidden');
  $('dossier-alerts').replaceChildren();
  $('dossier-news').replaceChildren();
  $('dossier-load-more-alerts').classList.add('hidden');
  $('dossier-load-more-news').classList.add('hidden');
  raiseOverlay('dossier-panel');
  $('dossier-panel').classList.remove('hidden');
  setChartMarker(timestamp, price);
  try {
    const profile = await invoke('fetch_symbol_profile', { symbol: clean });
    if (asked !== opening) return;
    drawProfile(profile);
    const alerts = await invoke('fetch_symbol_alerts', { symbol: clean, page: 1, perPage: PER_PAGE });
    if (asked !== opening) return;
    drawAlerts(alerts, false);
    const news = await invoke('fetch_symbol_news', { symbol: clean, page: 1, perPage: PER_PAGE });
    if (asked !== opening) return;
    drawNews(news, false);
  } catch (err) {
    if (asked !== opening) return;
    console.error('Failed to load dossier:', err);
    $('dossier-loading').textContent = `Failed to load: ${err}`;
    return;
  }
  $('dossier-loading').classList.add('hidden');
  $('dossier-content').classList.remove('hidden');
  await loadChart(clean, false);
}

export function closeSymbolDossier() {
  opening += 1;
  removeChart();
  setChartMarker(null, null);
  $('dossier-panel').classList.add('hidden');
  state.dossierSymbol = null;
}

export function isDossierOpen() {
  return !$('dossier-panel').classList.contains('hidden');
}

async function loadMore(kind) {
  const alerts = kind === 'alerts';
  const page = alerts ? state.dossierAlertPage : state.dossierNewsPage;
  const pages = alerts ? state.dossierAlertPages : state.dossierNewsPages;
  const symbol = state.dossierSymbol;
  if (!symbol || !(page < pages) || loadingMore[kind]) return;
  const asked = opening;
  loadingMore[kind] = true;
  try {
    const reply = await invoke(alerts ? 'fetch_symbol_alerts' : 'fetch_symbol_news', {
      symbol,
      page: page + 1,
      perPage: PER_PAGE,
    });
    if (asked !== opening) return;
    if (alerts) drawAlerts(reply, true);
    else drawNews(reply, true);
  } catch (err) {
    console.error(alerts ? 'Failed to load more alerts:' : 'Failed to load more news:', err);
  } finally {
    loadingMore[kind] = false;
  }
}

export function wireDossier() {
  $('dossier-close').addEventListener('click', closeSymbolDossier);
  $('dossier-load-more-alerts').addEventListener('click', () => loadMore('alerts'));
  $('dossier-load-more-news').addEventListener('click', () => loadMore('news'));
  $('dossier-news').addEventListener('click', (e) => {
    const item = e.target.closest('.dossier-news-item');
    if (!item?.articleData || !state.dossierSymbol) return;
    openNewsModal({ ...item.articleData, symbols: [state.dossierSymbol], url: null, summary: null });
  });
  $('dossier-search-input').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.target.value.trim() === '') return;
    openSymbolDossier(e.target.value);
    e.target.value = '';
    e.target.blur();
  });
  wireChartControls();
}
