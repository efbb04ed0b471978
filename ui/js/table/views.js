// The table area's three views, one shown at a time: Live (the live table, which keeps taking
// alerts while hidden), History (journal searches) and Replay (the journal played again).

const $ = (id) => document.getElementById(id);

export const VIEWS = ['live', 'history', 'replay'];

let current = 'live';
let hooks = {};

export function currentView() {
  return current;
}

export function showView(name) {
  if (!VIEWS.includes(name) || name === current) return;
  const left = current;
  current = name;
  for (const view of VIEWS) {
    $(`${view}-panel`).classList.toggle('hidden', view !== name);
    $(`view-${view}-btn`).classList.toggle('active', view === name);
    $(`view-${view}-btn`).setAttribute('aria-selected', String(view === name));
  }
  hooks.leave?.[left]?.();
  hooks.show?.[name]?.();
}

// `show` and `leave` map a view's name to what happens when it is shown or left.
export function wireViews({ show = {}, leave = {} } = {}) {
  hooks = { show, leave };
  for (const view of VIEWS) $(`view-${view}-btn`).addEventListener('click', () => showView(view));
}
