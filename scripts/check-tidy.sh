#!/usr/bin/env bash
# Runs clang-tidy on the library's sources with the compile commands of a build.
# Usage: scripts/check-tidy.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.cpp')
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option
