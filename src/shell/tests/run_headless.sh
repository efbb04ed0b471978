#!/usr/bin/env bash
# Runs a command with its own X server, session bus and throw-away HOME, so a real GTK window and
# WebKit view can start under CTest on a machine without a display. Everything the command leaves
# behind in its session (the accessibility registry outlives its bus) is ended afterwards.
set -uo pipefail
if [[ -z "${KESTRUNE_HEADLESS_CHILD:-}" ]]; then
  export KESTRUNE_HEADLESS_CHILD=1
  exec setsid --wait "$0" "$@"
fi
unset KESTRUNE_HEADLESS_CHILD
tmp_home="$(mktemp -d)"
cleanup() {
  local pids
  pids="$(ps -o pid= -s "$$" | tr -d ' ' | grep -vx "$$" || true)"
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp_home"
}
trap cleanup EXIT
export HOME="$tmp_home" XDG_CONFIG_HOME="$tmp_home/.config" XDG_DATA_HOME="$tmp_home/.local/share" \
  XDG_CACHE_HOME="$tmp_home/.cache" XDG_RUNTIME_DIR="$tmp_home/run" NO_AT_BRIDGE=1 GDK_BACKEND=x11
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
