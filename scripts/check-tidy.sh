#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, every warning an error) on the library's
# sources with the compile commands of a build. Prints the warnings found in the
# library's own files (src/, include/zoraudio/), if any, then one line: how many sources
# it checked, and how many warnings it left out because they lie in system headers
# (outside .clang-tidy's HeaderFilterRegex) or are marked NOLINT. Fails on any warning in
# the library's own files.
# Usage: scripts/check-tidy.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.cpp')
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One log per clang-tidy run, so that the runs in parallel do not mix their lines.
status=0
# shellcheck disable=SC2016  # the inner sh expands them
printf '%s\n' "${files[@]}" |
  BUILD=$build LOGS=$logs xargs -P "$(nproc)" -n 4 sh -c \
    'clang-tidy-14 -p "$BUILD" --extra-arg=-Wno-unknown-warning-option "$@" >"$(mktemp -p "$LOGS")" 2>&1' sh ||
  status=1

# clang-tidy counts every warning it generated, also those it then suppresses ("N warnings
# generated.", "Suppressed N warnings (A in non-user code, B NOLINT).", and a hint on
# showing them): those lines are summed up below, everything else is a finding.
cat "$logs"/* | grep -Ev '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings? \(|^Use -header-filter=' || true
suppressed=$(cat "$logs"/* | grep -E '^Suppressed [0-9]+ warnings? \(' || true)
sum() { grep -Eo "[0-9]+ $1" <<<"$suppressed" | awk '{ total += $1 } END { print total + 0 }'; }
left_out="$(sum 'in non-user code') warnings in system headers and $(sum NOLINT) marked NOLINT left out"
if ((status)); then
  echo "check-tidy: FAILED: warnings in the library's code, above (${#files[@]} sources of src/; $left_out)" >&2
  exit 1
fi
echo "check-tidy: ${#files[@]} sources of src/ checked, no warning in the library's code ($left_out)"
