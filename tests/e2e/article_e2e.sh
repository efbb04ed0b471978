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
key="e2e-Key-5b1d2e8a"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The secret store, unlocked with a throw-away password, holding the key.
open_secret_store "$key"

start_sim "$sim" --rate 5 --seed 11 --require-key "$key"
write_settings

log="$work/app.log"
NO_COLOR=1 "$monitor" >"$log" 2>&1 &
app=$!
pids+=("$app")
wait_for "$log" "console.log: Loaded 20 historical news from API" 40 || fail "no news history reached the page"
wid="$(xdotool search --sync --onlyvisible --name '^kestrune Monitor' | head -1)"
[[ -n "$wid" ]] || fail "no window"
sleep 9  # the start-up tip has gone
xdotool windowfocus "$wid" || fail "could not focus the window"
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
