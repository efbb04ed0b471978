#!/usr/bin/env bash
# Soaks the real window once per switch, one after another, and prints each run's memory trend:
# which page or shell activity, turned off, takes the page process's growth away.
#   src/shell/tests/run_headless.sh bench/shell/ablate.sh [build dir] [minutes] [alerts/s] \
#     [from minute] [readings a minute] [switch sets...]
# A switch set is "off:NAMES" (KESTRUNE_BENCH_OFF), "webkit:NAMES" (KESTRUNE_BENCH_WEBKIT), both
# joined by "/" ("off:draw/webkit:pressure=300"), or "none"; NAMES are comma-separated
# (bench/shell/README.md lists them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
minutes="${2:-5}"
rate="${3:-300}"
from="${4:-1}"
per_minute="${5:-3}"
[[ -n "${KESTRUNE_BENCH_KEYED:-}" ]] || exec "$root/bench/shell/with_key.sh" "$0" "$@"
shift $(( $# < 5 ? $# : 5 ))
sets=("$@")
[[ ${#sets[@]} -gt 0 ]] || sets=(none off:draw off:delivery off:flash off:flags \
  off:symbols,stats,health,panes,marks,diag webkit:document-viewer,no-page-cache \
  webkit:pressure=300)
for set in "${sets[@]}"; do
  off="" webkit=""
  IFS=/ read -ra parts <<<"$set"
  for part in "${parts[@]}"; do
    case "$part" in
      off:*) off="${part#off:}" ;;
      webkit:*) webkit="${part#webkit:}" ;;
    esac
  done
  echo "== $set, $(date -u +%FT%TZ), load: $(uptime | sed 's/.*load average: //')"
  KESTRUNE_BENCH_OFF="$off" KESTRUNE_BENCH_WEBKIT="$webkit" \
    "$build/bench/shell/bench_shell_start" --soak "$build/src/app/kestrune-monitor" \
    "$build/sim/kestrune-sim" "$minutes" "$rate" "$from" "$per_minute" | grep -E '^(minute|trend|growth|soak|anonymous)'
  echo "== load after: $(uptime | sed 's/.*load average: //')"
done
