#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12
# machine. Safe to run again: it installs only what is missing.
#   --bench  also what only the benchmarks use: the programs bench/footprint.sh
#            compares the agent with, and strace for bench/host_programs.sh
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config make python3
  libgrpc++-dev libgrpc-dev libabsl-dev libc-ares-dev zlib1g-dev
  protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev libpq-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16 clang-format-16
  libmongoc-dev libbson-dev libssl-dev libsimdjson-dev unixodbc-dev tdsodbc
  g++-mingw-w64-x86-64-posix
  postgresql postgresql-client procps psmisc lsof time util-linux iproute2
)
# Peers of the footprint comparison (their own services stay off, the
# benchmark runs them with its own settings), and strace, with which
# bench/host_programs.sh traces the programs the agent starts; jq, which
# bench/bench_mongo_log.sh runs beside the MongoDB log analysis.
bench_packages=(collectd-core prometheus-postgres-exporter strace jq)
bench=false
if [[ ${1:-} == --bench ]]; then
  bench=true
  packages+=("${bench_packages[@]}")
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/setup.sh [--bench]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if $bench && command -v systemctl >/dev/null; then
    $SUDO systemctl disable --now prometheus-postgres-exporter collectd >/dev/null 2>&1 || true
  fi
fi
# The package starts a default cluster on port 5432; the tests and the demo
# run throw-away clusters of their own and do not need it.
