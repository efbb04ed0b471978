// The empty table's hint for a user whose alert feed is not up: the service may be unreachable or
// not configured yet, and the way to fix that is one click away. Hidden by the style sheet while
// the alert feed is connected.

import { el } from '../base/dom.js';

export function firstUseHint() {
  const box = el('div', 'first-use');
  const button = el('button', 'btn btn-primary', 'Open Settings');
  button.type = 'button';
  button.id = 'first-use-settings-btn';
  button.dataset.action = 'open-settings';
  box.append(
    el('div', 'first-use-text', 'Not connected: the alert service is not reachable or not configured yet.'),
    el('div', 'first-use-text', 'Set its address and your API key in Settings.'),
    button,
  );
  return box;
}
