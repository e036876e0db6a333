#!/usr/bin/env bash
# Configures and builds into build/ (or $NW_BUILD_DIR). Extra arguments go to
# cmake, e.g. -DNW_SANITIZE=thread.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${NW_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$build_dir" -j"$(nproc)"
