// Symbol dossier panel. Its profile, history and chart come with the dossier area; for now the
// panel opens with its title and closes again, so every caller already goes through here.

import { state } from './state.js';

const $ = (id) => document.getElementById(id);

export function openSymbolDossier(symbol, timestamp, price) {
  const clean = String(symbol ?? '').trim().toUpperCase();
  if (!clean) return;
  state.dossierSymbol = clean;
  state.dossierMarker = { timestamp, price };
  $('dossier-symbol-title').textContent = clean;
  $('dossier-panel').classList.remove('hidden');
}

export function closeSymbolDossier() {
  state.dossierSymbol = null;
  state.dossierMarker = null;
  $('dossier-panel').classList.add('hidden');
}

export function isDossierOpen() {
  return !$('dossier-panel').classList.contains('hidden');
}

export function wireDossier() {
  $('dossier-close').addEventListener('click', closeSymbolDossier);
  $('dossier-search-input').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      openSymbolDossier(e.target.value);
      e.target.value = '';
    }
  });
}
