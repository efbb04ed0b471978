// Escape closes the topmost overlay: the dossier, then the news modal, then the settings dialog.
// Each is found by its element and closed through its own close button, so its module does the
// closing work it needs.

const ORDER = [
  ['dossier-panel', 'dossier-close'],
  ['news-modal', 'news-modal-close'],
  ['settings-modal', 'settings-close'],
];

// True when an overlay was open and is now asked to close.
export function closeTopOverlay() {
  for (const [panel, button] of ORDER) {
    const node = document.getElementById(panel);
    if (node && !node.classList.contains('hidden')) {
      document.getElementById(button)?.click();
      return true;
    }
  }
  return false;
}
