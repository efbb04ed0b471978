#!/usr/bin/env bash
# End-to-end: a click on an alert row in the real window opens the symbol dossier against the
# simulator; the chart loads, refreshes every 5 s while open and stops when the panel closes.
# Run through src/shell/tests/run_headless.sh (display, session bus, throw-away HOME).
#   dossier_e2e.sh MONITOR SIM [SCREENSHOT]
set -uo pipefail
monitor=$1
sim=$2
screenshot=${3:-}
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

open_secret_store

start_sim "$sim" --rate 5 --seed 11

write_settings

log="$work/app.log"
NO_COLOR=1 "$monitor" >"$log" 2>&1 &
pids+=($!)
wait_for "$log" "console.log: Loaded 50 historical alerts from API" 60 || fail "the page did not load its alerts"

wid=""
for _ in $(seq 50); do
  wid="$(xdotool search --onlyvisible --name '^kestrune Monitor' 2>/dev/null | head -1)" && [[ -n "$wid" ]] && break
  sleep 0.1
done
if [[ -n "${KESTRUNE_E2E_DEBUG:-}" ]]; then
  xdotool search --name 'kestrune' getwindowgeometry %@ >&2
  import -window root "$KESTRUNE_E2E_DEBUG" >&2
fi
[[ -n "$wid" ]] || fail "no window found"
# The first alert row sits just under the table's column headers, right of the sidebar. A page
# busy drawing a burst may miss a click: try again.
opened=""
for _ in 1 2 3 4 5 6; do
  sleep 3
  xdotool mousemove --window "$wid" 420 100 click 1
  wait_for "$log" "Fetching symbol profile from: $base/api/symbols/" 15 && { opened=1; break; }
done
[[ -n "$opened" ]] || fail "a row click did not open the dossier"
symbol="$(grep -o "Fetching symbol profile from: $base/api/symbols/[^/]*" "$log" | head -1 | sed 's|.*/||')"
for line in "Fetching symbol alerts from: $base/api/symbols/$symbol/alerts?page=1&per_page=50" \
  "Fetching symbol news from: $base/api/symbols/$symbol/news?page=1&per_page=50" \
  "Fetching candles from: $base/api/candles/$symbol?timeframe=5s&limit=1000"; do
  wait_for "$log" "$line" 30 || fail "missing log line: $line"
done
candles="Fetching candles from: $base/api/candles/$symbol?"
# The chart refreshes while the dossier is open ...
for _ in $(seq 200); do (($(count "$log" "$candles") >= 2)) && break; sleep 0.1; done
(($(count "$log" "$candles") >= 2)) || fail "the chart was not refreshed"
if [[ -n "$screenshot" ]]; then
  xdotool mousemove --window "$wid" 5 5
  sleep 2
  import -window root "$screenshot" || fail "screenshot"
fi
# ... and not after its close button closed it (top right of the panel, at the window's edge).
xdotool mousemove --window "$wid" 1176 19 click 1
sleep 1
before="$(count "$log" "$candles")"
sleep 6
after="$(count "$log" "$candles")"
((after == before)) || fail "the chart kept refreshing after the dossier closed ($before -> $after)"
grep -q "console.error" "$log" && fail "the page reported an error"
echo "dossier e2e: passed ($symbol)"
