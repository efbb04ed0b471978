#!/usr/bin/env bash
# Regenerates docs/screenshot.png, the README's picture: the demo run headless (Xvfb, a screen the
# size of the window) for KESTRUNE_DEMO_SECONDS seconds (20 by default), then captured.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
env -u DISPLAY -u WAYLAND_DISPLAY \
  KESTRUNE_DEMO_SCREENSHOT="$ROOT/docs/screenshot.png" \
  KESTRUNE_DEMO_SECONDS="${KESTRUNE_DEMO_SECONDS:-20}" \
  "$ROOT/scripts/demo.sh"
