// The page's copy of the settings (`state.currentSettings`) and every write of it to the core.
//
// The API key belongs to the core: it may take a key from the secret store after the page read
// its copy (a login keyring unlocked late), and tells the page with "settings-changed". So a
// save sends `apiKeyEdited` only when the user edited the dialog's key field; every other save
// (filter pills, pane switches, resize handles) leaves the stored key alone, and leaves the
// copy's key as the core last gave it.

import { invoke } from './bridge.js';
import { state } from './state.js';

const isRecord = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// Counts the copies the core pushed; a read answered meanwhile may predate the newest of them.
let pushed = 0;

// A "settings-changed" event: the full record, as "get_settings" answers it.
export function takeSettingsEvent(settings) {
  if (!isRecord(settings)) return false;
  state.currentSettings = settings;
  pushed += 1;
  return true;
}

// "get_settings"; when the core pushed a newer copy while the call was out, that copy wins
// (a command's answer and a later event may reach the page in either order).
export async function readSettings() {
  const seen = pushed;
  const settings = await invoke('get_settings');
  return pushed !== seen && state.currentSettings ? state.currentSettings : settings;
}

// Sends the copy with `changes` written over it (or, with no copy, `changes` alone, which the
// core completes with its defaults) and, once the core took it, keeps the same changes in the
// copy as it is then. Rejects with the core's error text; the copy then stays as it was.
export async function saveSettings(changes, { keyEdited = false } = {}) {
  const own = { ...changes };
  if (keyEdited !== true) delete own.api_key;
  const settings = { ...(state.currentSettings ?? {}), ...own };
  await invoke('update_settings', keyEdited === true ? { settings, apiKeyEdited: true } : { settings });
  state.currentSettings = { ...(state.currentSettings ?? {}), ...own };
  return state.currentSettings;
}
