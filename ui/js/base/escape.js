// The overlays (settings dialog, article reader, dossier, the keys overlay and the command
// palette) stand in the order they were
// opened: the one opened last is on top, so an article opened from the dossier's news history
// stands above the dossier, and a dossier opened over the reader stands above the reader.
// Escape closes the topmost open one, through its own close button, so its module does the
// closing work it needs. Until one is opened, the dossier is above the reader and the reader
// above the dialog.

// bottom to top; each with its close button
const CLOSE_BUTTON = {
  'settings-modal': 'settings-close',
  'news-modal': 'news-modal-close',
  'dossier-panel': 'dossier-close',
  'key-help': 'key-help-close',
  'command-palette': 'palette-close',
};
let order = Object.keys(CLOSE_BUTTON);
// The stacking band of the overlays: above the page, below the context menu, the start-up tip
// and the hover preview (style sheet).
const BOTTOM_Z = 50;

// Puts an overlay on top of the others; called by each overlay as it opens.
export function raiseOverlay(id) {
  order = order.filter((o) => o !== id).concat(id);
  order.forEach((o, i) => {
    const node = document.getElementById(o);
    if (node) node.style.zIndex = String(BOTTOM_Z + i);
  });
}

// True when an overlay was open and is now asked to close.
export function closeTopOverlay() {
  for (const id of [...order].reverse()) {
    const node = document.getElementById(id);
    if (node && !node.classList.contains('hidden')) {
      document.getElementById(CLOSE_BUTTON[id])?.click();
      return true;
    }
  }
  return false;
}
