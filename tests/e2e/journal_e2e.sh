#!/usr/bin/env bash
# End-to-end: the session journal in the real window against kestrune-sim. The alerts the app
# takes go into the journal database in XDG_DATA_HOME; the History tab finds a symbol's alerts,
# a result row opens the dossier, Export CSV writes the results through the desktop's save
# dialog, the Replay tab plays the journal again, and the database passes SQLite's integrity
# check after the app closed. The app's log
# and the database are the witnesses; screenshots are saved when a directory is given. Run through
# src/shell/tests/run_headless.sh (xdotool types and clicks):
#   src/shell/tests/run_headless.sh tests/e2e/journal_e2e.sh \
#     build/src/app/kestrune-monitor build/sim/kestrune-sim [SCREENSHOT_DIR]
set -uo pipefail
monitor=$1
sim=$2
shots=${3:-}
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

open_secret_store
start_sim "$sim" --rate 20 --seed 5
write_settings
db="$XDG_DATA_HOME/alert-monitor-gui/journal.db"

# sql QUERY [VALUE]: the first column of the query's rows, VALUE bound to its one "?".
sql() {
  python3 - "$db" "$@" <<'PY'
import sqlite3, sys
con = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
for row in con.execute(sys.argv[2], sys.argv[3:]):
    print(row[0])
PY
}

log="$work/app.log"
NO_COLOR=1 "$monitor" >"$log" 2>&1 &
app=$!
pids+=("$app")
wait_for "$log" "Journal open at \"$db\"" 30 || fail "the journal did not open"
wait_for "$log" "console.log: Loaded 50 historical alerts from API" 60 || fail "the page did not load its alerts"
for _ in $(seq 150); do
  (($(sql "SELECT count(*) FROM alerts" 2>/dev/null || echo 0) >= 40)) && break
  sleep 0.2
done
(($(sql "SELECT count(*) FROM alerts") >= 40)) || fail "the journal did not take the alerts"
symbol="$(sql "SELECT symbol FROM alerts GROUP BY symbol ORDER BY count(*) DESC, symbol LIMIT 1")"
[[ -n "$symbol" ]] || fail "no symbol in the journal"

wid="$(xdotool search --sync --onlyvisible --name '^kestrune Monitor' | head -1)"
[[ -n "$wid" ]] || fail "no window"
sleep 9 # the start-up tip has gone
xdotool windowfocus "$wid" || fail "could not focus the window"

# History: the symbol field takes the focus.
palette "search the journal"
sleep 1
xdotool type --delay 60 "$symbol"
xdotool key Return
wait_for "$log" "Journal search answered [1-9][0-9]* alerts" 20 || fail "the History search was not answered"
shot history.png

# The first result row opens that symbol's dossier.
xdotool mousemove --window "$wid" 420 170 click 1
wait_for "$log" "Fetching symbol profile from: $base/api/symbols/$symbol" 20 ||
  fail "a History row did not open the dossier of $symbol"
sleep 2
shot history-dossier.png
xdotool key Escape
sleep 1

# Export CSV: the save dialog takes a path typed into its name field.
out="$work/exported history.csv"
xdotool key ctrl+s  # Export CSV of what the History view shows
dialog=""
for _ in $(seq 100); do
  dialog="$(xdotool search --onlyvisible --name '^Export History' 2>/dev/null | head -1)" && [[ -n "$dialog" ]] && break
  sleep 0.1
done
[[ -n "$dialog" ]] || fail "no save dialog"
sleep 1
shot export-dialog.png
# Keys go to the focused window (GTK ignores keys sent to a window by name).
xdotool windowfocus --sync "$dialog" || fail "could not focus the save dialog"
xdotool key ctrl+a
xdotool type --delay 30 "$out"
xdotool key Return
wait_for "$log" "Exported [0-9]* alerts to \"$out\"" 20 || fail "the export was not written"
header="$(head -n 1 "$out" | tr -d '\r')"
[[ "$header" == time_utc,time_local,symbol,type,tier,price,move_percent,volume,float_shares,details,source ]] ||
  fail "the export's first line is not its header: $header"
rows=$(($(wc -l <"$out") - 1))
((rows > 0)) || fail "the export holds no alert"
grep -v "^time_utc" "$out" | cut -d, -f3 | sort -u | grep -qvx "$symbol" && fail "the export holds other symbols"
sleep 1
shot history-exported.png

# Replay: the tab puts the keyboard on Start; the journal's last hour plays at 10x under its
# banner.
palette "replay the journal"
sleep 1
xdotool key Return
wait_for "$log" "Journal replay read [1-9][0-9]* alerts" 20 || fail "the replay read nothing"
sleep 3
shot replay.png

before="$(sql "SELECT count(*) FROM alerts")"
kill -TERM "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the app did not end after its window was closed"
[[ "$(sql "PRAGMA integrity_check")" == ok ]] || fail "the journal failed its integrity check"
after="$(sql "SELECT count(*) FROM alerts")"
((after >= before)) || fail "the journal lost alerts at close ($before -> $after)"
grep -q "console.error" "$log" && fail "the page reported an error"
grep -Eq "Journal (unavailable|write failed)|is damaged" "$log" && fail "the journal reported a failure"
echo "journal e2e: passed ($after alerts journaled, $rows of $symbol exported)"
