#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded
# time over a copy of its seed corpus, so new inputs never land in the tree.
# Fails on any crash or sanitizer report. Usage: scripts/fuzz.sh [seconds-per-target]
# event_ops honours ZORAUDIO_RANDOM_KNOWN (see tests/support/RandomOps.h).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${ZORAUDIO_FUZZ_SECONDS:-30}}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZORAUDIO_SANITIZE=address -DZORAUDIO_BUILD_FUZZERS=ON -DZORAUDIO_BUILD_TESTS=OFF \
  -DZORAUDIO_BUILD_EXAMPLES=OFF -DZORAUDIO_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
targets=(buf_flag properties bundle memcpy event_ops)
for name in "${targets[@]}"; do
  mkdir -p "$work/$name"
  ( cd "$work" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 \
      "$OLDPWD/$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      "$work/$name" "$OLDPWD/fuzz/corpus/$name" >"$work/$name.log" 2>&1 ) &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/$name.log" | grep -Eo '[0-9]+$' || true)
    echo "fuzz ${name}: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "fuzz ${name}: FAILED"; tail -n 40 "$work/$name.log"; status=1
  fi
done
exit $status
