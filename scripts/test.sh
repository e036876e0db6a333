#!/usr/bin/env bash
# Installs what is needed, builds, checks that the Windows sources compile,
# and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
scripts/check_windows.sh
cd "${NW_BUILD_DIR:-build}"
ctest --output-on-failure --timeout 900
