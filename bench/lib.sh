# Shared set-up of the benchmark scripts that run the whole agent: a work
# directory removed at exit, a throw-away PostgreSQL server, the development
# server, and an agent directory with its agent.yml. Sourced, not run.
#
# The caller sets `bench` (its name, used in messages) and `root` before
# sourcing, and may append to `pids` whatever must be ended at exit.
#   NW_BUILD_DIR   build directory with nodewarden-agent and nodewarden-devserver
#                  (default <repo>/build)
#   <BENCH>_KEEP=1 keep the work directory and print its path (e.g. SOAK_KEEP)

build=${NW_BUILD_DIR:-$root/build}
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
pids=()

for f in "$build/nodewarden-agent" "$build/nodewarden-devserver"; do
  [[ -x $f ]] || { echo "$bench: $f is missing; build it first" >&2; exit 2; }
done

work=$(mktemp -d "/tmp/nodewarden-$bench.XXXXXX")
chmod 755 "$work"

as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

bench_cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -f $work/pgdata/postmaster.pid ]]; then
    as_pg "$pgbin/pg_ctl" -D "$work/pgdata" -m fast stop >/dev/null 2>&1 || true
  fi
  local keep=${bench^^}_KEEP
  if [[ ${!keep:-} == 1 ]]; then echo "$bench: kept $work"; else rm -rf "$work"; fi
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench: nothing listens on port $1" >&2
  return 1
}

machine_line() {
  local model mem
  model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  mem=$(awk '$1 == "MemTotal:" {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
  echo "machine: $(nproc) cores ($model), $mem RAM, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Starts a PostgreSQL server with password login on 127.0.0.1; sets pg_port
# and pg_pass.
start_postgres() {
  pg_port=$(free_port)
  pg_pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  mkdir -p "$work/pgdata" "$work/sock"
  printf '%s\n' "$pg_pass" >"$work/pwfile"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$work/pgdata" "$work/sock" "$work/pwfile"; fi
  as_pg "$pgbin/initdb" -D "$work/pgdata" -U postgres --auth=scram-sha-256 --pwfile="$work/pwfile" \
    >"$work/initdb.log"
  rm -f "$work/pwfile"
  as_pg "$pgbin/pg_ctl" -D "$work/pgdata" -l "$work/pgdata/server.log" -w start -o \
    "-p $pg_port -k $work/sock -c listen_addresses=127.0.0.1 -c fsync=off" >/dev/null
}

# The devserver flags that make every alarm check of a cycle run.
alarm_threshold_flags=(
  --cpu-threshold 90 --memory-threshold 90 --disk-threshold 95 --slow-query-threshold-ms 5000
  --connection-threshold 100 --replication-lag-threshold 30 --blocking-query-threshold-ms 5000
)

# The development server on a free port with the thresholds above; sets
# server_port and devserver (its pid, also in pids).
start_devserver() {
  server_port=$(free_port)
  "$build/nodewarden-devserver" --listen "127.0.0.1:$server_port" --quiet "${alarm_threshold_flags[@]}" \
    </dev/null >"$work/devserver.out" 2>&1 &
  devserver=$!
  pids+=($devserver)
  wait_port "$server_port"
}

# A copy of the agent in $work/agent with an agent.yml for the PostgreSQL
# server above and the central server on 127.0.0.1:$1.
prepare_agent() {
  mkdir -p "$work/agent"
  cp "$build/nodewarden-agent" "$work/agent/"
  (
    umask 077
    cat >"$work/agent/agent.yml" <<YML
key: ${bench}_key
name: ${bench^}Agent
postgresql:
    host: 127.0.0.1
    user: postgres
    pass: "$pg_pass"
    port: "$pg_port"
    cluster: $bench
    location: "$bench run"
grpc:
    server_address: 127.0.0.1:$1
YML
  )
}
