#!/usr/bin/env bash
# Cross-builds the library, its example and its tests for AArch64 and runs the whole test
# suite under qemu-user (through CMAKE_CROSSCOMPILING_EMULATOR, no binfmt service needed).
# Installs the cross toolchain and the arm64 libraries first (scripts/setup.sh --cross).
# Usage: scripts/test-aarch64.sh [build-dir]    (default: build/aarch64, the preset's)
# JOBS sets the parallelism of the build and of ctest (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --cross

build=${1:-build/aarch64}
jobs=${JOBS:-$(nproc)}

cmake --preset aarch64 -B "$build"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
