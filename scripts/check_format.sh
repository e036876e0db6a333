#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it.
# Fix with: git ls-files '*.cpp' '*.hpp' | xargs clang-format-16 -i
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
clang-format-16 --dry-run --Werror "${files[@]}"
echo "check_format: ${#files[@]} files formatted"
