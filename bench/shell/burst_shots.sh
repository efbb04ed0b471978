#!/usr/bin/env bash
# Pictures of the real window during a burst, to look at: the app against the simulator at a
# news-storm rate, 5,000 alerts held, the screen taken a few times while the alerts pour in.
#   src/shell/tests/run_headless.sh bench/shell/burst_shots.sh MONITOR SIM OUT_DIR [alerts/s]
set -uo pipefail
monitor=$1
sim=$2
shots=$3
rate=${4:-500}
key="shots-Key-51c2"
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e/lib.sh"

open_secret_store "$key"
start_sim "$sim" --rate "$rate" --seed 3 --require-key "$key"
write_settings '{"max_alerts": 5000, "desktop_notifications": false}'
NO_COLOR=1 "$monitor" >"$work/app.log" 2>&1 &
pids+=($!)
# the page is up once it has asked for the start-up history
wait_for "$work/app.log" "Connected via WebSocket" 60 || fail "the app did not connect"
wait_for "$work/app.log" "historical alerts from API" 60 || fail "the page did not start"
for at in 3 6 9; do
  sleep 3
  mkdir -p "$shots" && import -window root "$shots/burst-${rate}-${at}s.png" && echo "screenshot: $shots/burst-${rate}-${at}s.png"
done
