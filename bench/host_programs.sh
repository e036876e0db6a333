#!/usr/bin/env bash
# Which programs the agent starts: runs -platform postgres against a throw-away
# PostgreSQL server and the development server, with thresholds set so every
# alarm check runs each cycle, under `strace -f -e trace=execve`, then lists
# every program the agent started with how often. The check fails (exit 1)
# when a tool for host figures (top, free, nproc, uname, df, lscpu, sysctl) or
# a shell (sh, bash, dash) was among them.
#
#   HOST_PROGRAMS_SECONDS  length of the run (default 70: two alarm cycles)
#   NW_BUILD_DIR           build directory (default <repo>/build)
#   HOST_PROGRAMS_KEEP=1   keep the work directory (agent log, strace log) and print its path
#
# strace comes with `scripts/setup.sh --bench`.
set -euo pipefail
bench=host_programs
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${HOST_PROGRAMS_SECONDS:-70}
command -v strace >/dev/null || { echo "$bench: strace is missing: scripts/setup.sh --bench" >&2; exit 2; }
source "$root/bench/lib.sh"

start_postgres
start_devserver
prepare_agent "$server_port"

trace=$work/execve.log
(cd "$work/agent" && exec strace -f -qq -e trace=execve -e signal=none -s 256 -o "$trace" \
  ./nodewarden-agent -platform postgres) </dev/null >"$work/agent.out" 2>&1 &
tracer=$!
pids+=($tracer)
agent=
for _ in $(seq 100); do
  agent=$(pgrep -P "$tracer" || true)
  [[ -n $agent ]] && break
  sleep 0.1
done
[[ -n $agent ]] || { echo "$bench: the agent did not start" >&2; exit 1; }

sleep "$seconds"
kill -0 "$agent" 2>/dev/null || { echo "$bench: the agent ended early:" >&2; tail -20 "$work/agent/agent.log" >&2; exit 1; }
log=$work/agent/agent.log
cycles=$(grep -c "Periyodik alarm kontrolü yapılıyor" "$log" || true)
kill -TERM "$agent"
wait "$tracer" || true

# Successful execve calls only (a PATH search shows its misses as ENOENT);
# the first one is the agent itself.
programs=$(awk '/ execve\(/ && / = 0$/' "$trace" | tail -n +2 |
  sed -E 's/^[0-9]+ +execve\("([^"]*)", \[(.*)\], .*$/\1\t\2/')
echo "run: ${seconds}s, -platform postgres, alarm check cycles: $cycles"
if [[ -z $programs ]]; then
  echo "programs started: none"
else
  echo "programs started (count, program, first argument list):"
  awk -F'\t' '{n = split($1, p, "/"); name = p[n]; count[name]++; if (!(name in args)) args[name] = $2}
    END {for (name in count) printf "  %4d  %-12s [%s]\n", count[name], name, args[name]}' <<<"$programs" |
    sort -k2
fi

forbidden=$(cut -f1 <<<"$programs" | awk -F/ 'NF {print $NF}' |
  grep -xE 'top|free|nproc|uname|df|lscpu|sysctl|sh|bash|dash' | sort -u | tr '\n' ' ' || true)
if [[ -n $forbidden ]]; then
  echo "host programs check: FAILED: $forbidden"
  exit 1
fi
echo "host programs check: passed (no top, free, nproc, uname, df, lscpu, sysctl or shell)"
