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
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsimdjson-dev libhowardhinnant-date-dev libspdlog-dev libfmt-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev-bin libsecret-1-dev
  fonts-noto-color-emoji bubblewrap xdg-dbus-proxy
  # tests and demo
  libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools openssl imagemagick xdotool
  chromium nodejs npm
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

if ((${#missing[@]})); then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${SUDO[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
