// Per-symbol context menu for alert rows, sidebar symbols and pattern rows.

import { invoke } from '../base/bridge.js';
import { state } from '../base/state.js';
import { setMuted } from '../table/sidebar.js';
import { openSymbolDossier } from '../dossier/dossier.js';
import { MUTE_15_MIN_MS, MUTE_1_HOUR_MS, muteFor } from '../table/timed_mute.js';
import { isWatched, watchlistEdited } from '../signal/watchlist.js';

const $ = (id) => document.getElementById(id);
const TEXT_RESET_MS = 1000;

let target = null; // { symbol, timestamp?, price? }

export function showContextMenu(x, y, symbol, timestamp, price) {
  target = { symbol, timestamp, price };
  const menu = $('context-menu');
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
  $('ctx-mute').textContent = state.mutedSymbols.has(symbol) ? 'Unmute Symbol' : 'Mute Symbol';
  // On the service's list, or with pattern alerts (the pattern feed carries watchlist symbols).
  const watched = isWatched(symbol) || state.patternAlerts.some((p) => p.symbol === symbol);
  $('ctx-add-pattern').classList.toggle('hidden', watched);
  $('ctx-remove-pattern').classList.toggle('hidden', !watched);
  menu.classList.remove('hidden');
}

// Runs one of the menu's items for a symbol without showing the menu: the keyboard's way to the
// same actions.
export function runMenuItem(id, symbol, timestamp, price) {
  target = { symbol, timestamp, price };
  $(id).click();
}

export function hideContextMenu() {
  $('context-menu').classList.add('hidden');
  target = null;
}

async function watchlist(item, cmd, doneText, idleText, failText) {
  const symbol = target.symbol;
  try {
    const reply = await invoke(cmd, { symbol });
    console.log(reply);
    watchlistEdited(symbol, cmd === 'add_to_pattern_watchlist');
    item.textContent = doneText;
  } catch (err) {
    console.error(failText, err);
    item.textContent = 'Failed!';
  }
  setTimeout(() => {
    item.textContent = idleText;
  }, TEXT_RESET_MS);
  hideContextMenu();
}

export function wireContextMenu() {
  const menu = $('context-menu');
  const act = (id, fn) =>
    $(id).addEventListener('click', (e) => {
      e.stopPropagation();
      if (!target) return;
      fn(e.currentTarget);
    });
  act('ctx-symbol-details', () => {
    const { symbol, timestamp, price } = target;
    hideContextMenu();
    openSymbolDossier(symbol, timestamp, price);
  });
  act('ctx-mute', () => {
    const { symbol } = target;
    hideContextMenu();
    setMuted(symbol, !state.mutedSymbols.has(symbol));
  });
  for (const [id, ms] of [['ctx-mute-15m', MUTE_15_MIN_MS], ['ctx-mute-1h', MUTE_1_HOUR_MS]]) {
    act(id, () => {
      const { symbol } = target;
      hideContextMenu();
      muteFor(symbol, ms);
    });
  }
  act('ctx-tradingview', () => {
    const { symbol } = target;
    hideContextMenu();
    invoke('open_tradingview', { symbol }).catch((err) => console.error('Failed to open TradingView:', err));
  });
  act('ctx-copy', () => {
    const { symbol } = target;
    hideContextMenu();
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(symbol))
      .catch((err) => console.error('Failed to copy symbol:', err));
  });
  act('ctx-add-pattern', (item) =>
    watchlist(item, 'add_to_pattern_watchlist', 'Added!', 'Add to Pattern Watchlist',
      'Failed to add symbol to pattern watchlist:'),
  );
  act('ctx-remove-pattern', (item) =>
    watchlist(item, 'remove_from_pattern_watchlist', 'Removed!', 'Remove from Pattern Watchlist',
      'Failed to remove symbol from pattern watchlist:'),
  );
  document.addEventListener('click', (e) => {
    if (!menu.classList.contains('hidden') && !menu.contains(e.target)) hideContextMenu();
  });
  menu.addEventListener('contextmenu', (e) => e.preventDefault());
}
