#!/usr/bin/env bash
# The cost of a log analysis command end to end: the agent (-platform
# postgres, against a throw-away PostgreSQL server) answers
# analyze_postgres_log and analyze_mongo_log of generated logs, sent by the
# devserver over loopback; per command it prints the agent's CPU seconds and
# MB of log per CPU second beside the analyser alone, the peak memory, and
# RSS and private memory a few seconds after the answer, all above the idle
# figures. Each engine's commands go to an agent of their own, so memory one
# engine's commands kept does not hide the other's peak.
#
#   COST_SIZES     log sizes in MiB (default 5,10,20)
#   COST_ENGINES   postgres,mongo (default both)
#   COST_RUNS      runs per size, medians printed (default 3)
#   COST_SETTLE    seconds between an answer and the sample (default 4)
#   NW_BUILD_DIR   build directory (default <repo>/build)
#   COST_KEEP=1    keep the work directory (logs, record) and print its path
set -euo pipefail
bench=cost
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"

for f in "$build/bench/pg_log_bench" "$build/bench/mongo_log_bench"; do
  [[ -x $f ]] || { echo "$bench: $f is missing; build it first" >&2; exit 2; }
done

start_postgres
server_port=$(free_port)
prepare_agent "$server_port"

machine_line
status=0
IFS=, read -ra engines <<<"${COST_ENGINES:-postgres,mongo}"
for engine in "${engines[@]}"; do
  python3 "$root/bench/command_cost.py" --agent-dir "$work/agent" --work "$work" \
    --devserver-bin "$build/nodewarden-devserver" --port "$server_port" --bench-dir "$build/bench" \
    --sizes "${COST_SIZES:-5,10,20}" --engines "$engine" \
    --runs "${COST_RUNS:-3}" --settle "${COST_SETTLE:-4}" || status=1
done
exit $status
