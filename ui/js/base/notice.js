// A short line at the bottom of the window for what an action did ("Exported 412 alerts to …"),
// gone after a few seconds. Announced to screen readers as a status.

const SHOWN_MS = 5000;
let timer = null;

export function showNotice(text) {
  const node = document.getElementById('notice');
  node.textContent = text;
  node.classList.remove('hidden');
  clearTimeout(timer);
  timer = setTimeout(() => node.classList.add('hidden'), SHOWN_MS);
}
