#!/usr/bin/env bash
# A long soak of the event-queue stress test, run straight from its binary (ctest
# would stop it at its per-test time-out). Usage: scripts/soak.sh [seconds] [preset]
# (default 600 s under the tsan preset).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
preset=${2:-tsan}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target event_stress_test -j "$(nproc)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ZORAUDIO_STRESS_SECONDS="$seconds" "build/$preset/tests/event_stress_test" \
  --gtest_filter='EventQueueStressTest.InvariantsHoldUnderMixedLoad'
