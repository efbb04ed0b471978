#!/usr/bin/env bash
# Sets up and builds, starts the service simulator on loopback and the app pointed at it, with a
# private configuration directory (your own settings are untouched). Without a display the app
# runs under Xvfb and a screenshot is saved. Ends when the window closes (or on Ctrl-C).
# KESTRUNE_DEMO_PROTOCOL=quic takes the alert feed over QUIC: the simulator then serves TLS with a
# throw-away CA made here, which only the demo's app trusts (SSL_CERT_FILE).
# KESTRUNE_DEMO_RATE sets the simulator's alerts per second (3 by default; 500 shows a news storm).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTRUNE_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"

monitor="$BUILD_DIR/src/app/kestrune-monitor"
sim="$BUILD_DIR/sim/kestrune-sim"
for exe in "$monitor" "$sim"; do
  [[ -x "$exe" ]] || { echo "demo: $exe was not built" >&2; exit 1; }
done

demo="$(mktemp -d)"
sim_pid=""
cleanup() {
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

protocol="${KESTRUNE_DEMO_PROTOCOL:-ws}"
tls_args=()
if [[ "$protocol" == quic ]]; then
  key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  (cd "$demo" && openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=kestrune-demo-ca &&
    openssl req $key -keyout server.key -out server.csr -subj /CN=localhost &&
    printf 'subjectAltName=DNS:localhost' >san.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 2 -extfile san.ext) >/dev/null 2>&1 || { echo "demo: openssl could not make the demo CA" >&2; exit 1; }
  tls_args=(--tls-cert "$demo/server.pem" --tls-key "$demo/server.key")
fi
"$sim" --port 0 --quic-port 4433 --rate "${KESTRUNE_DEMO_RATE:-3}" "${tls_args[@]}" >"$demo/sim.log" 2>&1 &
sim_pid=$!
base=""
for _ in $(seq 100); do
  base="$(grep -o 'ready: https\?://[0-9.:]*' "$demo/sim.log" 2>/dev/null | head -1 | sed 's/ready: //')" || true
  [[ -n "$base" ]] && break
  sleep 0.1
done
quic_url="quic://127.0.0.1:4433"
if [[ "$protocol" == quic ]]; then
  # The demo certificate names localhost only.
  base="${base/127.0.0.1/localhost}"
  quic_url="quic://localhost:4433"
  export SSL_CERT_FILE="$demo/ca.pem"
fi
[[ -n "$base" ]] || { echo "demo: the simulator did not start" >&2; cat "$demo/sim.log" >&2; exit 1; }
echo "demo: simulator at $base"
echo "demo: 'kill -USR1 $sim_pid' takes the alert feed down for 20 s; the app then recovers the missed alerts"

mkdir -p "$demo/config/alert-monitor-gui"
cat >"$demo/config/alert-monitor-gui/settings.json" <<JSON
{
  "min_tier": "C",
  "max_alerts": 1000,
  "audio_alerts": true,
  "api_url": "$base",
  "protocol": "$protocol",
  "quic_url": "$quic_url"
}
JSON
# The app gets a home of its own and a session bus with a throw-away secret store, so the demo
# can neither read nor change the user's real API key or settings.
mkdir -p "$demo/home"
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/home/.local/share" \
  XDG_CACHE_HOME="$demo/home/.cache"
shot=""
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  shot="${KESTRUNE_DEMO_SCREENSHOT:-$ROOT/out/demo.png}"
  mkdir -p "$(dirname "$shot")"
fi
cat >"$demo/session.sh" <<SH
#!/usr/bin/env bash
printf 'kestrune-demo' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
if [[ -z "$shot" ]]; then
  exec "$monitor"
fi
# No display: take a screenshot once alerts have had time to arrive, then close the window.
"$monitor" &
app=\$!
sleep "\${KESTRUNE_DEMO_SECONDS:-20}"
import -window root "$shot" && echo "demo: screenshot saved to $shot"
kill -TERM "\$app"
wait "\$app"
SH
chmod +x "$demo/session.sh"
if [[ -z "$shot" ]]; then
  dbus-run-session -- "$demo/session.sh"
else
  dbus-run-session -- xvfb-run -a -s "-screen 0 1200x800x24 -nolisten tcp" "$demo/session.sh"
fi
