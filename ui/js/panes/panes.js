// The two bottom panes and what goes with them. Other areas reach the panes through this
// module; each piece lives in its own: pattern pane (patterns.js), news pane (news.js), breaking
// news context (news_context.js), article reader (news_modal.js).

import { el } from '../base/dom.js';
import { openNewsModal, wireNewsModal } from './news_modal.js';
import { wireNews } from './news.js';
import { wirePatterns } from './patterns.js';

export { addPattern, renderPatterns } from './patterns.js';
export {
  addNewsArticle,
  clearSymbolNews,
  fetchSymbolNews,
  mergeRecentNews,
  openSelectedNews,
  showNewsKeywords,
  renderNews,
  setNewsPaused,
} from './news.js';
export { applyCachedNewsContext, handleNewsContext } from './news_context.js';
export { closeNewsModal, isNewsModalOpen, openNewsModal } from './news_modal.js';
export { providerSource, sourceBadge } from './news_sources.js';

const $ = (id) => document.getElementById(id);

function showPaneBadge(id, connected) {
  const badge = $(id);
  badge.className = `status ${connected === true ? 'connected' : 'disconnected'} small`;
  badge.replaceChildren(el('span', 'status-text', connected === true ? 'Connected' : 'Disconnected'));
}

export const showPatternStatus = (connected) => showPaneBadge('pattern-connection-status', connected);
export const showNewsStatus = (connected) => showPaneBadge('news-connection-status', connected);

export function wirePanes({ openDossier, showContextMenu, saveFilterSettings }) {
  wirePatterns({ openDossier, showContextMenu, saveFilterSettings });
  wireNews({ openModal: openNewsModal, saveFilterSettings });
  wireNewsModal();
}
