#!/usr/bin/env bash
# End-to-end: the real kestrune-monitor under Xvfb with a real secret store, against kestrune-sim
# on loopback. Its log is the witness. Run through src/shell/tests/run_headless.sh (display,
# session bus, throw-away HOME).
#   app_e2e.sh MONITOR SIM [SCREENSHOT]
set -uo pipefail
monitor=$1
sim=$2
screenshot=${3:-}
key="e2e-Key-7f3a9c0d"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The secret store, unlocked with a throw-away password, holding the key.
open_secret_store "$key"

start_sim "$sim" --rate 20 --seed 7 --require-key "$key"

write_settings

start_app() {  # start_app LOG
  NO_COLOR=1 "$monitor" >"$1" 2>&1 &
  app=$!
  pids+=("$app")
}
stop_app() {  # stop_app: as if the window were closed (SIGTERM closes it)
  kill -TERM "$app"
  for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || return 0; sleep 0.1; done
  fail "the app did not end after its window was closed"
}

# First start: no cache yet.
start_app "$work/first.log"
log="$work/first.log"
for line in "Starting Alert Monitor GUI v2 - WebSocket mode" \
  "Loaded saved settings from $config/settings.json" \
  "Starting pattern WebSocket consumer: ws://${base#http://}/api/ws/patterns" \
  "Starting news WebSocket consumer: ws://${base#http://}/api/ws/news" \
  "Page loaded: kestrune://app/index.html" \
  "get_settings called - api_url: $base, protocol: ws" \
  "Connected via WebSocket" \
  "Pattern WebSocket connected" \
  "News WebSocket connected" \
  "Fetching recent alerts from: $base/api/alerts/recent?limit=50" \
  "console.log: Loaded 50 historical alerts from API" \
  "console.log: Loaded 20 historical news from API"; do
  wait_for "$log" "$line" 30 || fail "missing log line: $line"
done
# The page's web process runs confined by the sandbox.
pgrep -P "$app" -x bwrap >/dev/null || fail "the web process is not sandboxed (no bwrap child of the app)"
# Alerts are flowing: the cache file appears about 5 s after the first one.
wait_for "$config/alert_cache.json" '"symbol"' 20 || fail "no alert reached the cache file"
if [[ -n "$screenshot" ]]; then
  sleep 2
  import -window root "$screenshot" || true
fi
stop_app
grep -q "Alert cache writer: final flush on shutdown" "$log" || fail "no final flush on close"
count="$(grep -o '"symbol"' "$config/alert_cache.json" | wc -l)"
((count > 0)) || fail "cache file empty after close"

# Second start reads the cache back.
start_app "$work/second.log"
wait_for "$work/second.log" "Loaded [1-9][0-9]* cached alerts" 30 ||
  fail "second start did not load the cached alerts"
wait_for "$work/second.log" "Page loaded: kestrune://app/index.html" 30 || fail "second page load"
stop_app

for f in "$work/first.log" "$work/second.log"; do
  if grep -q -- "$key" "$f"; then fail "the API key appeared in $f"; fi
done
echo "e2e: passed (cache held $count alerts)"
