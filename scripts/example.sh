#!/usr/bin/env bash
# Installs what is needed, builds the library and runs its example program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default
cmake --build --preset default --target zoraudio_example
./build/default/examples/zoraudio_example "$@"
