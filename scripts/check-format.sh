#!/usr/bin/env bash
# Fails when a C++ file of the tree is not formatted as .clang-format says, or when
# Android.bp does not parse or is not formatted as Blueprint's bpfmt formats it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.h' '*.cpp')
clang-format-14 --dry-run --Werror "${files[@]}"
python3 tests/android_bp/check_android_bp_format.py Android.bp
