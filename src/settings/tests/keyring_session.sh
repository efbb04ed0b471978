#!/usr/bin/env bash
# Runs a test program in a private D-Bus session bus with a temporary HOME.
#   keyring_session.sh keyring    PROGRAM...  bus with an unlocked gnome-keyring (default "login" collection)
#   keyring_session.sh no-service PROGRAM...  bus on which no Secret Service exists or can be activated
#   keyring_session.sh no-bus     PROGRAM...  no session bus at all
set -euo pipefail

mode=$1
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ "${KESTRUNE_KEYRING_SESSION_INSIDE:-}" != 1 ]]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  export KESTRUNE_KEYRING_SESSION_INSIDE=1 KESTRUNE_SESSION_TMP="$tmp"
  mkdir -p "$tmp/home" "$tmp/run"
  chmod 700 "$tmp/run"
  export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share"
  unset XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
  case "$mode" in
    keyring)
      dbus-run-session -- "$here/keyring_session.sh" "$mode" "$@"
      ;;
    no-service)
      # A session bus with no service directories: nothing can be activated on it.
      cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
      dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
      ;;
    no-bus)
      export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/run/no-such-bus"
      "$@"
      ;;
    *)
      echo "keyring_session.sh: unknown mode $mode" >&2
      exit 2
      ;;
  esac
  exit $?
fi

# Inside the keyring session: start the store, unlocked with a throw-away password, and stop it
# again when the program is done.
eval "$(printf 'kestrune-test' | gnome-keyring-daemon --unlock --components=secrets)"
# The daemon forks before it has claimed its name on the bus; wait for that (up to 20 s).
daemon_pid=""
for _ in $(seq 200); do
  daemon_pid="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}')" || true
  [[ -n "$daemon_pid" ]] && break
  sleep 0.1
done
if [[ -z "$daemon_pid" ]]; then
  echo "keyring_session.sh: gnome-keyring-daemon did not appear on the session bus" >&2
  exit 1
fi
status=0
"$@" || status=$?
kill "$daemon_pid" 2>/dev/null || true
exit "$status"
