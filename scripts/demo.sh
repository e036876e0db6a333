#!/usr/bin/env bash
# The main job, on one machine: a throw-away PostgreSQL cluster, the
# development server, and the agent (-platform postgres) connected to it.
# The server prints what the agent sends; type commands at its prompt
# (`help` lists them). Ctrl+C stops everything. NW_DEMO_SECONDS=N stops
# after N seconds instead.
set -euo pipefail
# `demo.sh mongo`: the same with the MongoDB test server and -platform mongo.
if [[ ${1:-} == mongo ]]; then exec "$(dirname "$0")/demo_mongo.sh"; fi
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

pg_port=$(free_port)
server_port=$(free_port)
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

mkdir -p "$work/agent"
cp "$build/nodewarden-agent" "$work/agent/"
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

mkfifo "$work/commands"
echo "demo: starting the development server on 127.0.0.1:$server_port"
"$build/nodewarden-devserver" --listen "127.0.0.1:$server_port" <"$work/commands" &
pids+=($!)
exec 3>"$work/commands"
for _ in $(seq 50); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $server_port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

echo "demo: starting the agent (-platform postgres); its log is $work/agent/agent.log"
(cd "$work/agent" && exec ./nodewarden-agent -platform postgres) &
pids+=($!)

sleep 3
echo "demo: sending ping, SELECT version() and get_system_metrics"
echo "query demo-ping - ping" >&3
echo "query demo-sql postgres SELECT version()" >&3
echo "query demo-metrics - get_system_metrics" >&3

if [[ -n ${NW_DEMO_SECONDS:-} ]]; then
  sleep "$NW_DEMO_SECONDS"
elif [[ -t 0 ]]; then
  echo "demo: type server commands (help lists them); Ctrl+C stops"
  while IFS= read -r line; do echo "$line" >&3; done
  while true; do sleep 60; done
else
  while true; do sleep 60; done
fi
