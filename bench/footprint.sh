#!/usr/bin/env bash
# Footprint of the whole agent in steady state: -platform postgres against a
# throw-away PostgreSQL server and the development server, with thresholds set
# so every alarm check runs each cycle. Beside it, against the same server,
# run the PostgreSQL exporter (scraped like a monitoring server would) and
# collectd (cpu, memory, df and postgresql plugins), and the RPC library alone
# with one idle channel (bench/rpc_idle). Reports for each, and separately for
# the programs the agent starts: VmRSS, VmHWM, private memory (Private_Clean +
# Private_Dirty), PSS and CPU seconds per minute; the agent's CPU by thread;
# then the agent's private memory over time.
#
#   FOOTPRINT_SECONDS   length of the run (default 600)
#   FOOTPRINT_SAMPLE    seconds between private-memory samples (default: a tenth
#                       of the run, at most 30)
#   FOOTPRINT_SETTLE    start of the flatness window in seconds (default 300, at
#                       most half the run)
#   FOOTPRINT_INTERVAL  exporter scrape and collectd interval in seconds (default 30)
#   FOOTPRINT_PEERS=0   run the agent alone
#   NW_BUILD_DIR        build directory (default <repo>/build)
#   FOOTPRINT_KEEP=1    keep the work directory (logs) and print its path
# The peers come from `scripts/setup.sh --bench`.
set -euo pipefail
bench=footprint
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"

seconds=${FOOTPRINT_SECONDS:-600}
sample=${FOOTPRINT_SAMPLE:-$((seconds / 10 < 30 ? (seconds / 10 > 0 ? seconds / 10 : 1) : 30))}
settle=${FOOTPRINT_SETTLE:-$((seconds / 2 < 300 ? seconds / 2 : 300))}
interval=${FOOTPRINT_INTERVAL:-30}
peers=${FOOTPRINT_PEERS:-1}
exporter_bin=/usr/bin/prometheus-postgres-exporter
collectd_bin=/usr/sbin/collectd
if [[ $peers == 1 ]]; then
  for f in "$exporter_bin" "$collectd_bin" /usr/lib/collectd/postgresql.so; do
    [[ -x $f || -f $f ]] || { echo "footprint: $f is missing; run scripts/setup.sh --bench" >&2; exit 2; }
  done
fi

[[ -x $build/bench/rpc_idle ]] || { echo "footprint: $build/bench/rpc_idle is missing; build it first" >&2; exit 2; }

start_postgres
start_devserver

prepare_agent "$server_port"
(cd "$work/agent" && exec ./nodewarden-agent -platform postgres) </dev/null >"$work/agent.out" 2>&1 &
agent=$!
pids+=($agent)

watch_args=()
# The RPC library alone with one idle channel to the same server: the floor of
# the agent's CPU that no code of ours can lower.
"$build/bench/rpc_idle" "127.0.0.1:$server_port" </dev/null >"$work/rpc_idle.out" 2>&1 &
pids+=($!)
watch_args+=(--rpc-floor $!)
if [[ $peers == 1 ]]; then
  exporter_port=$(free_port)
  DATA_SOURCE_NAME="postgresql://postgres:$pg_pass@127.0.0.1:$pg_port/postgres?sslmode=disable" \
    "$exporter_bin" --web.listen-address="127.0.0.1:$exporter_port" --log.level=warn \
    </dev/null >"$work/exporter.log" 2>&1 &
  pids+=($!)
  watch_args+=(--exporter $! --exporter-url "http://127.0.0.1:$exporter_port/metrics" --scrape-every "$interval")
  wait_port "$exporter_port"

  mkdir -p "$work/collectd"
  (
    umask 077
    cat >"$work/collectd/collectd.conf" <<CONF
Hostname "footprint"
FQDNLookup false
Interval $interval
BaseDir "$work/collectd"
PIDFile "$work/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin logfile
<Plugin logfile>
  LogLevel "warning"
  File "$work/collectd/collectd.log"
</Plugin>
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
LoadPlugin postgresql
LoadPlugin csv
<Plugin csv>
  DataDir "$work/collectd/csv"
</Plugin>
<Plugin postgresql>
  <Database postgres>
    Host "127.0.0.1"
    Port "$pg_port"
    User "postgres"
    Password "$pg_pass"
    SSLMode "disable"
  </Database>
</Plugin>
CONF
  )
  "$collectd_bin" -f -C "$work/collectd/collectd.conf" </dev/null >"$work/collectd/collectd.out" 2>&1 &
  pids+=($!)
  watch_args+=(--collectd $!)
fi

machine_line
peer_text=none
if [[ $peers == 1 ]]; then
  peer_text="exporter $("$exporter_bin" --version 2>&1 | awk 'NR == 1 {print $3}'),"
  peer_text+=" collectd $("$collectd_bin" -h 2>&1 | awk '$1 == "collectd" {sub(/,$/, "", $2); print $2}'), every ${interval}s"
fi
echo "run: ${seconds}s, -platform postgres, PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}'), peers: $peer_text"
python3 "$root/bench/footprint_watch.py" --seconds "$seconds" --sample "$sample" --settle "$settle" \
  --agent "$agent" --devserver "$devserver" "${watch_args[@]}"

log=$work/agent/agent.log
cycles=$(grep -c "Periyodik alarm kontrolü yapılıyor" "$log" || true)
alarms=$(grep -c "Alarm raporu gönderildi" "$log" || true)
started=$(grep -c "Alarm monitörü başlatıldı" "$log" || true)
echo "agent: alarm monitors started: $started, check cycles: $cycles, alarm events sent: $alarms"
if [[ $peers == 1 ]]; then
  pg_values=$(find "$work/collectd/csv" -path '*postgresql*' -type f 2>/dev/null | wc -l)
  echo "collectd: postgresql value files written: $pg_values"
  ((pg_values > 0)) || echo "footprint: warning: collectd wrote no postgresql values" >&2
fi
if ((started == 0)); then
  echo "footprint: warning: no alarm monitor started in this agent build" >&2
fi
