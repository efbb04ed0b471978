#!/usr/bin/env bash
# Runs a command with a throw-away secret store holding a key, unlocked as a user's session
# would have it, so the app's start-up reads its key from a real store. Run it under a display
# and a session bus (src/shell/tests/run_headless.sh).
set -euo pipefail
[[ -n "${KESTRUNE_BENCH_KEYED:-}" ]] && exec "$@"  # a store is open in this session already
export KESTRUNE_BENCH_KEYED=1
eval "$(printf 'kestrune-bench' | gnome-keyring-daemon --unlock --components=secrets)"
for _ in $(seq 100); do
  printf 'bench-key-3c1d' | secret-tool store --label="kestrune Monitor API key" \
    service kestrune-alert-monitor-gui username api-key 2>/dev/null && break
  sleep 0.1
done
exec "$@"
