#!/usr/bin/env bash
# A long soak of the event-queue stress test and of the random-operations test, each run
# straight from its binary (ctest would stop it at its per-test time-out), one after the
# other. Usage: scripts/soak.sh [seconds] [preset] (default 600 s each under the tsan
# preset). The random rounds start from ZORAUDIO_RANDOM_SEED (default: the clock, printed)
# and honour ZORAUDIO_RANDOM_KNOWN (see tests/support/RandomOps.h).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
preset=${2:-tsan}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target event_stress_test event_random_ops_test -j "$(nproc)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ZORAUDIO_STRESS_SECONDS="$seconds" "build/$preset/tests/event_stress_test" \
  --gtest_filter='EventQueueStressTest.InvariantsHoldUnderMixedLoad'
seed=${ZORAUDIO_RANDOM_SEED:-$(date +%s)}
echo "random operations from seed $seed, $seconds s per configuration"
ZORAUDIO_RANDOM_SECONDS="$seconds" ZORAUDIO_RANDOM_SEED="$seed" \
  "build/$preset/tests/event_random_ops_test"
