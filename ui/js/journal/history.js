// The History view: searches of the session journal, in a tab beside the live table. Results
// are drawn by the live table's own row drawing (without the new-alert flash) and open the
// dossier and the context menu as live rows do.

import { invoke } from '../base/bridge.js';
import { alertRowKinds, emptyStateRow, fillAlertRow, newRowElement, wireRowActions } from '../table/rows.js';

const $ = (id) => document.getElementById(id);

export const HISTORY_PAGE = 100;

// The search's arguments from the form's values: blank fields are left out, the symbol is
// upper-cased, and the two times (local date-times of the form) go as UTC date-times.
export function historyArgs(form, before = null) {
  const args = { limit: HISTORY_PAGE };
  const symbol = String(form.symbol ?? '').trim().toUpperCase();
  if (symbol) args.symbol = symbol;
  const text = String(form.text ?? '').trim();
  if (text) args.text = text;
  if (form.type) args.types = [form.type];
  if (form.tier) args.tiers = [form.tier];
  for (const key of ['from', 'to']) {
    if (!form[key]) continue;
    const t = new Date(form[key]);
    if (!Number.isNaN(t.getTime())) args[key] = t.toISOString();
  }
  if (before !== null) args.before = before;
  return args;
}

const view = {
  shown: 0, // alerts drawn
  next: null, // the page after the last one drawn, if any
  busy: false,
};

function formValues() {
  return {
    symbol: $('history-symbol').value,
    text: $('history-text').value,
    type: $('history-type').value,
    tier: $('history-tier').value,
    from: $('history-from').value,
    to: $('history-to').value,
  };
}

function setStatus(text) {
  $('history-status').textContent = text;
}

function noResultsRow() {
  return emptyStateRow('No alerts found', 'The journal holds no alert that matches this search.').tr;
}

function drawPage(alerts, append) {
  const body = $('history-tbody');
  if (!append) body.replaceChildren();
  const rows = document.createDocumentFragment();
  for (const alert of alerts) {
    for (const kind of alertRowKinds(alert)) rows.append(fillAlertRow(newRowElement(kind), kind, alert));
  }
  body.append(rows);
  if (!append && alerts.length === 0) body.append(noResultsRow());
}

// Runs the form's search (or fetches its next page) and draws the answer.
export async function searchHistory(more = false) {
  if (view.busy || (more && view.next === null)) return;
  view.busy = true;
  $('history-more').disabled = true;
  setStatus('Searching...');
  try {
    const page = await invoke('search_journal', historyArgs(formValues(), more ? view.next : null));
    const alerts = Array.isArray(page?.rows) ? page.rows : [];
    view.next = Number.isSafeInteger(page?.next) ? page.next : null;
    view.shown = (more ? view.shown : 0) + alerts.length;
    drawPage(alerts, more);
    const noun = view.shown === 1 ? 'alert' : 'alerts';
    setStatus(`${view.shown} ${noun}${view.next !== null ? ' (older ones below: More)' : ''}`);
  } catch (err) {
    if (!more) {
      view.next = null;
      view.shown = 0;
      $('history-tbody').replaceChildren();
    }
    setStatus(`Search failed: ${err}`);
    console.error('History search failed:', err);
  } finally {
    view.busy = false;
    $('history-more').disabled = view.next === null;
  }
}

// Saves every result of the form's search (not only the pages drawn) through the desktop's save
// dialog; the core writes the file.
export async function exportHistory(format) {
  const args = historyArgs(formValues());
  delete args.limit;
  args.format = format;
  setStatus('Exporting...');
  try {
    const done = await invoke('export_journal', args);
    if (done === null) {
      setStatus('Export cancelled');
      return;
    }
    const noun = done.rows === 1 ? 'alert' : 'alerts';
    setStatus(`Exported ${done.rows} ${noun} to ${done.path}${done.truncated ? ' (the newest only: narrow the search for the rest)' : ''}`);
  } catch (err) {
    setStatus(`Export failed: ${err}`);
    console.error('History export failed:', err);
  }
}

export function wireHistory({ openDossier, showContextMenu }) {
  $('history-form').addEventListener('submit', (e) => {
    e.preventDefault();
    searchHistory(false);
  });
  $('history-more').addEventListener('click', () => searchHistory(true));
  $('history-export-csv').addEventListener('click', () => exportHistory('csv'));
  $('history-export-json').addEventListener('click', () => exportHistory('json'));
  wireRowActions($('history-tbody'), { openDossier, showContextMenu });
}
