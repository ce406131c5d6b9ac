#!/usr/bin/env bash
# Usage: scripts/robustness.sh [repetitions] [preset...]   (default 20; default tsan asan)
# Shows that the test suite passes on a small, busy machine and under a crowded parallel
# run. For every preset it builds, then runs each test up to `repetitions` times, stopping
# a test at its first failure (ctest --repeat until-fail), in two modes:
#   pinned:   on CPUs 0 and 1 only (taskset), one test at a time, while four busy loops
#             pinned to the same two CPUs take their share of them;
#   parallel: ctest -j$(nproc), as many tests at once as the machine has CPUs.
# The model checks (inbox_model*, queue_model*, realtime_model*) run once per preset and
# mode instead: their search is deterministic, so a repetition is the same run again,
# whatever the load.
# Prints per preset and mode whether it passed and how long it took; the whole output of
# each run lands in build/robustness/<preset>-<mode>.log. Fails if any run failed.
# BUILD_JOBS sets the parallelism of the builds (default 6); CPUS the two CPUs of the
# pinned mode (default 0,1), so that presets can run side by side on pairs of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

reps=${1:-20}
case "$reps" in
  '' | *[!0-9]* | 0) echo "usage: scripts/robustness.sh [repetitions] [preset...]" >&2; exit 2 ;;
esac
shift $(($# > 0 ? 1 : 0))
presets=("$@")
if ((${#presets[@]} == 0)); then presets=(default tsan asan); fi
build_jobs=${BUILD_JOBS:-6}
cpus=${CPUS:-0,1}
models='_model'
logs=build/robustness
mkdir -p "$logs"

# The busy loops run only while a pinned run does; the trap ends whatever is left.
load_pids=()
stop_load() {
  if ((${#load_pids[@]})); then
    kill "${load_pids[@]}" 2>/dev/null || true
    wait "${load_pids[@]}" 2>/dev/null || true
  fi
  load_pids=()
}
start_load() {
  local _
  for _ in 1 2 3 4; do
    taskset -c "$cpus" sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
}
trap stop_load EXIT
trap 'exit 130' INT TERM

results=()
status=0
# run <preset> <mode> <command...>: runs the command, logs it, records the result.
run() {
  local preset=$1 mode=$2 log start seconds verdict summary
  shift 2
  log=$logs/$preset-$mode.log
  printf '\n=== %s, %s: %s\n' "$preset" "$mode" "$*"
  start=$SECONDS
  if "$@" >"$log" 2>&1; then verdict=passed; else verdict=FAILED; status=1; fi
  seconds=$((SECONDS - start))
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed' "$log" | tail -n 1 || true)
  printf '%s, %s: %s in %d s (%s)\n' "$preset" "$mode" "$verdict" "$seconds" "${summary:-no summary}"
  if [ "$verdict" = FAILED ]; then
    sed -n '/The following tests FAILED/,$p' "$log"
  fi
  local times="$reps repetitions"
  if [ "$mode" = pinned-models ]; then times="once"; fi
  results+=("$(printf '%-8s %-13s %-15s %-6s %6d s  %s' \
    "$preset" "$mode" "$times" "$verdict" "$seconds" "${summary:-see $log}")")
}

for preset in "${presets[@]}"; do
  printf '\n=== build: %s\n' "$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$build_jobs"

  start_load
  run "$preset" pinned taskset -c "$cpus" ctest --preset "$preset" -E "$models" \
    --repeat "until-fail:$reps"
  if ctest --preset "$preset" -N -R "$models" | grep -q 'Total Tests: [1-9]'; then
    run "$preset" pinned-models taskset -c "$cpus" ctest --preset "$preset" -R "$models"
  fi
  stop_load
  run "$preset" parallel ctest --preset "$preset" -j"$(nproc)" -E "$models" \
    --repeat "until-fail:$reps"
done

printf '\n=== summary (each test up to %d times, stopping at its first failure)\n' "$reps"
printf '%s\n' "${results[@]}"
exit $status
