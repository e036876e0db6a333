#!/usr/bin/env bash
# The main job, on one machine: a throw-away database, the development
# server, and the agent connected to it. `demo.sh` (or `demo.sh postgres`)
# runs a PostgreSQL cluster and -platform postgres; `demo.sh mongo` runs our
# wire-level MongoDB test server as a replica-set primary with login and
# -platform mongo; `demo.sh mssql` our TDS test server as an
# availability-group primary and -platform mssql. The server prints what the
# agent sends; type commands at
# its prompt (`help` lists them). Ctrl+C stops everything. NW_DEMO_SECONDS=N
# stops after N seconds instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NW_BUILD_DIR:-$root/build}
platform=${1:-postgres}
case $platform in
  postgres | mongo | mssql) ;;
  *)
    echo "demo: platform must be postgres, mongo or mssql" >&2
    exit 2
    ;;
esac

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
wait_port() {
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return
    sleep 0.1
  done
}

db_port=$(free_port)
server_port=$(free_port)
db_pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$work/agent"
cp "$build/nodewarden-agent" "$work/agent/"

if [[ $platform == postgres ]]; then
  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  echo "demo: starting PostgreSQL on 127.0.0.1:$db_port (data in $work/pgdata)"
  mkdir -p "$work/pgdata" "$work/sock"
  printf '%s\n' "$db_pass" >"$work/pwfile"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$work/pgdata" "$work/sock" "$work/pwfile"; fi
  as_pg "$pgbin/initdb" -D "$work/pgdata" -U postgres --auth=scram-sha-256 \
    --pwfile="$work/pwfile" >"$work/initdb.log"
  rm -f "$work/pwfile"
  as_pg "$pgbin/pg_ctl" -D "$work/pgdata" -l "$work/pgdata/server.log" -w start -o \
    "-p $db_port -k $work/sock -c listen_addresses=127.0.0.1 -c logging_collector=on -c log_directory=log -c log_min_duration_statement=0" >/dev/null
  section="postgresql:
    host: 127.0.0.1
    user: postgres
    pass: \"$db_pass\"
    port: \"$db_port\"
    cluster: demo
    location: \"demo machine\""
  commands=("query demo-ping - ping" "query demo-sql postgres SELECT version()"
    "query demo-metrics - get_system_metrics")
elif [[ $platform == mssql ]]; then
  # A ";" in the password, on purpose: the connection string must quote it.
  db_pass="Demo;$db_pass"
  echo "demo: starting the TDS test server (availability-group primary) on 127.0.0.1:$db_port"
  TDS_TEST_USER=sa TDS_TEST_PASSWORD="$db_pass" "$build/tests/support/tds_test_server" ag-primary "$db_port" &
  pids+=($!)
  wait_port "$db_port"
  section="mssql:
    host: 127.0.0.1
    user: sa
    pass: \"$db_pass\"
    port: \"$db_port\"
    location: \"demo machine\""
  commands=("query demo-ping - ping" "query mssql_version master SELECT @@VERSION"
    "query mssql_explain - MSSQL_EXPLAIN|master")
else
  # Characters that must be escaped in a connection string, on purpose.
  db_pass="demo-$db_pass@:/"
  echo "demo: starting the MongoDB test server on 127.0.0.1:$db_port (replica-set primary)"
  "$build/tests/support/mongo_test_server" --role primary --port "$db_port" --replset rs0 \
    --user nwdemo --password "$db_pass" &
  pids+=($!)
  wait_port "$db_port"
  section="mongo:
    host: 127.0.0.1
    user: nwdemo
    pass: \"$db_pass\"
    port: \"$db_port\"
    replset: rs0
    location: \"demo machine\""
  commands=("query demo-ping - ping"
    'query demo-explain test MONGO_EXPLAIN|sales|{"find": "orders", "filter": {"total": {"$gt": 5}}}')
fi

umask 077
cat >"$work/agent/agent.yml" <<YML
key: demo_key
name: DemoAgent
$section
grpc:
    server_address: 127.0.0.1:$server_port
YML
umask 022

mkfifo "$work/commands"
echo "demo: starting the development server on 127.0.0.1:$server_port"
"$build/nodewarden-devserver" --listen "127.0.0.1:$server_port" <"$work/commands" &
pids+=($!)
exec 3>"$work/commands"
wait_port "$server_port"

echo "demo: starting the agent (-platform $platform); its log is $work/agent/agent.log"
(cd "$work/agent" && exec ./nodewarden-agent -platform "$platform") &
pids+=($!)

sleep 3
echo "demo: sending ${#commands[@]} queries: ${commands[*]}"
for c in "${commands[@]}"; do echo "$c" >&3; done

if [[ -n ${NW_DEMO_SECONDS:-} ]]; then
  sleep "$NW_DEMO_SECONDS"
elif [[ -t 0 ]]; then
  echo "demo: type server commands (help lists them); Ctrl+C stops"
  while IFS= read -r line; do echo "$line" >&3; done
  while true; do sleep 60; done
else
  while true; do sleep 60; done
fi
