#!/usr/bin/env bash
# The install tree and the Debian package: installs the build into a throw-away root, validates
# the menu entry and the AppStream metainfo, runs the installed program's --version without a
# display, builds the package with CPack and checks its control fields and content.
#   check_install.sh BUILD_DIR
set -uo pipefail
build=$1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
id=com.kestrune.Monitor
version="kestrune Monitor v0.9.260 (46e9a5d2)"

root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in usr/bin/kestrune-monitor usr/bin/kestrune-sim \
  "usr/share/applications/$id.desktop" \
  "usr/share/icons/hicolor/scalable/apps/$id.svg" \
  "usr/share/metainfo/$id.metainfo.xml"; do
  [[ -f "$root/$f" ]] || fail "not installed: /$f"
done
[[ -x "$root/usr/bin/kestrune-monitor" ]] || fail "the program is not executable"

desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
grep -qx "Icon=$id" "$root/usr/share/applications/$id.desktop" || fail "the menu entry names another icon"
grep -qx "Exec=kestrune-monitor" "$root/usr/share/applications/$id.desktop" || fail "the menu entry starts another program"

# The command line needs no display and no session.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$root/usr/bin/kestrune-monitor" --version)" ||
  fail "--version exited with $?"
[[ "$out" == "$version" ]] || fail "--version printed '$out'"
env -u DISPLAY "$root/usr/bin/kestrune-monitor" --help | grep -q -- "--version" || fail "--help"
env -u DISPLAY "$root/usr/bin/kestrune-monitor" --no-such-option >/dev/null 2>"$work/err"
code=$?
((code == 2)) || fail "an unknown option exited with $code"
grep -q "Unknown option --no-such-option" "$work/err" || fail "unclear message: $(cat "$work/err")"

# The packages: the program, and the simulator apart.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/pkg/kestrune-monitor_0.9.260_*.deb 2>/dev/null | head -1)"
simdeb="$(ls "$work"/pkg/kestrune-sim_0.9.260_*.deb 2>/dev/null | head -1)"
[[ -n "$deb" && -n "$simdeb" ]] || { ls -R "$work/pkg" >&2; fail "the two packages were not made"; }
[[ "$(dpkg-deb -f "$deb" Package)" == kestrune-monitor ]] || fail "package name"
[[ "$(dpkg-deb -f "$simdeb" Package)" == kestrune-sim ]] || fail "simulator package name"
for d in "$deb" "$simdeb"; do
  [[ "$(dpkg-deb -f "$d" Version)" == 0.9.260 ]] || fail "package version of $(basename "$d")"
done
dpkg-deb -f "$simdeb" Description | grep -q "logs the keys it is given" || fail "simulator description"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for pkg in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libssl3 libglib2.0-0 bubblewrap xdg-dbus-proxy; do
  grep -Eq "(^|, )$pkg( |,|$)" <<<"$depends" || fail "Depends lacks $pkg"
done
# QUIC needs ngtcp2 1.x (on Debian 12 from bookworm-backports): the runtime libraries of 0.x
# must not satisfy the dependency.
for lib in libngtcp2 libngtcp2-crypto-gnutls; do
  grep -Eq "(^|, )$lib-?[0-9]+ \(>= [1-9][0-9]*\." <<<"$depends" || fail "Depends lacks $lib 1.x"
done
# The speech service is asked for, not required: spoken alerts are optional at run time.
recommends="$(dpkg-deb -f "$deb" Recommends)"
for pkg in speech-dispatcher speech-dispatcher-espeak-ng; do
  grep -Eq "(^|, )$pkg( |,|$)" <<<"$recommends" || fail "Recommends lacks $pkg"
  grep -Eq "(^|, )$pkg( |,|$)" <<<"$depends" && fail "Depends requires $pkg"
done
contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/kestrune-monitor "./usr/share/applications/$id.desktop" \
  "./usr/share/icons/hicolor/scalable/apps/$id.svg" "./usr/share/metainfo/$id.metainfo.xml"; do
  grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
grep -q " ./usr/bin/kestrune-sim\$" <<<"$contents" && fail "the program's package carries the simulator"
simcontents="$(dpkg-deb -c "$simdeb")"
grep -q " ./usr/bin/kestrune-sim\$" <<<"$simcontents" || fail "the simulator package lacks kestrune-sim"
grep -q " ./usr/bin/kestrune-monitor\$" <<<"$simcontents" && fail "the simulator package carries the program"

mkdir "$work/x" && dpkg-deb -x "$deb" "$work/x" && dpkg-deb -x "$simdeb" "$work/x"
for bin in kestrune-monitor kestrune-sim; do
  exe="$work/x/usr/bin/$bin"
  # Stripped: no debug sections in the packaged programs.
  readelf -S "$exe" | grep -q '\.debug_info' && fail "the packaged $bin is not stripped"
  # The distribution's hardening: position-independent, read-only relocations bound at start,
  # stack protector, fortified libc calls.
  readelf -h "$exe" | grep -Eq 'Type:[[:space:]]+DYN' || fail "$bin is not position-independent"
  readelf -l "$exe" | grep -q GNU_RELRO || fail "$bin has no read-only relocations"
  readelf -d "$exe" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "$bin does not bind at start-up"
  symbols="$(readelf --dyn-syms -W "$exe")"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$bin has no stack protector"
  grep -E '__[a-z0-9_]+_chk' <<<"$symbols" | grep -vq '__stack_chk_fail' || fail "$bin has no fortified calls"
done
echo "packaging: passed ($(basename "$deb"), $(basename "$simdeb"))"
