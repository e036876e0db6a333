#!/usr/bin/env bash
# Footprint of the whole agent in steady state: -platform postgres against a
# throw-away PostgreSQL server and the development server, with thresholds set
# so every alarm check runs each cycle. Reports the peak resident set (VmHWM),
# the agent's own CPU seconds (utime+stime), the CPU seconds of the programs it
# ran and waited for (cutime+cstime), and resident-set samples across the run.
#
#   FOOTPRINT_SECONDS  length of the run (default 600)
#   FOOTPRINT_SAMPLE   seconds between RSS samples (default: a tenth of the run, at most 30)
#   NW_BUILD_DIR       build directory with nodewarden-agent and nodewarden-devserver
#                      (default <repo>/build)
#   FOOTPRINT_KEEP=1   keep the work directory (agent log, server log) and print its path
set -euo pipefail
seconds=${FOOTPRINT_SECONDS:-600}
sample=${FOOTPRINT_SAMPLE:-$((seconds / 10 < 30 ? (seconds / 10 > 0 ? seconds / 10 : 1) : 30))}
tag=footprint
keep=${FOOTPRINT_KEEP:-}
source "$(dirname "$0")/throwaway_agent.sh"
start_services

(cd "$work/agent" && exec ./nodewarden-agent -platform postgres) </dev/null >"$work/agent.out" 2>&1 &
agent=$!
pids+=($agent)

hz=$(getconf CLK_TCK)
status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent/status"; }
start=$(date +%s)
samples=()
while :; do
  kill -0 "$agent" 2>/dev/null || { echo "footprint: the agent ended early:" >&2; tail -20 "$work/agent/agent.log" >&2; exit 1; }
  now=$(date +%s)
  samples+=("$((now - start))s=$(status_kib VmRSS)")
  ((now - start >= seconds)) && break
  sleep "$(( sample < seconds - (now - start) ? sample : seconds - (now - start) ))"
done

# Read everything before the agent stops: the counters vanish with it.
peak=$(status_kib VmHWM)
rss=$(status_kib VmRSS)
threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$agent/status")
# Fields after "(comm) ": state is field 3, so utime (14) is the 12th.
read -r -a f <<<"$(sed 's/^.*) //' "/proc/$agent/stat")"
own=$(awk -v u="${f[11]}" -v s="${f[12]}" -v hz="$hz" 'BEGIN {printf "%.2f", (u + s) / hz}')
kids=$(awk -v u="${f[13]}" -v s="${f[14]}" -v hz="$hz" 'BEGIN {printf "%.2f", (u + s) / hz}')
log=$work/agent/agent.log
cycles=$(grep -c "Periyodik alarm kontrolü yapılıyor" "$log" || true)
alarms=$(grep -c "Alarm raporu gönderildi" "$log" || true)
started=$(grep -c "Alarm monitörü başlatıldı" "$log" || true)

model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
mem=$(awk '$1 == "MemTotal:" {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
echo "machine: $(nproc) cores ($model), $mem RAM, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "run: ${seconds}s, -platform postgres, PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}'), alarm monitors started: $started, check cycles: $cycles, alarm events sent: $alarms"
echo "peak RSS (VmHWM): ${peak} KiB; RSS at end: ${rss} KiB; threads at end: $threads"
echo "agent CPU (utime+stime): ${own} s; programs it ran (cutime+cstime): ${kids} s"
echo "RSS samples (KiB): ${samples[*]}"
if ((started == 0)); then
  echo "footprint: warning: no alarm monitor started in this agent build" >&2
fi
