#!/usr/bin/env bash
# Compiles every source meant for Windows with the mingw-w64 cross compiler,
# so POSIX-only calls and Windows header clashes show up on this machine. The
# RPC and other libraries have no Windows build here, so this is a syntax
# check: their Debian headers (libpq's included) are searched after the
# Windows ones. Warnings
# count as errors: code seen only by Windows builds gets no other look.
#   NW_WINDOWS_JOBS  parallel compiler runs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "check_windows: $cxx missing (scripts/setup.sh installs it)" >&2; exit 1; }

# Built only off Windows (the CMake lists pick them the same way):
excluded=(
  # the POSIX backends (any depth): fork/exec, poll, getaddrinfo, systemd
  # units, the host figures from /proc and statvfs
  'src/*/posix/*'
  # the MongoDB driver users: Debian's driver headers are generated for
  # Linux and do not parse as Windows code; a Windows build compiles them
  # against the driver's own Windows build
  'src/engine/mongo/client.cpp' 'src/engine/mongo/commands.cpp' 'src/engine/mongo/explain.cpp'
  'src/engine/mongo/mongo_engine.cpp' 'src/engine/mongo/probe.cpp'
)
# Not checkable here: the MongoDB C driver's Debian headers are configured
# for Linux and do not parse under mingw, so the sources that include them
# are left to a Windows build.
excluded+=(
  'src/engine/mongo/alarm_checks.cpp'
  'src/engine/mongo/client.cpp'
  'src/engine/mongo/commands.cpp'
  'src/engine/mongo/explain.cpp'
  'src/engine/mongo/mongo_engine.cpp'
  'src/engine/mongo/probe.cpp'
  'src/engine/mongo/service_status.cpp'
  'src/engine/mongo/windows/socket_stream.cpp'
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The wire code is generated afresh so the check needs no native build.
mkdir -p "$work/gen" "$work/logs"
protoc --proto_path=proto --cpp_out="$work/gen" --grpc_out="$work/gen" \
  --plugin=protoc-gen-grpc="$(command -v grpc_cpp_plugin)" proto/agent/agent.proto

find_args=(src -name '*.cpp')
for pattern in "${excluded[@]}"; do find_args+=(-not -path "$pattern"); done
mapfile -t sources < <(find "${find_args[@]}" | sort)

export cxx work
start=$SECONDS
printf '%s\n' "${sources[@]}" | xargs -P "${NW_WINDOWS_JOBS:-2}" -I{} sh -c '
  log="$work/logs/$(echo "$1" | tr / _).log"
  "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Werror \
    -I src -I "$work/gen" -idirafter /usr/include/postgresql -idirafter /usr/include \
    "$1" >"$log" 2>&1 || echo "$1" >>"$work/failed"
' sh {}

for log in "$work"/logs/*.log; do
  if [[ -s "$log" ]]; then cat "$log"; fi
done
if [[ -s "$work/failed" ]]; then
  echo "check_windows: these do not compile for Windows:" >&2
  sort "$work/failed" | sed 's/^/  /' >&2
  exit 1
fi
echo "check_windows: ${#sources[@]} files compile for Windows ($((SECONDS - start)) s)"
