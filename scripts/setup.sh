#!/usr/bin/env bash
# Installs whatever is missing (Debian packages, page libraries) and builds.
# Idempotent: with everything present it installs nothing and only brings the build up to date.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTRUNE_BUILD_DIR:-$ROOT/build}"

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  clang-16 libclang-rt-16-dev
  # core libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libgnutls28-dev
  libsimdjson-dev libhowardhinnant-date-dev libspdlog-dev libfmt-dev libsqlite3-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev-bin libsecret-1-dev
  # spoken alerts: the speech service's client library, the service and its espeak-ng voice
  libspeechd-dev speech-dispatcher speech-dispatcher-espeak-ng espeak-ng
  fonts-noto-color-emoji bubblewrap xdg-dbus-proxy
  # tests and demo
  libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools openssl imagemagick xdotool
  chromium nodejs npm
  # packaging checks and the desktop end-to-end test
  desktop-file-utils appstream dpkg-dev python3-gi gir1.2-gtk-3.0
  # the windows end-to-end test places and restores windows under a real window manager
  openbox
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]]; then
    # node and npm may come from another packaging of Node.js; the commands are what matter.
    if [[ "$pkg" == nodejs || "$pkg" == npm ]] && command -v "${pkg%js}" >/dev/null 2>&1; then
      continue
    fi
    missing+=("$pkg")
  fi
done

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${SUDO[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# QUIC needs ngtcp2 1.0 or later (0.x never releases the streams a server opens). Debian 12
# ships 0.12 in its main archive and 1.x in its own backports suite, which is enabled for it.
QUIC_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
quic_current() {
  local pkg version
  for pkg in "${QUIC_PACKAGES[@]}"; do
    version="$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || true)"
    [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" == "install ok installed" ]] || return 1
    dpkg --compare-versions "$version" ge 1.0 || return 1
  done
}
if ! quic_current; then
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  from=()
  if [[ "$codename" == bookworm ]]; then
    if ! grep -rqs --include='*.list' --include='*.sources' bookworm-backports \
        /etc/apt/sources.list /etc/apt/sources.list.d/; then
      echo "setup: enabling Debian's bookworm-backports suite (for ngtcp2 1.x)"
      printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
        'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
        "${SUDO[@]}" tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
    fi
    from=(-t bookworm-backports)
  fi
  echo "setup: installing ${QUIC_PACKAGES[*]} ${from[*]}"
  "${SUDO[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends \
    "${from[@]}" "${QUIC_PACKAGES[@]}"
fi

# Page libraries and page-test tools, pinned by their lock files.
for dir in "$ROOT/ui" "$ROOT/tests/ui"; do
  if [[ -f "$dir/package-lock.json" ]]; then
    if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done

# Page assets taken from the page libraries (chart kit, sanitiser, flag images).
if [[ -f "$ROOT/ui/scripts/prepare-assets.mjs" ]]; then
  node "$ROOT/ui/scripts/prepare-assets.mjs"
fi

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD_DIR"
