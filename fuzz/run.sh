#!/usr/bin/env bash
# Runs every fuzzer of BUILD_DIR for SECONDS each, JOBS at a time, starting
# from the seed inputs in fuzz/corpus/<name>/. New inputs go to
# BUILD_DIR/corpus/<name>/ (the repository's seeds are never written), a
# crashing input to BUILD_DIR/artifacts/. Fails when any fuzzer found one.
#
#   fuzz/run.sh BUILD_DIR SECONDS [JOBS]
set -uo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [JOBS]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [JOBS]}
jobs=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
fuzzers=(store_load_fuzz json_import_fuzz csv_import_fuzz known_hosts_fuzz)
# Fuzzers added later by others are run too when they are built.
for extra in "$build"/bin/*_fuzz; do
  name=$(basename "$extra")
  [[ " ${fuzzers[*]} " == *" $name "* ]] || fuzzers+=("$name")
done

mkdir -p "$build/artifacts" "$build/fuzz-logs"
run_one() {
  local name=$1 bin="$build/bin/$1"
  [ -x "$bin" ] || { echo "$name: not built ($bin)"; return 1; }
  mkdir -p "$build/corpus/$name" "$here/corpus/$name"
  # -close_fd_mask=1: the CSV import's diagnostic lines would drown the log.
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$build/corpus/$name" "$here/corpus/$name" >"$build/fuzz-logs/$name.log" 2>&1
  local rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-logs/$name.log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "$name: ok, ${runs:-?} inputs in ${seconds} s"
  else
    echo "$name: FAILED (exit $rc); log $build/fuzz-logs/$name.log:"
    grep -E 'ERROR|SUMMARY|==[0-9]+==|deadly signal|Test unit written' "$build/fuzz-logs/$name.log" | head -n 20
  fi
  return $rc
}

failed=0
pids=()
names=()
for name in "${fuzzers[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
