// Placeholder for the article reader: shows the heading and source of an article in the news
// modal and closes it again. The real reader (body, symbols, time, link) replaces this file.

const $ = (id) => document.getElementById(id);

export function openNewsModal(article) {
  $('news-modal-headline').textContent = article?.headline || 'News Article';
  $('news-modal-source').textContent = String(article?.source ?? '');
  $('news-modal').classList.remove('hidden');
}

export function closeNewsModal() {
  $('news-modal').classList.add('hidden');
}
