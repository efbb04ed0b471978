#!/usr/bin/env bash
# Sets up, builds and runs every test (C++ unit and integration tests, page tests,
# bounded fuzzing, end-to-end) through CTest, so the output ends with its summary.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTRUNE_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
cd "$BUILD_DIR"
exec ctest --output-on-failure --timeout 900 "$@"
