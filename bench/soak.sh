#!/usr/bin/env bash
# Soak of the agent's server link: -platform postgres against a throw-away
# PostgreSQL server and the devserver, which is restarted again and again in
# turn: the stream ended by the server, the server process killed (and not
# listening for a while), the server refusing (listening, but failing every
# Connect call until the agent has run into it). After each restart the agent
# must register again; then a burst of commands must be answered once each.
# RSS, private memory, threads and open descriptors are sampled after every
# restart and must be flat from the baseline restart on. Exits non-zero when
# a check fails.
#
#   SOAK_RESTARTS        restarts (default 100)
#   SOAK_COMMANDS        commands in the burst (default 10000)
#   SOAK_BASELINE        first restart of the flatness window (default 10)
#   SOAK_DOWN            seconds a killed server stays down (default 3)
#   SOAK_SETTLE          seconds between a registration and the sample (default 3)
#   SOAK_TIMEOUT         seconds a registration may take (default 120)
#   SOAK_RSS_SLACK_KIB   growth of RSS and private memory still called flat (default 256)
#   NW_BUILD_DIR         build directory (default <repo>/build)
#   SOAK_KEEP=1          keep the work directory (logs, record) and print its path
set -euo pipefail
bench=soak
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"

start_postgres
server_port=$(free_port)
prepare_agent "$server_port"

machine_line
echo "run: ${SOAK_RESTARTS:-100} restarts, ${SOAK_COMMANDS:-10000} commands, -platform postgres," \
  "PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}')"
python3 "$root/bench/soak_driver.py" --agent-dir "$work/agent" --work "$work" \
  --devserver-bin "$build/nodewarden-devserver" --port "$server_port" \
  --restarts "${SOAK_RESTARTS:-100}" --commands "${SOAK_COMMANDS:-10000}" \
  --baseline "${SOAK_BASELINE:-10}" --down "${SOAK_DOWN:-3}" --settle "${SOAK_SETTLE:-3}" \
  --register-timeout "${SOAK_TIMEOUT:-120}" --rss-slack "${SOAK_RSS_SLACK_KIB:-256}" \
  -- "${alarm_threshold_flags[@]}"
