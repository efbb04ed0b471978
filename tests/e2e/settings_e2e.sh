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
key="e2e-Dialog-Key-51c2e8"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# An unlocked secret store with no key in it.
open_secret_store
[[ -z "$(secret_lookup)" ]] || fail "the secret store already holds a key"

start_sim "$sim" --rate 20 --seed 11 --require-key "$key"

write_settings

log="$work/app.log"
NO_COLOR=1 KESTRUNE_E2E_TYPE_KEY="$key" KESTRUNE_E2E_PAUSE_MS=2500 "$driver" >"$log" 2>&1 &
app=$!
pids+=("$app")

wait_for "$log" "e2e-driver: first use hint shown" 60 || fail "the empty table did not offer the settings"
# The driver pauses 2.5 s after each of these lines; the second before the picture lets the
# page paint what the line reports.
shot first_use.png
wait_for "$log" "e2e-driver: dialog filled" 30 || fail "the dialog was not filled from get_settings"
shot settings_dialog.png
for line in "e2e-driver: pressing Save" \
  "Settings saved to $config/settings.json" \
  "Connection settings changed, triggering reconnection (ws: ws://${base#http://}/api/ws/alerts)" \
  "e2e-driver: dialog closed"; do
  wait_for "$log" "$line" 30 || fail "missing log line: $line"
done
# Only what came before Save counts: the save itself reconnects with the key at once.
sed -n '1,/e2e-driver: pressing Save/p' "$log" | grep -q "Connected via WebSocket" &&
  fail "the alert feed connected before the key was entered"

for _ in $(seq 100); do [[ "$(secret_lookup)" == "$key" ]] && break; sleep 0.1; done
[[ "$(secret_lookup)" == "$key" ]] || fail "the key did not reach the secret store"
grep -q '"api_key": null' "$config/settings.json" || fail "settings file does not hold \"api_key\": null"
grep -q -- "$key" "$config/settings.json" && fail "the key is in the settings file"

wait_for "$log" "Connected via WebSocket" 30 || fail "the alert feed did not reconnect with the key"
wait_for "$config/alert_cache.json" '"symbol"' 30 || fail "no alert arrived after the reconnection"

kill -TERM "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the app did not end after its window was closed"
grep -q -- "$key" "$log" && fail "the API key appeared in the log"
echo "settings e2e: passed"
