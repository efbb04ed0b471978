#!/usr/bin/env bash
# End-to-end: reading an article in the real window against kestrune-sim, whose article bodies
# carry hostile markup. A click on the first news row selects it and focuses the list; Down and
# Enter open the next article; Escape closes it; a double-click on a row opens that one. The
# app's log is the witness; screenshots are saved when a directory is given. Run through
# src/shell/tests/run_headless.sh (xdotool types and clicks):
#   src/shell/tests/run_headless.sh tests/e2e/article_e2e.sh \
#     build/src/app/kestrune-monitor build/sim/kestrune-sim [SCREENSHOT_DIR]
set -uo pipefail
monitor=$1
sim=$2
shots=${3:-}
work="$(mktemp -d)"
key="e2e-Key-5b1d2e8a"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do echo "--- $f"; tail -n 60 "$f"; done >&2
  exit 1
}
# wait_for FILE PATTERN SECONDS [MIN_COUNT]
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    (($(grep -c -- "$2" "$1" 2>/dev/null || true) >= ${4:-1})) && return 0
    sleep 0.1
  done
  return 1
}
shot() {
  [[ -n "$shots" ]] || return 0
  mkdir -p "$shots" && import -window root "$shots/$1" && echo "screenshot: $shots/$1"
}

eval "$(printf 'kestrune-e2e' | gnome-keyring-daemon --unlock --components=secrets)"
for _ in $(seq 200); do
  printf '%s' "$key" | secret-tool store --label="kestrune Monitor API key" \
    service kestrune-alert-monitor-gui username api-key 2>/dev/null && break
  sleep 0.1
done

"$sim" --port 0 --rate 5 --seed 11 --require-key "$key" >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" "ready: http://" 20 || fail "simulator did not start"
base="$(grep -o 'ready: http://[0-9.:]*' "$work/sim.log" | head -1 | sed 's/ready: //')"
config="$XDG_CONFIG_HOME/alert-monitor-gui"
mkdir -p "$config"
printf '{"min_tier": "C", "audio_alerts": false, "api_url": "%s"}\n' "$base" >"$config/settings.json"

log="$work/app.log"
NO_COLOR=1 "$monitor" >"$log" 2>&1 &
app=$!
pids+=("$app")
wait_for "$log" "console.log: Loaded 20 historical news from API" 40 || fail "no news history reached the page"
wid="$(xdotool search --sync --name '^kestrune Monitor' | head -1)"
[[ -n "$wid" ]] || fail "no window"
sleep 9  # the start-up tip has gone
xdotool windowfocus --sync "$wid" || fail "could not focus the window"
eval "$(xdotool getwindowgeometry --shell "$wid")"
# The news rows: bottom right, under the pane's header.
row_x=$((X + WIDTH * 2 / 3))
row1_y=$((Y + HEIGHT - 200 + 33))

xdotool mousemove --sync "$row_x" "$row1_y" click 1
sleep 1
xdotool key --delay 300 Down Return
wait_for "$log" "Fetching article content from: $base/api/news/" 20 || fail "Enter did not open an article"
sleep 3
shot article-keyboard.png
xdotool key Escape
sleep 1

xdotool mousemove --sync "$row_x" $((row1_y + 19)) click --repeat 2 --delay 80 1
wait_for "$log" "Fetching article content from: " 20 2 || fail "double-click did not open an article"
sleep 3
shot article-mouse.png

# Hostile markup in the bodies must not have run: its handlers would navigate away or rewrite
# the page, and the page must still answer.
kill -0 "$app" 2>/dev/null || fail "the app ended"
if grep -E "evil\.example\.com|ads\.example\.com|media\.example\.com" "$log"; then
  fail "an article reached for an outside address"
fi
if grep -q -- "$key" "$log"; then fail "the API key appeared in the log"; fi
kill -TERM "$app"
echo "article e2e: passed"
