// The new-row flash shared by the two pane lists.

export const FLASH_MS = 1000;

// A scheduler drawing flashes the list's first row for a second, when that row shows a record
// that was not on top at the previous drawing: a selection or a sidebar click redraws the list
// too, and must not flash an old row. Only that row carries the class (every drawing rebuilds
// the list), so the timer clears just it and never cuts short a later flash.
export function makeFlasher() {
  let lastTop;
  return (list, rowSelector, topRecord, fromScheduler) => {
    const isNew = topRecord !== undefined && topRecord !== lastTop;
    lastTop = topRecord;
    if (!fromScheduler || !isNew) return;
    const first = list.querySelector(rowSelector);
    if (!first) return;
    first.classList.add('new-row');
    setTimeout(() => first.classList.remove('new-row'), FLASH_MS);
  };
}
