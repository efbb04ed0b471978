// The one way the page reaches the core: the bridge global that the window shell installs
// before any page script runs.

function host() {
  const bridge = window.__KESTRUNE__;
  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') {
    throw new Error('bridge not available');
  }
  return bridge;
}

// Resolves with the command's JSON result; rejects with the core's error text.
export async function invoke(cmd, args = {}) {
  return host().invoke(cmd, args);
}

// Resolves with the unlisten function once the handler is registered.
export async function listen(event, handler) {
  return host().listen(event, handler);
}
