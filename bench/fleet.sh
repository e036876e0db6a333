#!/usr/bin/env bash
# A fleet of agents against one development server that goes away and comes
# back: how the registrations after the restart spread over time.
#
# N agents run with -platform other (no database: the server link, node
# report timer and alarm monitor only, so hundreds fit on a small machine).
# Once all have registered, the server is killed (SIGKILL), left down for
# FLEET_DOWN seconds and started again on the same port. Its record file
# gives the time of every registration that follows; they are counted per
# 100 ms slot. The summary shows the busiest slot, how many slots saw one,
# and when the first and the last agent came back after the restart.
#
#   FLEET_AGENTS     number of agents (default 50)
#   FLEET_DOWN       seconds the server stays down (default 10)
#   FLEET_AGENT_BIN  the agent to run (default: the build's); point it at
#                    another build to compare, e.g. one without the jitter
#   FLEET_TIMEOUT    seconds to wait for all agents to come back (default 180)
#   NW_BUILD_DIR     build directory (default <repo>/build)
#   FLEET_KEEP=1     keep the work directory
#
# Example: FLEET_AGENTS=200 FLEET_DOWN=0 bench/fleet.sh
set -euo pipefail
bench=fleet
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

agents=${FLEET_AGENTS:-50}
down=${FLEET_DOWN:-10}
agent_bin=${FLEET_AGENT_BIN:-$build/nodewarden-agent}
timeout=${FLEET_TIMEOUT:-180}
[[ -x $agent_bin ]] || { echo "$bench: $agent_bin is missing" >&2; exit 2; }

port=$(free_port)
start_server() {  # $1: record file
  "$build/nodewarden-devserver" --listen "127.0.0.1:$port" --quiet --record "$1" \
    </dev/null >>"$work/devserver.out" 2>&1 &
  server=$!
  pids+=($server)
  wait_port "$port"
}

# Agents registered (AgentInfo on a Connect stream) in a record file, told
# apart by the PostgreSQL user each agent.yml names.
registrations() {
  [[ -f $1 ]] || { echo 0; return; }
  grep -o '"postgres_user":"fleet_[0-9]*"' "$1" | sort -u | wc -l
}

wait_registrations() {  # $1: record file, $2: seconds
  local until=$((SECONDS + $2))
  while (($(registrations "$1") < agents)); do
    if ((SECONDS >= until)); then
      echo "$bench: only $(registrations "$1") of $agents agents registered within $2 s" >&2
      return 1
    fi
    sleep 0.5
  done
}

start_server "$work/before.jsonl"

# One copy of the agent, hard-linked into a directory per agent: each finds
# its agent.yml and writes its agent.log beside its own path.
cp "$agent_bin" "$work/nodewarden-agent"
for i in $(seq "$agents"); do
  dir=$work/agent$i
  mkdir -p "$dir"
  ln "$work/nodewarden-agent" "$dir/nodewarden-agent"
  printf 'key: fleet_%s\nname: Fleet%s\npostgresql:\n    user: fleet_%s\ngrpc:\n    server_address: 127.0.0.1:%s\n' \
    "$i" "$i" "$i" "$port" >"$dir/agent.yml"
  chmod 600 "$dir/agent.yml"
  (cd "$dir" && exec ./nodewarden-agent -platform other >/dev/null 2>&1) &
  pids+=($!)
done
wait_registrations "$work/before.jsonl" 60
sleep 2

killed=$(date +%s.%N)
kill -9 "$server"
wait "$server" 2>/dev/null || true
sleep "$down"
restarted=$(date +%s.%N)
start_server "$work/after.jsonl"
wait_registrations "$work/after.jsonl" "$timeout" || true

python3 - "$work/after.jsonl" "$killed" "$restarted" "$agents" "$down" <<'PY'
import collections, datetime, json, sys

path, killed, restarted, agents, down = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

def seconds(text):
    # 2026-12-18T11:03:10.148965988Z: whole seconds, then the fraction
    whole, _, frac = text.rstrip("Z").partition(".")
    t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() + (float("0." + frac) if frac else 0.0)

times = []
users = set()
with open(path) as f:
    for line in f:
        entry = json.loads(line)
        if entry.get("direction") == "recv" and "agent_info" in entry.get("message", {}):
            times.append(seconds(entry["time"]) - killed)
            users.add(entry["message"]["agent_info"].get("postgres_user"))
times.sort()
if not times:
    print(f"fleet: no registrations after the restart ({agents} agents, down {down} s)")
    sys.exit(1)
slots = collections.Counter(int(t * 10) for t in times)
peak_slot, peak = max(slots.items(), key=lambda kv: (kv[1], -kv[0]))
back = restarted - killed
print(f"fleet: {agents} agents, server down {down} s (restarted {back:.1f} s after the kill)")
print(f"  registrations after the restart: {len(times)} from {len(users)} of {agents} agents"
      f" (an agent's repeated announcement counts each time)")
print(f"  busiest 100 ms slot: {peak} registrations at {peak_slot / 10:.1f} s after the kill")
print(f"  slots with a registration: {len(slots)}")
print(f"  first / last registration: {times[0]:.2f} s / {times[-1]:.2f} s after the kill")
top = sorted(slots.items(), key=lambda kv: -kv[1])[:5]
print("  top slots (s after kill: count): " + ", ".join(f"{s / 10:.1f}: {n}" for s, n in top))
PY
machine_line
