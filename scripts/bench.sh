#!/usr/bin/env bash
# Builds the event-loop benchmark and runs it on the library and every peer,
# interleaving the systems in each repetition (in a rotated order) so that the
# machine's drift falls on all of them alike. Prints the table of medians and
# draws it into docs/bench.png.
# Usage: scripts/bench.sh [repetitions]   (default 5; BENCH_SCALE=0.1 for a quick look;
# ZORAUDIO_BENCH_STALL_MS=N runs the library with the stall watchdog on)
# The drift workload runs BENCH_DRIFT_PERIODS periods of 1333 us (default 10000, 13.3 s),
# whatever the scale. Beside every system's run the harness measures one cache line's
# transfer between two processors, by default the first two it may use;
# BENCH_LINE_CPUS=A,B chooses them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

reps=${1:-5}
scale=${BENCH_SCALE:-1}
drift_periods=${BENCH_DRIFT_PERIODS:-10000}
build=build/bench-release
out=$build/results
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DZORAUDIO_BUILD_BENCHMARKS=ON -DZORAUDIO_BUILD_TESTS=OFF -DZORAUDIO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target zoraudio_bench -j 4
bench=$build/bench/zoraudio_bench

mkdir -p "$out" docs
results=$out/results.tsv
: >"$results"
systems=(zoraudio looper asio glib minimal)
for ((rep = 1; rep <= reps; rep++)); do
  for ((i = 0; i < ${#systems[@]}; i++)); do
    system=${systems[(i + rep - 1) % ${#systems[@]}]}
    printf 'repetition %d/%d: %s\n' "$rep" "$reps" "$system" >&2
    timeout 600 "$bench" --system "$system" --scale "$scale" --drift-periods "$drift_periods" \
      ${BENCH_LINE_CPUS:+--line-cpus "$BENCH_LINE_CPUS"} |
      sed "s/^/$rep\t/" >>"$results"
  done
done

"$bench" --report "$results" --chart-data "$out/chart.gp" | tee "$out/table.md"
gnuplot -e "out='docs/bench.png'" "$out/chart.gp"
echo "chart: docs/bench.png, table: $out/table.md"
