#!/usr/bin/env bash
# A compressed trading day in the real window, over WebSocket or QUIC (bench_shell_day):
#   src/shell/tests/run_headless.sh bench/shell/day.sh [build dir] [ws|quic] [speed] [alerts/s]
# For QUIC the simulator serves TLS with a throw-away CA made here, trusted by this run's app
# only (SSL_CERT_FILE).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
protocol="${2:-ws}"
speed="${3:-16}"
rate="${4:-50}"
[[ -n "${KESTRUNE_BENCH_KEYED:-}" ]] || exec "$root/bench/shell/with_key.sh" "$0" "$@"
for exe in src/app/kestrune-monitor sim/kestrune-sim bench/shell/bench_shell_day; do
  [[ -x "$build/$exe" ]] || { echo "day.sh: $build/$exe was not built" >&2; exit 1; }
done
tls=()
if [[ "$protocol" == quic ]]; then
  ca="$(mktemp -d)"
  trap 'rm -rf "$ca"' EXIT
  key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  (cd "$ca" && openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj /CN=kestrune-bench-ca &&
    openssl req $key -keyout server.key -out server.csr -subj /CN=localhost &&
    printf 'subjectAltName=DNS:localhost' >san.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 2 -extfile san.ext) >/dev/null 2>&1 || { echo "day.sh: openssl could not make a CA" >&2; exit 1; }
  export SSL_CERT_FILE="$ca/ca.pem"
  tls=("$ca/server.pem" "$ca/server.key")
fi
echo "== $(date -u +%FT%TZ), load: $(uptime | sed 's/.*load average: //')"
"$build/bench/shell/bench_shell_day" "$build/src/app/kestrune-monitor" "$build/sim/kestrune-sim" \
  "$speed" "$rate" "$protocol" "${tls[@]}"
echo "== load after: $(uptime | sed 's/.*load average: //')"
