#!/usr/bin/env bash
# End-to-end: a new user configures the key in the settings dialog of the real window. The test
# build's page driver opens the dialog, types the key and saves; the key must reach the secret
# store (read back with secret-tool), never the settings file or a log line, and the alert feed
# of a simulator that requires it must reconnect and deliver alerts.
# Run through src/shell/tests/run_headless.sh (display, session bus, throw-away HOME).
#   settings_e2e.sh DRIVER SIM [SCREENSHOT_DIR]
set -uo pipefail
driver=$1
sim=$2
shots=${3:-}
work="$(mktemp -d)"
key="e2e-Dialog-Key-51c2e8"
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
# wait_for FILE PATTERN SECONDS
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
lookup() { secret-tool lookup service kestrune-alert-monitor-gui username api-key 2>/dev/null; }

# An unlocked secret store with no key in it.
eval "$(printf 'kestrune-e2e' | gnome-keyring-daemon --unlock --components=secrets)"
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1 && break
  sleep 0.1
done
[[ -z "$(lookup)" ]] || fail "the secret store already holds a key"

"$sim" --port 0 --rate 20 --seed 11 --require-key "$key" >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" "ready: http://" 20 || fail "simulator did not start"
base="$(grep -o 'ready: http://[0-9.:]*' "$work/sim.log" | head -1 | sed 's/ready: //')"

config="$XDG_CONFIG_HOME/alert-monitor-gui"
mkdir -p "$config"
cat >"$config/settings.json" <<JSON
{
  "min_tier": "C",
  "max_alerts": 1000,
  "audio_alerts": false,
  "api_url": "$base"
}
JSON

log="$work/app.log"
NO_COLOR=1 KESTRUNE_E2E_TYPE_KEY="$key" KESTRUNE_E2E_PAUSE_MS=2500 "$driver" >"$log" 2>&1 &
app=$!
pids+=("$app")

wait_for "$log" "e2e-driver: first use hint shown" 60 || fail "the empty table did not offer the settings"
[[ -n "$shots" ]] && import -window root "$shots/first_use.png"
wait_for "$log" "e2e-driver: dialog filled" 30 || fail "the dialog was not filled from get_settings"
[[ -n "$shots" ]] && import -window root "$shots/settings_dialog.png"
for line in "e2e-driver: pressing Save" \
  "Settings saved to $config/settings.json" \
  "Connection settings changed, triggering reconnection (ws: ws://${base#http://}/api/ws/alerts)" \
  "e2e-driver: dialog closed"; do
  wait_for "$log" "$line" 30 || fail "missing log line: $line"
done
# Only what came before Save counts: the save itself reconnects with the key at once.
sed -n '1,/e2e-driver: pressing Save/p' "$log" | grep -q "Connected via WebSocket" &&
  fail "the alert feed connected before the key was entered"

for _ in $(seq 100); do [[ "$(lookup)" == "$key" ]] && break; sleep 0.1; done
[[ "$(lookup)" == "$key" ]] || fail "the key did not reach the secret store"
grep -q '"api_key": null' "$config/settings.json" || fail "settings file does not hold \"api_key\": null"
grep -q -- "$key" "$config/settings.json" && fail "the key is in the settings file"

wait_for "$log" "Connected via WebSocket" 30 || fail "the alert feed did not reconnect with the key"
wait_for "$config/alert_cache.json" '"symbol"' 30 || fail "no alert arrived after the reconnection"

kill -TERM "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the app did not end after its window was closed"
grep -q -- "$key" "$log" && fail "the API key appeared in the log"
echo "settings e2e: passed"
