#!/usr/bin/env bash
# The main job, on one machine: a throw-away PostgreSQL cluster, the
# development server, and the agent (-platform postgres) connected to it.
# The server prints what the agent sends; type commands at its prompt
# (`help` lists them). Ctrl+C stops everything. NW_DEMO_SECONDS=N stops
# after N seconds instead.
#   demo.sh mssql   the same with our TDS test server playing an
#                   availability-group primary (-platform mssql)
set -euo pipefail
platform=${1:-postgres}
case $platform in postgres | mssql) ;; *) echo "demo: unknown platform $platform" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NW_BUILD_DIR:-$root/build}
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

work=$(mktemp -d /tmp/nodewarden-demo.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -f $work/pgdata/postmaster.pid ]]; then
    as_pg "$pgbin/pg_ctl" -D "$work/pgdata" -m fast stop >/dev/null 2>&1 || true
  fi
  echo "demo: stopped; agent log kept at $work/agent/agent.log"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

server_port=$(free_port)
mkdir -p "$work/agent"
cp "$build/nodewarden-agent" "$work/agent/"
if [[ $platform == postgres ]]; then
  pg_port=$(free_port)
  pg_pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

  echo "demo: starting PostgreSQL on 127.0.0.1:$pg_port (data in $work/pgdata)"
  mkdir -p "$work/pgdata" "$work/sock"
  printf '%s\n' "$pg_pass" >"$work/pwfile"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$work/pgdata" "$work/sock" "$work/pwfile"; fi
  as_pg "$pgbin/initdb" -D "$work/pgdata" -U postgres --auth=scram-sha-256 \
    --pwfile="$work/pwfile" >"$work/initdb.log"
  rm -f "$work/pwfile"
  as_pg "$pgbin/pg_ctl" -D "$work/pgdata" -l "$work/pgdata/server.log" -w start -o \
    "-p $pg_port -k $work/sock -c listen_addresses=127.0.0.1 -c logging_collector=on -c log_directory=log -c log_min_duration_statement=0" >/dev/null

  umask 077
  cat >"$work/agent/agent.yml" <<YML
key: demo_key
name: DemoAgent
postgresql:
    host: 127.0.0.1
    user: postgres
    pass: "$pg_pass"
    port: "$pg_port"
    cluster: demo
    location: "demo machine"
grpc:
    server_address: 127.0.0.1:$server_port
YML
  umask 022
else
  db_port=$(free_port)
  db_pass="Demo;$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  echo "demo: starting the TDS test server (availability-group primary) on 127.0.0.1:$db_port"
  TDS_TEST_USER=sa TDS_TEST_PASSWORD="$db_pass" "$build/tests/support/tds_test_server" ag-primary "$db_port" &
  pids+=($!)
  for _ in $(seq 50); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $db_port), 0.2)" 2>/dev/null && break
    sleep 0.1
  done
  umask 077
  cat >"$work/agent/agent.yml" <<YML
key: demo_key
name: DemoAgent
mssql:
    host: 127.0.0.1
    user: sa
    pass: "$db_pass"
    port: "$db_port"
    location: "demo machine"
grpc:
    server_address: 127.0.0.1:$server_port
YML
  umask 022
fi

mkfifo "$work/commands"
echo "demo: starting the development server on 127.0.0.1:$server_port"
"$build/nodewarden-devserver" --listen "127.0.0.1:$server_port" <"$work/commands" &
pids+=($!)
exec 3>"$work/commands"
for _ in $(seq 50); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $server_port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

echo "demo: starting the agent (-platform $platform); its log is $work/agent/agent.log"
(cd "$work/agent" && exec ./nodewarden-agent -platform "$platform") &
pids+=($!)

sleep 3
if [[ $platform == postgres ]]; then
  echo "demo: sending ping, SELECT version() and get_system_metrics"
  echo "query demo-ping - ping" >&3
  echo "query demo-sql postgres SELECT version()" >&3
  echo "query demo-metrics - get_system_metrics" >&3
else
  echo "demo: sending ping, SELECT @@VERSION on master and a malformed MSSQL_EXPLAIN"
  echo "query demo-ping - ping" >&3
  echo "query mssql_version master SELECT @@VERSION" >&3
  echo "query mssql_explain - MSSQL_EXPLAIN|master" >&3
fi

if [[ -n ${NW_DEMO_SECONDS:-} ]]; then
  sleep "$NW_DEMO_SECONDS"
elif [[ -t 0 ]]; then
  echo "demo: type server commands (help lists them); Ctrl+C stops"
  while IFS= read -r line; do echo "$line" >&3; done
  while true; do sleep 60; done
else
  while true; do sleep 60; done
fi
