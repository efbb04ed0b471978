// The kept sort orders against a fresh sort of the same list, after arrivals, cuts and reads
// in every column, both ways.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createOrders } from '../../../ui/js/table/alert_order.js';
import { SORT_KEYS, sortAlerts } from '../../../ui/js/base/filter_logic.js';

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Few distinct values per field, so equal keys are common and their order is tested.
function makeAlert(r, id) {
  const pick = (list) => list[Math.floor(r() * list.length)];
  return {
    id,
    timestamp: pick(['2026-01-05T14:30:00Z', '2026-01-05T14:30:01Z', '2026-01-05T14:29:59Z', 'junk', null]),
    alert_type: pick(['hod_break', 'lod_break', 'squeeze', undefined]),
    symbol: pick(['AAPL', 'abc', 'Zed', 'É', '']),
    price: pick([1, 2.5, 2.5, null, NaN]),
    volume_ratio: pick([0, 3, 3, 'x']),
    float_shares: pick([1e6, 2e6, null]),
    reverse_split_date: pick([null, '2025-12-01T00:00:00Z', '2025-11-01T00:00:00Z']),
    tier_display: pick(['A', 'b', 'C', 'Z', null]),
  };
}

test('kept orders equal a fresh sort after arrivals, cuts and switches of column', () => {
  const r = rng(7);
  const list = [];
  const orders = createOrders();
  const max = 60;
  let id = 0;
  for (let i = 0; i < 40; i += 1) list.push(makeAlert(r, (id += 1)));
  const views = SORT_KEYS.flatMap((col) => [[col, 'desc'], [col, 'asc']]);
  for (let step = 0; step < 600; step += 1) {
    // a few arrivals (each in front, the oldest cut past `max`), then a read of some order
    const arrivals = Math.floor(r() * 4);
    for (let k = 0; k < arrivals; k += 1) {
      const alert = makeAlert(r, (id += 1));
      list.unshift(alert);
      const removed = list.length > max ? list.splice(max) : [];
      orders.added(list, alert, removed);
    }
    // mostly the view in use, sometimes another (kept or not)
    const [col, dir] = r() < 0.7 ? views[step % 3] : views[Math.floor(r() * views.length)];
    const ids = orders.sorted(list, col, dir).map((a) => a.id);
    assert.deepEqual(ids, sortAlerts(list, col, dir).map((a) => a.id), `${col} ${dir} at step ${step}`);
  }
});

test('a list replaced or changed in place is sorted afresh', () => {
  const r = rng(3);
  const orders = createOrders();
  let list = Array.from({ length: 20 }, (_, i) => makeAlert(r, i));
  orders.sorted(list, 'price', 'desc');
  // changed in place, same length: only the call says so
  list.splice(5, 1, makeAlert(r, 100));
  orders.changed();
  assert.deepEqual(orders.sorted(list, 'price', 'desc'), sortAlerts(list, 'price', 'desc'));
  // another list: no call needed
  list = list.slice(0, 10);
  assert.deepEqual(orders.sorted(list, 'price', 'desc'), sortAlerts(list, 'price', 'desc'));
  // an arrival reported for a list the orders do not follow changes nothing
  const other = [makeAlert(r, 200)];
  orders.added(other, other[0]);
  assert.deepEqual(orders.sorted(list, 'price', 'desc'), sortAlerts(list, 'price', 'desc'));
});
