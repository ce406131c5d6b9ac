#!/usr/bin/env bash
# Installs what is needed, then builds and runs every check: formatting,
# clang-tidy, the test suite in a plain build, under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer, under GCC's ThreadSanitizer given in
# the plain flags, and cross-built for AArch64 under qemu-user. Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
step() { printf '\n=== %s\n' "$*"; }

step "format"
scripts/check-format.sh

for preset in default tsan asan; do
  step "build and test: $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# A sanitizer given in the plain flags, as a user would, with GCC (whose runtimes are
# shared libraries): everything builds and every test passes or skips with its reason.
step "build and test: g++ with -fsanitize=thread in CMAKE_CXX_FLAGS"
cmake -S . -B build/gcc-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DZORAUDIO_WERROR=ON -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build build/gcc-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/gcc-tsan -j "$jobs" --output-on-failure

step "consumer of the installed package (CMake and pkg-config) and the build switches"
scripts/test-consumer.sh build/default

step "build the benchmarks (scripts/bench.sh runs them)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DZORAUDIO_WERROR=ON -DZORAUDIO_BUILD_BENCHMARKS=ON -DZORAUDIO_BUILD_TESTS=OFF \
  -DZORAUDIO_BUILD_EXAMPLES=OFF
cmake --build build/bench --target zoraudio_bench -j "$jobs"

step "fuzz every target for a bounded time"
scripts/fuzz.sh "${ZORAUDIO_FUZZ_SECONDS:-45}"

step "cross build for AArch64 and test under qemu-user"
JOBS="$jobs" scripts/test-aarch64.sh build/aarch64

step "clang-tidy"
scripts/check-tidy.sh build/default

echo
echo "all checks passed"
