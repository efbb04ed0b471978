/*
 * Carries the two JavaScript halves of the bridge between page and shell, as text that
 * make_content_manager injects at document start. The page half turns calls into DOM events on the
 * document both share; the half in the bridge world hears them and posts them to WebKit's message
 * handlers, which are registered for that world. Replies and event batches come back the same way.
 * The halves share no variables, so an event name or message shape changed in one script must
 * change in the other.
 */
#include "kestrune/shell/bridge_scripts.hpp"

namespace kestrune {

// invoke files its promise callbacks in pending under a fresh id, 1 for the first call, and only
// then sends: dispatchEvent runs listeners at once, so a refusal can arrive before send returns.
// The reply removes the entry before settling it, so a second reply with that id finds nothing.
// Event handlers run from a copy of the list, so one that unsubscribes during delivery does not
// disturb the loop. The early return keeps a second run from wrapping console twice.
std::string_view page_bridge_script() {
  // The raw string ends at the first closing parenthesis followed by JS and a quote, so the script
  // must not contain that sequence.
  static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__KESTRUNE__) return;
  const doc = document;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let nextListener = 1;
  const send = (type, detail) => doc.dispatchEvent(new CustomEvent(type, { detail }));

  doc.addEventListener('kestrune:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let msg;
    try { msg = JSON.parse(e.detail); } catch (_) { return; }
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (msg.ok) call.resolve(msg.value); else call.reject(msg.error);
  });

  doc.addEventListener('kestrune:events', (e) => {
    if (typeof e.detail !== 'string') return;
    const batch = JSON.parse(e.detail);
    for (const [event, payload] of batch) {
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const handler of Array.from(handlers.values())) {
        try { handler({ event, payload }); } catch (err) { console.error(err); }
      }
    }
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (typeof cmd !== 'string') { reject('command name must be a string'); return; }
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
      } catch (err) { reject(String(err)); return; }
      pending.set(id, { resolve, reject });
      send('kestrune:invoke', text);
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a function');
    }
    if (!listeners.has(event)) listeners.set(event, new Map());
    const key = nextListener++;
    listeners.get(event).set(key, handler);
    return Promise.resolve(() => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(key);
    });
  }

  const describe = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.stack || String(value);
    try { return JSON.stringify(value); } catch (_) { return String(value); }
  };
  // The page's frame and timing diagnostics ("[DIAG] ...") stay in the inspector's console:
  // the log is a record of events, not of frames.
  const isDiagnostic = (parts) => typeof parts[0] === 'string' && parts[0].startsWith('[DIAG]');
  const forward = (level, parts) => {
    if (isDiagnostic(parts)) return;
    try { send('kestrune:console', JSON.stringify([level, parts.map(describe).join(' ')])); } catch (_) {}
  };
  for (const level of ['debug', 'log', 'info', 'warn', 'error']) {
    const original = console[level];
    console[level] = function (...parts) {
      forward(level, parts);
      return original.apply(this, parts);
    };
  }
  window.addEventListener('error', (e) => forward('error', [
    `${e.message} (${e.filename}:${e.lineno})`]));
  window.addEventListener('unhandledrejection', (e) => forward('error', [
    'unhandled rejection:', e.reason]));

  Object.defineProperty(window, '__KESTRUNE__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return kScript;
}

// A parsed invoke is answered under its own id even when postMessage throws, its promise rejects
// or the value has no ok field; otherwise the page's promise would stay pending. dispatchEvent is
// synchronous, so __kestruneDeliver returns after the page's handlers were called, and
// drain_events uses that to hold back the next batch. With no kestrune_events handler registered,
// nextBatch is undefined, and the error raised inside the try ends the fetch loop on its first
// pass.
std::string_view world_bridge_script() {
  static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const doc = document;
  const handlers = window.webkit.messageHandlers;
  const core = handlers.kestrune;
  const consoleOut = handlers.kestrune_console;
  const reply = (msg) => doc.dispatchEvent(new CustomEvent('kestrune:reply', { detail: JSON.stringify(msg) }));
  const errorText = (err) => (err instanceof Error ? err.message : String(err));

  doc.addEventListener('kestrune:invoke', (e) => {
    if (typeof e.detail !== 'string') return;
    let msg;
    try { msg = JSON.parse(e.detail); } catch (_) { return; }
    const id = msg.id;
    let sent;
    try {
      sent = core.postMessage({ cmd: msg.cmd, args: msg.args });
    } catch (err) {
      reply({ id, ok: false, error: errorText(err) });
      return;
    }
    sent.then((value) => {
      if (value && typeof value === 'object' && 'ok' in value) {
        reply(value.ok ? { id, ok: true, value: value.value } : { id, ok: false, error: value.error });
      } else {
        reply({ id, ok: false, error: 'malformed reply' });
      }
    }, (err) => reply({ id, ok: false, error: errorText(err) }));
  });

  doc.addEventListener('kestrune:console', (e) => {
    if (typeof e.detail !== 'string') return;
    try {
      const [level, text] = JSON.parse(e.detail);
      consoleOut.postMessage({ level: String(level), text: String(text) });
    } catch (_) {}
  });

  const deliver = (batch) => {
    doc.dispatchEvent(new CustomEvent('kestrune:events', { detail: batch }));
  };
  globalThis.__kestruneDeliver = deliver;
  // Fetched delivery, where the shell answers (a benchmark switch; the app calls
  // __kestruneDeliver): one question open at a time, asked again once the last batch's
  // handlers have run, so a busy page is never handed more than it has taken.
  const nextBatch = handlers.kestrune_events;
  (async () => {
    for (;;) {
      let batch;
      try {
        batch = await nextBatch.postMessage(null);
      } catch (_) {
        return;  // the shell is gone or the page is being left
      }
      if (typeof batch === 'string') deliver(batch);
    }
  })();
})();
)JS";
  return kScript;
}

}  // namespace kestrune
