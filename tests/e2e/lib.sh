# Sourced by the end-to-end scripts: a work directory removed at exit together with every process
# put into `pids`, failure with the tails of the logs, waiting on log lines, screenshots, the
# secret store and the simulator.
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/*.jsonl; do
    [[ -f "$f" ]] && { echo "--- $f"; tail -n 60 "$f"; }
  done >&2
  exit 1
}
# (0 while the file does not exist yet)
count() { local n; n=$(grep -c -- "$2" "$1" 2>/dev/null); echo "${n:-0}"; }
lines() { wc -l <"$1"; }
# wait_for FILE PATTERN SECONDS [MIN_COUNT]
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    (($(count "$1" "$2") >= ${4:-1})) && return 0
    sleep 0.1
  done
  return 1
}
# wait_after FILE MARK PATTERN SECONDS: like wait_for, in the lines after the first MARK lines
wait_after() {
  for _ in $(seq $(($4 * 10))); do
    tail -n +$(($2 + 1)) "$1" 2>/dev/null | grep -q -- "$3" && return 0
    sleep 0.1
  done
  return 1
}
# shot NAME: the screen into the directory $shots, when one was given; a second first, so that
# the page has painted what the last log line reported.
shot() {
  [[ -n "${shots:-}" ]] || return 0
  sleep 1
  mkdir -p "$shots" && import -window root "$shots/$1" && echo "screenshot: $shots/$1"
}

# palette TEXT: runs the command palette's first entry for TEXT in the focused window (entries
# stay put where the header's layout moves).
palette() {
  xdotool key ctrl+k
  sleep 0.5
  xdotool type --delay 40 "$1"
  xdotool key Return
}

secret_lookup() { secret-tool lookup service kestrune-alert-monitor-gui username api-key 2>/dev/null; }
# The session's secret store, unlocked with a throw-away password; with a key when one is given.
open_secret_store() {
  eval "$(printf 'kestrune-e2e' | gnome-keyring-daemon --unlock --components=secrets)"
  for _ in $(seq 200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1 && break
    sleep 0.1
  done
  [[ -n "${1:-}" ]] || return 0
  for _ in $(seq 200); do
    printf '%s' "$1" | secret-tool store --label="kestrune Monitor API key" \
      service kestrune-alert-monitor-gui username api-key 2>/dev/null && break
    sleep 0.1
  done
  [[ "$(secret_lookup)" == "$1" ]] || fail "could not put the key into the secret store"
}

# start_sim SIM ARGS...: the simulator on a free port; sets `base` to its HTTP address.
start_sim() {
  local sim=$1
  shift
  "$sim" --port 0 "$@" >"$work/sim.log" 2>&1 &
  pids+=($!)
  wait_for "$work/sim.log" "ready: http://" 20 || fail "simulator did not start"
  base="$(grep -o 'ready: http://[0-9.:]*' "$work/sim.log" | head -1 | sed 's/ready: //')"
}

# The app's settings file, pointed at the simulator (`base`), every tier, no sound; sets `config`.
# write_settings [JSON]: the settings file a test starts with, the members of JSON (an object) over
# the defaults (every tier, 1,000 held, no sound, the simulator's API).
write_settings() {
  config="$XDG_CONFIG_HOME/alert-monitor-gui"
  mkdir -p "$config"
  local extra="${1:-}"
  python3 - "$base" "${extra:-"{}"}" >"$config/settings.json" <<'PY'
import json, sys
settings = {"min_tier": "C", "max_alerts": 1000, "audio_alerts": False, "api_url": sys.argv[1]}
settings.update(json.loads(sys.argv[2]))
print(json.dumps(settings))
PY
}
