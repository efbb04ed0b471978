#!/usr/bin/env bash
# Runs a test beside a private speech service whose voice writes every line it is given to
# $KESTRUNE_SPOKEN (one line each), so a test can read exactly the words it was asked to say.
# The service listens on its own socket (SPEECHD_ADDRESS); the user's own service is untouched.
set -euo pipefail
command -v speech-dispatcher >/dev/null || { echo "speech-dispatcher is not installed" >&2; exit 1; }
dir="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/conf/modules" "$dir/log"
export KESTRUNE_SPOKEN="${KESTRUNE_SPOKEN:-$dir/spoken.txt}"
cat > "$dir/conf/speechd.conf" <<CONF
LogLevel 3
LogDir "$dir/log"
AddModule "recorder" "sd_generic" "recorder.conf"
DefaultModule recorder
# The voice writes text; the service still opens a sound device: ALSA's null device.
AudioOutputMethod "alsa"
AudioALSADevice "null"
CONF
cat > "$dir/conf/modules/recorder.conf" <<CONF
GenericExecuteSynth "printf '%s\\\\n' \'\$DATA\' >> $KESTRUNE_SPOKEN"
GenericCmdDependsOnLanguage 0
GenericCmdDependsOnVoice 0
AddVoice "en" "MALE1" "recorder"
CONF
speech-dispatcher -s -t 0 -c unix_socket -S "$dir/speechd.sock" -C "$dir/conf" \
  -P "$dir/speechd.pid" >"$dir/log/stdout" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [[ -S "$dir/speechd.sock" ]] && break; sleep 0.1; done
[[ -S "$dir/speechd.sock" ]] || { echo "speech service did not start" >&2; cat "$dir/log/"* >&2; exit 1; }
export SPEECHD_ADDRESS="unix_socket:$dir/speechd.sock"
# In the background, so that a TERM to this script reaches the program too (then the service).
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; exit 143' TERM INT
wait "$child"
