#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) into build-fuzz/
# (or $NW_FUZZ_BUILD_DIR) and runs each one for NW_FUZZ_SECONDS seconds
# (default 30), starting from its seeds in tests/fuzz/corpus/<target>.
# NW_FUZZ_SECONDS=0 replays the seeds only. Arguments pick targets (default
# all). Fails when a target crashes, hangs, leaks or breaks a check; the input
# is kept under <build dir>/fuzz-artifacts/<target>/ and the log beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${NW_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${NW_FUZZ_SECONDS:-30}
targets=(log_line log_file postgres_config agent_config dispatch result_encoding host_metrics
  mongo_log_line mongo_explain mssql_rows mssql_text outside_file)
(($#)) && targets=("$@")

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNW_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
ninja -C "$build_dir" "${targets[@]/#/fuzz_}"
build_dir=$(cd "$build_dir" && pwd)

if ((seconds > 0)); then
  run=(-max_total_time="$seconds")
else
  run=(-runs=0)
fi
failed=()
for t in "${targets[@]}"; do
  seeds=$root/tests/fuzz/corpus/$t
  work=$build_dir/fuzz-corpus/$t
  artifacts=$build_dir/fuzz-artifacts/$t
  log=$artifacts/fuzz.log
  mkdir -p "$work" "$artifacts"
  case $t in
    log_line | log_file) words=postgres_log ;;
    *) words=$t ;;
  esac
  dict=()
  [[ -f $root/tests/fuzz/$words.dict ]] && dict=(-dict="$root/tests/fuzz/$words.dict")
  # New inputs go to the work corpus; the checked-in seeds are only read.
  # The dispatch target's command texts name the files of this directory.
  start=$SECONDS
  if (cd "$root/tests/fixtures/postgres" &&
      "$build_dir/fuzz/fuzz_$t" "${run[@]}" "${dict[@]}" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds") >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $t: ${runs:-?} runs in $((SECONDS - start)) s, no finding"
  else
    echo "fuzz $t: FAILED (log $log)" >&2
    grep -E "^==[0-9]+==|^fuzz check failed|^  |^SUMMARY|Test unit written|runtime error" "$log" |
      head -n 20 >&2 || true
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
