#!/usr/bin/env bash
# The main job with -platform mongo: the wire-level MongoDB test server as
# a replica-set primary (with login), the development server, and the agent
# connected to it. Ctrl+C stops everything; NW_DEMO_SECONDS=N stops after N
# seconds instead. (mongo_test_server --role secondary --lag 12.7 shows a
# lagging member; explain then has no primary to ask.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NW_BUILD_DIR:-$root/build}

work=$(mktemp -d /tmp/nodewarden-mongo-demo.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo: stopped; agent log kept at $work/agent/agent.log"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return
    sleep 0.1
  done
}

mongo_port=$(free_port)
server_port=$(free_port)
mongo_pass="demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')@:/"

echo "demo: starting the MongoDB test server on 127.0.0.1:$mongo_port (replica-set primary)"
"$build/tests/support/mongo_test_server" --role primary --port "$mongo_port" --replset rs0 \
  --user nwdemo --password "$mongo_pass" &
pids+=($!)
wait_port "$mongo_port"

mkdir -p "$work/agent"
cp "$build/nodewarden-agent" "$work/agent/"
umask 077
cat >"$work/agent/agent.yml" <<YML
key: demo_key
name: DemoMongoAgent
mongo:
    host: 127.0.0.1
    user: nwdemo
    pass: "$mongo_pass"
    port: "$mongo_port"
    replset: rs0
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
wait_port "$server_port"

echo "demo: starting the agent (-platform mongo); its log is $work/agent/agent.log"
(cd "$work/agent" && exec ./nodewarden-agent -platform mongo) &
pids+=($!)

sleep 3
echo "demo: sending ping and an explain"
echo "query demo-ping - ping" >&3
echo 'query demo-explain test MONGO_EXPLAIN|sales|{"find": "orders", "filter": {"total": {"$gt": 5}}}' >&3

if [[ -n ${NW_DEMO_SECONDS:-} ]]; then
  sleep "$NW_DEMO_SECONDS"
elif [[ -t 0 ]]; then
  echo "demo: type server commands (help lists them); Ctrl+C stops"
  while IFS= read -r line; do echo "$line" >&3; done
  while true; do sleep 60; done
else
  while true; do sleep 60; done
fi
