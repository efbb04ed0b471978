// The held alerts in a sort order, kept as alerts arrive instead of sorted again on every
// change of the table: a new alert goes where its key belongs, alerts cut from the back of the
// list leave, and a filter or grouping change reads the order as it stands. The orders last
// asked for are kept too, and brought up to date when asked for again, so clicking back to a
// column costs the alerts that came since rather than a sort of all of them.
//
// The order equals sortAlerts(list, column, direction) at every read: a new alert is in front
// of the list, so among alerts of an equal key it comes first, as the stable sort puts it.

import { keyComparer, sortKeyed, sortKeyOf } from '../base/filter_logic.js';

// how many orders are kept (each is two arrays as long as the list)
const KEPT = 4;
// more new alerts than this since an order was read, and it is sorted afresh instead
const CATCH_UP_MAX = 1000;

function newOrder(list, column, direction) {
  const keyed = sortKeyed(list, column, direction);
  return {
    value: sortKeyOf(column),
    compare: keyComparer(direction),
    alerts: keyed.map((k) => k.alert),
    keys: keyed.map((k) => k.key),
    pending: [], // new alerts, oldest first, not yet in place
    gone: new Set(), // alerts cut from the list, still in place
  };
}

// Before the first element whose key is not less than `key`: among equals, the new one first.
function insert(order, alert) {
  const key = order.value(alert);
  const { keys, compare } = order;
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compare(keys[mid], key) < 0) lo = mid + 1;
    else hi = mid;
  }
  order.alerts.splice(lo, 0, alert);
  keys.splice(lo, 0, key);
}

function compact(order) {
  const { alerts, keys, gone } = order;
  if (gone.size === 0) return;
  let j = 0;
  for (let i = 0; i < alerts.length; i += 1) {
    if (gone.has(alerts[i])) continue;
    alerts[j] = alerts[i];
    keys[j] = keys[i];
    j += 1;
  }
  alerts.length = j;
  keys.length = j;
  gone.clear();
}

export function createOrders() {
  let source = null; // the list the orders describe
  let length = -1; // its length when they last followed it
  let orders = new Map(); // "column direction" -> order, the most recently read last
  let current = null; // the order read last, which follows new alerts at once

  return {
    // The alerts of `list` sorted by `column` in `direction`. The array is the order's own:
    // read it, do not change it.
    sorted(list, column, direction) {
      if (list !== source || list.length !== length) {
        orders = new Map();
        source = list;
        length = list.length;
      }
      const name = `${column} ${direction}`;
      let order = orders.get(name);
      if (order) {
        for (const alert of order.pending) insert(order, alert);
        order.pending = [];
        compact(order);
        orders.delete(name);
      } else {
        order = newOrder(list, column, direction);
        if (orders.size >= KEPT) orders.delete(orders.keys().next().value);
      }
      orders.set(name, order);
      current = order;
      return order.alerts;
    },

    // `alert` was just put in front of `list` and `removed` cut from its back.
    added(list, alert, removed = []) {
      if (list !== source) return;
      length = list.length;
      for (const [name, order] of orders) {
        for (const r of removed) order.gone.add(r);
        if (order === current) {
          insert(order, alert);
          if (order.gone.size > 256) compact(order);
        } else if (order.pending.push(alert) > CATCH_UP_MAX) {
          // sorting afresh is cheaper than catching up by then
          orders.delete(name);
        }
      }
    },

    // `list` changed in place otherwise (an alert put where its time belongs): the next read
    // sorts it afresh.
    changed() {
      source = null;
    },
  };
}
