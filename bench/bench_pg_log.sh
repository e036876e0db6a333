#!/usr/bin/env bash
# PostgreSQL log analyser benchmark: generates a server log (200 MB by default)
# under /tmp, runs the analyser over it RUNS times (default 5) with the agent's
# own log going to a file, and prints throughput, peak memory and, for scale, the time of
# `wc -l` on the same file.
#
#   bench/bench_pg_log.sh [SIZE_MB] [THRESHOLD_MS]
#
# Environment: BUILD_DIR (default build-pglog beside this folder), DATA (the
# log file, default /tmp/nodewarden_pg_bench_<SIZE>mb.log; kept for reruns).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
size_mb=${1:-200}
threshold=${2:-1000}
build=${BUILD_DIR:-$root/build-pglog}
data=${DATA:-/tmp/nodewarden_pg_bench_${size_mb}mb.log}
agent_log=/tmp/nodewarden_pg_bench_agent.log

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ ! -f "$data" ]; then
  python3 "$here/pg_log_gen.py" "$data" --mb "$size_mb"
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 pg_log_bench >/dev/null

# Warm the page cache so every run below reads from memory.
cat "$data" >/dev/null

# Fresh anonymous memory costs very different amounts from run to run on a
# virtual machine (the host backs it on first touch), so the analyser runs
# several times and the median is the figure to quote.
runs=${RUNS:-5}
echo "--- analyser: pg_log_bench $data $threshold $agent_log ($runs runs)"
rates=()
for i in $(seq "$runs"); do
  rm -f "$agent_log"
  out=$(/usr/bin/time -f "time -v: max RSS %M KB, elapsed %e s, user %U s, sys %S s" \
    "$build/bench/pg_log_bench" "$data" "$threshold" "$agent_log" 2>&1)
  if [ "$i" -eq 1 ]; then echo "$out"; fi
  rate=$(echo "$out" | awk '/^cpu \(user\+sys\)/ {print $(NF-1)}')
  wall=$(echo "$out" | awk '/^wall:/ {print $(NF-1)}')
  echo "run $i: cpu throughput $rate MB/s, wall throughput $wall MB/s"
  rates+=("$rate")
done
printf '%s\n' "${rates[@]}" | sort -n | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "cpu throughput over %d runs: min %s, median %s, max %s MB/s\n", NR, v[1], m, v[NR]}'
echo "agent log written: $(wc -c <"$agent_log") bytes, $(wc -l <"$agent_log") lines"

echo "--- wc -l on the same file"
/usr/bin/time -f "wc -l: elapsed %e s, user %U s, sys %S s" wc -l "$data"
