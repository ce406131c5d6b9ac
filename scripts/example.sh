#!/usr/bin/env bash
# Installs what is needed, builds the library and runs its example component on a FLAC
# stream, made once into build/example/: a 3 s stereo sweep from sox, encoded by flac.
# The decoded output goes to build/example/decoded.wav. Arguments go to the program:
# --realtime, --seek SAMPLE, --no-seek, --log-level HEX (see examples/example.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default
cmake --build --preset default --target zoraudio_example
stream=build/example/sweep.flac
if [ ! -f "$stream" ]; then
  mkdir -p build/example
  sox -n -r 48000 -c 2 -b 16 build/example/sweep.wav synth 3 sine 100-8000 sine 8000-100 gain -3
  flac -s -f -o "$stream.part" build/example/sweep.wav
  mv "$stream.part" "$stream"
fi
./build/default/examples/zoraudio_example --input "$stream" --output build/example/decoded.wav "$@"
