#!/usr/bin/env bash
# End-to-end: more windows under a real window manager (openbox). A saved layout brings back an
# alert window with its own filters and a dossier window, all three linked by one colour; the
# alert window shows the live stream; a click on its row loads the dossier in the dossier
# window; keys and the palette act in each window; the layout (places too, X11 honours them)
# comes back after a restart; "reset layout" returns to one window.
# Run through src/shell/tests/run_headless.sh (display, session bus, throw-away HOME).
#   windows_e2e.sh MONITOR SIM        (KESTRUNE_SHOTS=dir keeps screenshots)
set -uo pipefail
monitor=$1
sim=$2
shots="${KESTRUNE_SHOTS:-}"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

command -v openbox >/dev/null || fail "openbox is not installed (scripts/setup.sh installs it)"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

open_secret_store
start_sim "$sim" --rate 5 --seed 21
write_settings
layout="$config/layout.json"
# Main at the left, an alert window showing tier A and B only, a dossier window: all red.
cat >"$layout" <<JSON
{"windows":[
 {"label":"main","kind":"main","width":1000,"height":620,"x":0,"y":0,"link":"red","page":{}},
 {"label":"w1","kind":"alerts","width":1000,"height":520,"x":270,"y":470,"link":"red",
  "page":{"filters":{"tier_c":false},"timeRange":0}},
 {"label":"w2","kind":"dossier","width":560,"height":760,"x":715,"y":0,"link":"red","page":{}}]}
JSON

log="$work/app.log"
start_app() {
  NO_COLOR=1 "$monitor" >"$log" 2>&1 &
  app=$!
  pids+=($app)
  wait_for "$log" "Window w1 opened" 30 || fail "the saved alert window did not open"
  wait_for "$log" "Window w2 opened" 30 || fail "the saved dossier window did not open"
  wait_for "$log" "Page loaded: kestrune://app/index.html?window=w1&kind=alerts" 30 ||
    fail "the alert window's page did not load"
  wait_for "$log" "console.log: Loaded 50 historical alerts from API" 60 2 ||
    fail "the pages did not load their alerts"
}
window_id() {
  local id=""
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)" && [[ -n "$id" ]] && break
    sleep 0.1
  done
  [[ -n "$id" ]] || fail "no window named $1"
  echo "$id"
}
# focus WID X Y: the window to the front and a click into its page at (X, Y) for the keyboard.
focus() {
  xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.5
}
# page_field LABEL EXPR: EXPR (Python, over the window's entry `w`) read from the saved layout.
page_field() {
  python3 - "$layout" "$1" "$2" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
w = [w for w in d["windows"] if w["label"] == sys.argv[2]][0]
print(eval(sys.argv[3], {}, {"w": w}))
PY
}
# field_becomes LABEL EXPR VALUE: waits up to 5 s for the saved layout's EXPR to read VALUE.
field_becomes() {
  for _ in $(seq 50); do [[ "$(page_field "$1" "$2")" == "$3" ]] && return 0; sleep 0.1; done
  return 1
}

start_app
main="$(window_id '^kestrune Monitor v')"
w1="$(window_id '^Alerts 1')"
w2="$(window_id '^Dossier 2')"
# One web process for the three windows: the others share the main window's.
descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
procs=0
for pid in $(descendants "$app"); do
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == WebKitWebProces* ]] && procs=$((procs + 1))
done
((procs == 1)) || fail "the windows run $procs web processes"
sleep 8  # live alerts arrive in both alert tables meanwhile
shot windows-1-start.png

# A click on the alert window's first row: the dossier window loads that symbol.
marker=$(lines "$log")
opened=""
focus "$w1" 60 15
for _ in 1 2 3 4 5; do
  xdotool mousemove --window "$w1" 420 140 click 1
  wait_after "$log" "$marker" "Fetching symbol profile from: $base/api/symbols/" 10 && { opened=1; break; }
done
[[ -n "$opened" ]] || fail "a linked click did not load a dossier"
wait_after "$log" "$marker" "Symbol .* from window w1 to 2 linked window(s)" 5 ||
  fail "the click did not go to the linked windows"
symbol="$(tail -n +$((marker + 1)) "$log" | grep -o "Fetching symbol profile from: $base/api/symbols/[^/ ]*" | head -1 | sed 's|.*/||')"
wait_after "$log" "$marker" "Fetching candles from: $base/api/candles/$symbol?" 20 ||
  fail "the dossier window did not load the chart of $symbol"
shot windows-2-linked.png

# Keys in each window: "2" in the alert window is its own tier B filter (kept with the layout,
# the main window's settings untouched); "1" in the main window is the main window's filter.
focus "$w1" 60 15
xdotool key 2
field_becomes w1 "w['page']['filters']['tier_b']" False || fail "the key 2 did not act in the alert window"
grep -q '"show_tier_b": false' "$config/settings.json" && fail "the alert window's filter reached the settings"
focus "$main" 60 15
xdotool key 1
wait_for "$config/settings.json" '"show_tier_a": false' 10 || fail "the key 1 did not act in the main window"
# The palette in the dossier window: its link colour becomes blue.
focus "$w2" 60 15
xdotool key ctrl+k
sleep 0.5
shot windows-3-palette.png
xdotool type --delay 40 "link this window: blue"
xdotool key Return
field_becomes w2 "w['link']" blue || fail "the palette did not act in the dossier window"

# Move and resize the alert window; quit with Ctrl+Q from it; the layout is written at quit.
xdotool windowmove "$w1" 300 300
xdotool windowsize "$w1" 820 500
# written a moment after the move, before any quit: a crash keeps where the windows were
field_becomes w1 "w['width']" 820 || fail "the alert window's new size was not saved before quitting"
read -r w1x w1y < <(xdotool getwindowgeometry "$w1" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
focus "$w1" 60 15
xdotool key ctrl+q
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "Ctrl+Q did not quit"
grep -q "Window layout saved: 3 window(s)" "$log" || fail "the layout was not saved at quit"
[[ "$(page_field w1 "w['width']")" == 820 ]] || fail "the alert window's new size was not kept at quit"

# The next start: the same windows, the alert window where it was left.
start_app
w1="$(window_id '^Alerts 1')"
sleep 2
read -r x y < <(xdotool getwindowgeometry "$w1" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
((x - w1x <= 4 && w1x - x <= 4 && y - w1y <= 4 && w1y - y <= 4)) ||
  fail "the alert window came back at $x,$y instead of $w1x,$w1y"
shot windows-4-restored.png

# "Reset layout" from the main window's palette: one window again, saved so.
main="$(window_id '^kestrune Monitor v')"
focus "$main" 60 15
palette "reset the layout"
wait_for "$log" "Window layout reset to one window" 10 || fail "reset layout did nothing"
wait_for "$log" "Window w1 closed" 10 || fail "the alert window stayed open"
saved_windows() { python3 -c "import json; print(len(json.load(open('$layout'))['windows']))"; }
for _ in $(seq 50); do [[ "$(saved_windows)" == 1 ]] && break; sleep 0.1; done
[[ "$(saved_windows)" == 1 ]] || fail "the layout file still holds $(saved_windows) windows"
shot windows-5-reset.png
grep -q "console.error" "$log" && fail "a page reported an error"
echo "windows e2e: passed ($symbol)"
