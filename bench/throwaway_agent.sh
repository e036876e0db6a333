# Sourced by the benchmarks that run the whole agent (-platform postgres): a
# throw-away PostgreSQL server, the development server with thresholds set so
# every alarm check runs each cycle, and a work folder with a copy of the
# agent and its agent.yml. Before sourcing, the caller sets `tag` (its name in
# messages and in the work folder's name) and may set `keep=1` to keep the
# work folder. Then `start_services` prepares everything; the caller starts
# "$work/agent/nodewarden-agent" itself and adds its pid to `pids`.
#
#   NW_BUILD_DIR  build directory with nodewarden-agent and nodewarden-devserver
#                 (default <repo>/build)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NW_BUILD_DIR:-$root/build}
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

for f in "$build/nodewarden-agent" "$build/nodewarden-devserver"; do
  [[ -x $f ]] || { echo "$tag: $f is missing; build it first" >&2; exit 2; }
done

work=$(mktemp -d "/tmp/nodewarden-$tag.XXXXXX")
chmod 755 "$work"
pids=()
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -f $work/pgdata/postmaster.pid ]]; then
    as_pg "$pgbin/pg_ctl" -D "$work/pgdata" -m fast stop >/dev/null 2>&1 || true
  fi
  if [[ ${keep:-} == 1 ]]; then echo "$tag: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$tag: nothing listens on port $1" >&2
  return 1
}

start_services() {
  local pg_port server_port pg_pass
  pg_port=$(free_port)
  server_port=$(free_port)
  pg_pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

  mkdir -p "$work/pgdata" "$work/sock" "$work/agent"
  printf '%s\n' "$pg_pass" >"$work/pwfile"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$work/pgdata" "$work/sock" "$work/pwfile"; fi
  as_pg "$pgbin/initdb" -D "$work/pgdata" -U postgres --auth=scram-sha-256 --pwfile="$work/pwfile" \
    >"$work/initdb.log"
  rm -f "$work/pwfile"
  as_pg "$pgbin/pg_ctl" -D "$work/pgdata" -l "$work/pgdata/server.log" -w start -o \
    "-p $pg_port -k $work/sock -c listen_addresses=127.0.0.1 -c fsync=off" >/dev/null

  "$build/nodewarden-devserver" --listen "127.0.0.1:$server_port" --quiet \
    --cpu-threshold 90 --memory-threshold 90 --disk-threshold 95 --slow-query-threshold-ms 5000 \
    --connection-threshold 100 --replication-lag-threshold 30 --blocking-query-threshold-ms 5000 \
    </dev/null >"$work/devserver.out" 2>&1 &
  pids+=($!)
  wait_port "$server_port"

  cp "$build/nodewarden-agent" "$work/agent/"
  umask 077
  cat >"$work/agent/agent.yml" <<YML
key: ${tag}_key
name: ${tag}-agent
postgresql:
    host: 127.0.0.1
    user: postgres
    pass: "$pg_pass"
    port: "$pg_port"
    cluster: $tag
    location: "$tag run"
grpc:
    server_address: 127.0.0.1:$server_port
YML
  umask 022
}
