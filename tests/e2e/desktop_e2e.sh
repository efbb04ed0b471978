#!/usr/bin/env bash
# End-to-end, the desktop side: single instance, tier-A alerts as desktop notifications while the
# window is in the background, a click on one bringing the window and the symbol's dossier up,
# and a start without a session bus. Runs the real kestrune-monitor under Xvfb on a private
# session bus (src/shell/tests/run_headless.sh) against kestrune-sim, with a test notification
# service on that bus. There is no window manager: windows take the focus themselves
# (XSetInputFocus), and the app's log tells whether its window is active.
#   desktop_e2e.sh MONITOR SIM [SCREENSHOT]
set -uo pipefail
monitor=$1
sim=$2
screenshot=${3:-}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The secret store the app reads its key from (no key stored: the simulator wants none).
open_secret_store

notifications="$work/notifications.jsonl"
/usr/bin/python3 "$here/fake_notifications.py" "$notifications" >"$work/notifier.log" 2>&1 &
notifier=$!
pids+=("$notifier")
wait_for "$work/notifier.log" "^ready" 20 || fail "the test notification service did not start"

start_sim "$sim" --rate 20 --seed 11
write_settings

log="$work/first.log"
NO_COLOR=1 "$monitor" >"$log" 2>&1 &
app=$!
pids+=("$app")
for line in "Page loaded: kestrune://app/index.html" "Connected via WebSocket"; do
  wait_for "$log" "$line" 60 || fail "missing log line: $line"
done

# A second start hands over to the first and ends at once with success.
mark=$(lines "$log")
second_started=$(date +%s)
NO_COLOR=1 timeout 60 "$monitor" >"$work/second.log" 2>&1
code=$?
((code == 0)) || fail "the second start exited with $code"
(($(date +%s) - second_started < 30)) || fail "the second start took too long to hand over"
grep -q "kestrune Monitor is already running" "$work/second.log" || fail "the second start did not hand over"
grep -q "Page loaded" "$work/second.log" && fail "the second start opened a window of its own"
wait_after "$log" "$mark" "Bringing the window forward: the application was activated" 20 ||
  fail "the first window was not brought forward"
kill -0 "$app" 2>/dev/null || fail "the first instance ended"

# While the window is active no notification goes out. The service's history is the witness
# that tier-A alerts were raised (and sent live) meanwhile.
tier_a_raised() {
  /usr/bin/python3 - "$base" <<'PY'
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "/api/alerts/recent?limit=5000", timeout=10) as r:
    print(sum(1 for a in json.load(r) if a["quality_tier"] == "A"))
PY
}
wait_for "$log" "Window is active$" 20 || fail "the presented window never became active"
raised_before=$(tier_a_raised) || fail "could not read the service's history"
for _ in $(seq 120); do
  raised=$(tier_a_raised) || fail "could not read the service's history"
  ((raised >= raised_before + 2)) && break
  sleep 0.5
done
((raised >= raised_before + 2)) || fail "no tier-A alert was raised while the window was active"
# An alert that came before the window was first active was rightly notified: what counts is
# that none went out while the log's last word on the window was "active".
awk '/Window is active$/ { active = 1 } /Window is in the background$/ { active = 0 }
     active && /Desktop notification:/ { print; exit 1 }' "$log" >"$work/while_active" ||
  fail "notified while the window was active: $(cat "$work/while_active")"

# Another application takes the focus: tier-A alerts now reach the notification service.
mark=$(lines "$log")
/usr/bin/python3 "$here/focus_thief.py" >"$work/thief.log" 2>&1 &
thief=$!
pids+=("$thief")
wait_for "$work/thief.log" "^focused" 20 || fail "the other window did not get the focus"
wait_after "$log" "$mark" "Window is in the background$" 20 || fail "the app did not see its window lose the focus"
wait_for "$notifications" '"call": "Notify"' 60 || fail "no notification while the window was in the background"
first="$(grep -m1 '"call": "Notify"' "$notifications")"
/usr/bin/python3 - "$first" <<'PY' || fail "the notification is not what the alert said: $first"
import json, re, sys
n = json.loads(sys.argv[1])
assert re.fullmatch(r"[A-Z][A-Z0-9.]* [A-Za-z ]+ \$\d+\.\d{2,4}", n["summary"]), n["summary"]
assert n["body"], "no details in the body"
assert "default" in n["actions"], n["actions"]
assert n["hints"].get("desktop-entry") == "com.kestrune.Monitor", n["hints"]
assert n["app_name"] == "kestrune Monitor", n["app_name"]
PY
symbol="${first#*\"summary\": \"}"
symbol="${symbol%% *}"
grep -q "Desktop notification: $symbol " "$log" || fail "the app did not log its notification of $symbol"

# A click on it brings the window forward with the symbol's dossier.
mark=$(lines "$log")
kill -USR1 "$notifier"
wait_for "$notifications" '"call": "clicked"' 10 || fail "the test service did not click"
wait_after "$log" "$mark" "Bringing the window forward: a notification was clicked" 20 || fail "the click did not reach the app"
wait_for "$log" "console.log: Opening the dossier of $symbol for a desktop notification" 20 ||
  fail "the page did not open the dossier of $symbol"
wait_after "$log" "$mark" "Window is active$" 20 || fail "the window did not come forward"
if [[ -n "$screenshot" ]]; then
  sleep 1
  import -window root "$screenshot" || true
fi
burst=$(count "$notifications" '"call": "Notify"')
kill -TERM "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the app did not end"
kill "$thief" 2>/dev/null

# Without a session bus the app still runs, on its own.
NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$monitor" >"$work/nobus.log" 2>&1 &
app=$!
pids+=("$app")
wait_for "$work/nobus.log" "running without single instance" 30 || fail "no warning without a session bus"
wait_for "$work/nobus.log" "Page loaded: kestrune://app/index.html" 60 || fail "no window without a session bus"
kill -TERM "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done

echo "desktop e2e: passed ($burst notifications, first for $symbol)"
