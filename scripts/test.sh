#!/usr/bin/env bash
# Installs what is needed, builds, checks formatting, the engine seam and
# that the Windows sources compile,
# runs the whole test suite, then the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
scripts/check_format.sh
scripts/check_layout.sh
scripts/check_windows.sh
(cd "${NW_BUILD_DIR:-build}" && ctest --output-on-failure --timeout 900)
# Each fuzz target for NW_FUZZ_SECONDS (default 30) from its seeds.
scripts/fuzz.sh
