#!/usr/bin/env bash
# Installs what is needed, then builds and runs every check: formatting,
# clang-tidy, the test suite in a plain build, under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer. Fails on the first failure.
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

step "clang-tidy"
scripts/check-tidy.sh build/default

echo
echo "all checks passed"
