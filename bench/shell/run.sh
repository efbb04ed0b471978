#!/usr/bin/env bash
# Runs the window's benchmarks and prints their figures. Needs a display and a session bus:
#   src/shell/tests/run_headless.sh bench/shell/run.sh [build dir] [start runs] [events]
# It unlocks a throw-away secret store holding a key (with_key.sh), as a user's session would
# have, so the app's start-up reads its key from a real store.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
events="${3:-20000}"
for exe in src/app/kestrune-monitor sim/kestrune-sim bench/shell/bench_shell_events \
  bench/shell/bench_shell_start bench/shell/bench_bare_window; do
  [[ -x "$build/$exe" ]] || { echo "run.sh: $build/$exe was not built" >&2; exit 1; }
done

[[ -n "${KESTRUNE_BENCH_KEYED:-}" ]] || exec "$root/bench/shell/with_key.sh" "$0" "$@"
echo "== $(date -u +%FT%TZ), load: $(uptime)"
echo "== events into the page"
"$build/bench/shell/bench_shell_events" "$events" 3
echo "== cold start and idle memory"
"$build/bench/shell/bench_shell_start" "$build/src/app/kestrune-monitor" "$build/sim/kestrune-sim" \
  "$build/bench/shell/bench_bare_window" "$runs"
echo "== load after: $(uptime)"
