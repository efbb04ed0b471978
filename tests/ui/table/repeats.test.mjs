// The "×N" counts: repeats count on the newest heard alert of their symbol and kind, and only
// while that alert is still held.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { forgetRepeats, noteArrival, recountRepeats, repeatCount } from '../../../ui/js/table/repeats.js';

const alert = (symbol, type, repeat = false) => ({ symbol, alert_type: type, cooldown_repeat: repeat });

test('repeats count on their first while it is held, and not once it is cut', () => {
  recountRepeats([]);
  const first = alert('AAA', 'hod_break');
  const other = alert('AAA', 'squeeze');
  noteArrival(first);
  noteArrival(other);
  assert.equal(noteArrival(alert('AAA', 'hod_break', true)), first);
  assert.equal(repeatCount(first), 2);

  // a cut alert that is no longer the newest of its kind leaves the newer one counting
  const newer = alert('AAA', 'squeeze');
  noteArrival(newer);
  forgetRepeats([other]);
  assert.equal(noteArrival(alert('AAA', 'squeeze', true)), newer);

  forgetRepeats([first]);
  assert.equal(noteArrival(alert('AAA', 'hod_break', true)), null);
  assert.equal(repeatCount(first), 2);
});
