#!/usr/bin/env bash
# End-to-end: the secret store answers only after the window has opened without the key (as a
# login keyring unlocked a little late does). The key that then lands must reach the feeds, and a
# later click on a filter pill (which saves the page's copy of the settings) must neither remove
# it from the store nor reconnect the feeds without it. The store is started on demand by the
# session bus, a few seconds late, from a service file of this test.
# Run through src/shell/tests/run_headless.sh (display, session bus, throw-away HOME).
#   late_key_e2e.sh DRIVER SIM [SCREENSHOT_DIR]
set -uo pipefail
driver=$1
sim=$2
shots=${3:-}
key="e2e-Late-Key-7d41a0"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The key is put into the store, and the store is stopped again: its keyring file stays.
open_secret_store "$key"
keyring_pid="$(pgrep -u "$(id -u)" -n -x gnome-keyring-d)"
[[ -n "$keyring_pid" ]] || fail "no secret store process found"
kill "$keyring_pid"
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1 || break
  sleep 0.1
done

# Started again on the first call, 6 s late (the app waits 3 s for it), with the keyring unlocked.
late_store="$work/late_store.sh"
cat >"$late_store" <<EOF
#!/usr/bin/env bash
export HOME="$HOME" XDG_DATA_HOME="$XDG_DATA_HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
sleep 6
echo "late store: starting" >>"$work/store.log"
printf 'kestrune-e2e' | exec gnome-keyring-daemon --unlock --foreground --components=secrets \
  >>"$work/store.log" 2>&1
EOF
chmod +x "$late_store"
mkdir -p "$XDG_DATA_HOME/dbus-1/services"
printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s\n' "$late_store" \
  >"$XDG_DATA_HOME/dbus-1/services/org.freedesktop.secrets.service"
dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig \
  >/dev/null || fail "the session bus did not reload its configuration"

start_sim "$sim" --rate 20 --seed 11 --require-key "$key"
write_settings

log="$work/app.log"
NO_COLOR=1 KESTRUNE_E2E_SCENARIO=filter KESTRUNE_E2E_PAUSE_MS=2000 "$driver" >"$log" 2>&1 &
app=$!
pids+=("$app")

wait_for "$log" "Page loaded: kestrune://app/index.html" 60 || fail "the window did not open"
wait_for "$work/store.log" "late store: starting" 30 || fail "the secret store was never asked"
# The window opened before the store answered: the feeds first ran without the key.
sed -n '1,/Page loaded/p' "$log" | grep -q "Connected via WebSocket" &&
  fail "the alert feed connected before the key arrived"
wait_for "$log" "Connected via WebSocket" 60 || fail "the alert feed never connected with the late key"
shot late_key_connected.png
wait_for "$log" "e2e-driver: clicking the tier C filter" 60 || fail "the driver did not click the filter"
mark=$(lines "$log")
sim_mark=$(lines "$work/sim.log")
wait_for "$log" "e2e-driver: filter clicked twice" 30 || fail "the driver did not click the filter again"
sleep 3

# The filter's saves left the key in the store, and the feeds alone.
[[ "$(secret_lookup)" == "$key" ]] || fail "the key is no longer in the secret store"
saves=$(count "$log" "Settings saved to")
((saves >= 2)) || fail "the filter clicks saved no settings ($saves saves)"
grep -q "Connection settings changed" "$log" && fail "a filter click reconnected the feeds"
disconnects=$(tail -n +"$((mark + 1))" "$log" | grep -c "Disconnected from")
((disconnects == 0)) || fail "the alert feed dropped after the filter clicks"
# Alerts still arrive over the authenticated feed: the cache is written again with new ones.
first_cache="$(cat "$config/alert_cache.json" 2>/dev/null)"
for _ in $(seq 150); do
  [[ "$(cat "$config/alert_cache.json" 2>/dev/null)" != "$first_cache" ]] && break
  sleep 0.1
done
[[ "$(cat "$config/alert_cache.json" 2>/dev/null)" != "$first_cache" ]] ||
  fail "no new alert reached the cache after the filter clicks"
grep -q '"api_key": null' "$config/settings.json" || fail "settings file does not hold \"api_key\": null"
grep -q -- "$key" "$config/settings.json" && fail "the key is in the settings file"
[[ "$(secret_lookup)" == "$key" ]] || fail "the key is no longer in the secret store"
tail -n +"$((sim_mark + 1))" "$work/sim.log" | grep -q "refused: wrong or missing API key" &&
  fail "something reached the service without the key after the filter clicks"

kill -TERM "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the app did not end after its window was closed"
grep -q -- "$key" "$log" && fail "the API key appeared in the log"
echo "late key e2e: passed ($saves saves, the key kept)"
