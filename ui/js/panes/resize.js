// Resize handles between the table and the bottom panes, and between the two panes.

import { state } from '../base/state.js';
import { saveSettings } from '../base/settings_store.js';
import { isMainWindow } from '../base/window_role.js';

const $ = (id) => document.getElementById(id);
const MIN_PANES = 100;
const MAX_PANES = 600;
const MIN_PANE_WIDTH = 100;
const HANDLE = 4;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// The panes' sizes are the main window's; a pane popped out is sized by its own window.
async function saveSizes() {
  if (!state.currentSettings || !isMainWindow()) return;
  const panes = $('bottom-panes');
  const width = panes.clientWidth;
  const newsWidth = $('news-pane').getBoundingClientRect().width;
  const height = Math.round(panes.getBoundingClientRect().height);
  const ratio = (width - newsWidth - HANDLE) / (width - HANDLE);
  try {
    await saveSettings({ bottom_panes_height: height, pattern_pane_ratio: ratio });
  } catch (err) {
    console.error('Failed to save resize settings:', err);
  }
}

function drag(handle, cursor, onMove) {
  handle.addEventListener('mousedown', (down) => {
    down.preventDefault();
    const begin = onMove.begin();
    handle.classList.add('dragging');
    document.body.classList.add('resizing');
    document.body.style.cursor = cursor;
    const move = (e) => onMove.move(begin, e.clientX - down.clientX, e.clientY - down.clientY);
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      handle.classList.remove('dragging');
      document.body.classList.remove('resizing');
      document.body.style.cursor = '';
      saveSizes();
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

function setNewsWidth(px) {
  const news = $('news-pane');
  news.style.flex = `0 0 ${px}px`;
  news.style.width = `${px}px`;
}

export function setupResizeHandles() {
  const panes = $('bottom-panes');
  drag($('resize-handle-h'), 'ns-resize', {
    begin: () => panes.getBoundingClientRect().height,
    move: (start, _dx, dy) => {
      panes.style.height = `${clamp(start - dy, MIN_PANES, MAX_PANES)}px`;
    },
  });
  drag($('resize-handle-v'), 'ew-resize', {
    begin: () => $('news-pane').getBoundingClientRect().width,
    move: (start, dx) => {
      const width = Math.max(MIN_PANE_WIDTH, start - dx);
      if (panes.clientWidth - width - HANDLE >= MIN_PANE_WIDTH) setNewsWidth(width);
    },
  });
}

export function applySavedSizes(settings) {
  const panes = $('bottom-panes');
  if (settings.bottom_panes_height) panes.style.height = `${settings.bottom_panes_height}px`;
  if (settings.pattern_pane_ratio) {
    const inner = panes.clientWidth - HANDLE;
    setNewsWidth(inner - inner * settings.pattern_pane_ratio);
  }
}
