#!/usr/bin/env bash
# MongoDB log analysis benchmark: generates a structured server log (40 MB by
# default, 300-600 byte lines, about 5 % slow queries) under /tmp and runs the
# analysis at threshold 100 and 0, beside jq selecting the slow lines and
# `wc -l` on the same file; then the tail case on a 120 MB file.
#
#   bench/bench_mongo_log.sh [SIZE_MB]
#
# Environment: BUILD_DIR (default build beside this folder), RUNS (default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
size_mb=${1:-40}
build=${BUILD_DIR:-$root/build}
data=/tmp/nodewarden_mongo_bench_${size_mb}mb.log
big=/tmp/nodewarden_mongo_bench_120mb.log
agent_log=/tmp/nodewarden_mongo_bench_agent.log
runs=${RUNS:-3}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -f "$data" ] || python3 "$here/mongo_log_gen.py" "$data" --mb "$size_mb"
[ -f "$big" ] || python3 "$here/mongo_log_gen.py" "$big" --mb 120
flock /tmp/nw-build.lock ninja -C "$build" mongo_log_bench >/dev/null
cat "$data" "$big" >/dev/null

for threshold in 100 0; do
  echo "--- analysis: threshold $threshold ($runs runs)"
  for i in $(seq "$runs"); do
    /usr/bin/time -f "time -v: max RSS %M KB, elapsed %e s" \
      "$build/bench/mongo_log_bench" "$data" "$threshold" "$agent_log" 2>&1 |
      grep -E '^(lines|wall|cpu|peak|time)'
  done
done
echo "--- jq -c 'select(.attr.durationMillis > 100)'"
/usr/bin/time -f "jq: elapsed %e s, user %U s, max RSS %M KB" \
  jq -c 'select(.attr.durationMillis > 100)' "$data" | wc -l
echo "--- wc -l"
/usr/bin/time -f "wc -l: elapsed %e s" wc -l "$data"
echo "--- tail case: 120 MB file, last 50000 lines, threshold 100"
"$build/bench/mongo_log_bench" "$big" 100 "$agent_log" | grep -E '^(lines|wall|peak)'
