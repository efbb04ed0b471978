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

# The package.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/pkg/kestrune-monitor_0.9.260_*.deb 2>/dev/null | head -1)"
[[ -n "$deb" ]] || { ls -R "$work/pkg" >&2; fail "no package made"; }
[[ "$(dpkg-deb -f "$deb" Package)" == kestrune-monitor ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == 0.9.260 ]] || fail "package version"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for pkg in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libssl3 libglib2.0-0 bubblewrap xdg-dbus-proxy; do
  grep -Eq "(^|, )$pkg( |,|$)" <<<"$depends" || fail "Depends lacks $pkg"
done
contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/kestrune-monitor ./usr/bin/kestrune-sim "./usr/share/applications/$id.desktop" \
  "./usr/share/icons/hicolor/scalable/apps/$id.svg" "./usr/share/metainfo/$id.metainfo.xml"; do
  grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
# Stripped: no debug sections in the packaged program.
mkdir "$work/x" && dpkg-deb -x "$deb" "$work/x"
if readelf -S "$work/x/usr/bin/kestrune-monitor" | grep -q '\.debug_info'; then
  fail "the packaged program is not stripped"
fi
echo "packaging: passed ($(basename "$deb"), $(du -h "$deb" | cut -f1))"
