#!/usr/bin/env bash
# run_fuzzer.sh BINARY SECONDS SEED_DIR...: fuzzes for a bounded time from the seed directories
# (read only; new inputs go to a temporary directory) and prints the number of executions.
# Fails when the fuzzer finds a crash, a leak, undefined behaviour or a broken round trip.
set -euo pipefail
bin="$1"
seconds="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
seeds=()
for d in "$@"; do [[ -d "$d" ]] && seeds+=("$d"); done

log="$work/fuzz.log"
mkdir "$work/corpus" "$work/artifacts"
set +e
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict="$(dirname "$0")/json.dict" -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}" >"$log" 2>&1
rc=$?
set -e
execs="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || true)"
echo "$(basename "$bin"): ${execs:-unknown} executions in ${seconds} s (exit code $rc)"
if [[ $rc -ne 0 ]]; then
  tail -n 60 "$log"
  for f in "$work"/artifacts/*; do
    [[ -f "$f" ]] && { echo "reproducer $(basename "$f"):"; head -c 2000 "$f" | od -c | head -40; }
  done
  exit 1
fi
