#!/usr/bin/env bash
# Sets up and builds. The window and the simulator-driven demo are still being built; until they
# land this only builds the project.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
echo "demo: the application window is not built yet; the build is ready in ${KESTRUNE_BUILD_DIR:-$ROOT/build}"
