#!/usr/bin/env bash
# Installs the library of a build into a fresh prefix (build/consumer-prefix) and
# builds and runs the consumer project tests/consumer against it: once through
# the CMake package (find_package, also with the zoraudio::android_log and
# zoraudio::android_base targets) and once through pkg-config with nothing but
# `pkg-config --cflags --libs zoraudio` on the compiler's command line (and
# zoraudio-android for a program that calls liblog and libbase itself). Every
# program runs in an empty environment (env -i, so no LD_LIBRARY_PATH): the
# programs find the library and the library finds the host's Android libraries
# by their run paths. Also checks the installed library's SONAME and run path, and the
# build switches: -DBUILD_TESTING=OFF, and a project that takes the source tree in
# (tests/consumer/subproject, with add_subdirectory and with FetchContent), get the
# library alone, with no test, program or model check of its own.
# Usage: scripts/test-consumer.sh [<build-dir>]   (default build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
root=$PWD
prefix=$root/build/consumer-prefix
out=$root/build/consumer
cxx=${CXX:-g++}

rm -rf "$prefix" "$out"
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name zoraudio.pc)
[ -n "$pc" ] || { echo "test-consumer: zoraudio.pc was not installed" >&2; exit 1; }
export PKG_CONFIG_LIBDIR
PKG_CONFIG_LIBDIR=$(dirname "$pc")  # only the fresh prefix's packages
libdir=$(pkg-config --variable=libdir zoraudio)

echo "test-consumer: SONAME of the installed library"
soname=$(readelf -d "$libdir/libzoraudio_base.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != libzoraudio_base.so ]; then
  echo "test-consumer: SONAME is '$soname', expected libzoraudio_base.so" >&2
  exit 1
fi

echo "test-consumer: the installed library finds the Android libraries by its run path"
androidlibdir=$(pkg-config --variable=androidlibdir zoraudio)
runpath=$(readelf -d "$libdir/libzoraudio_base.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case ":$runpath:" in
  *":$androidlibdir:"*) ;;
  *) echo "test-consumer: RUNPATH is '$runpath', expected it to hold $androidlibdir" >&2; exit 1 ;;
esac

# Runs a program as a new user would: no environment at all.
run_clean() { env -i "$@"; }

echo "test-consumer: through CMake (find_package(zoraudio CONFIG))"
cmake -S tests/consumer -B "$out/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
found=$(sed -n 's/^zoraudio_DIR:PATH=//p' "$out/cmake/CMakeCache.txt")
case "$found" in
  "$prefix"/*) ;;
  *) echo "test-consumer: CMake found the package in '$found', not in $prefix" >&2; exit 1 ;;
esac
cmake --build "$out/cmake" >/dev/null
run_clean "$out/cmake/zoraudio_consumer"
run_clean "$out/cmake/zoraudio_consumer_android"

echo "test-consumer: through pkg-config ($(pkg-config --cflags --libs zoraudio))"
mkdir -p "$out/pkg-config"
# shellcheck disable=SC2046  # pkg-config prints several words
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags zoraudio) \
  tests/consumer/main.cpp -o "$out/pkg-config/zoraudio_consumer" \
  $(pkg-config --libs zoraudio)
run_clean "$out/pkg-config/zoraudio_consumer"

echo "test-consumer: calling liblog and libbase itself, through pkg-config" \
  "($(pkg-config --cflags --libs zoraudio-android))"
# shellcheck disable=SC2046  # pkg-config prints several words
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags zoraudio-android) \
  tests/consumer/android_main.cpp -o "$out/pkg-config/zoraudio_consumer_android" \
  $(pkg-config --libs zoraudio-android)
run_clean "$out/pkg-config/zoraudio_consumer_android"

# The build switches. configure_listed <dir> <cmake args>... configures with CMake's
# file API asked for the targets (tests/consumer/list_targets.py reads them);
# expect_library_alone <dir> <tests> fails unless the library's project there defines
# libraries only and the build has exactly <tests> tests (the consumer's own).
configure_listed() {
  local dir=$1
  shift
  mkdir -p "$dir/.cmake/api/v1/query"
  touch "$dir/.cmake/api/v1/query/codemodel-v2"
  cmake "$@" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
}
expect_library_alone() {
  local dir=$1 tests=$2 others count
  others=$(python3 tests/consumer/list_targets.py "$dir" --project zoraudio | grep -v '_LIBRARY ' || true)
  if [ -n "$others" ]; then
    echo "test-consumer: $dir builds more than the library:" >&2
    echo "$others" >&2
    exit 1
  fi
  count=$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')
  if [ "$count" != "$tests" ]; then
    echo "test-consumer: $dir has $count tests, expected $tests" >&2
    exit 1
  fi
}

echo "test-consumer: the library alone (-DBUILD_TESTING=OFF -DZORAUDIO_BUILD_EXAMPLES=OFF)"
configure_listed "$out/library" -S . -DBUILD_TESTING=OFF -DZORAUDIO_BUILD_EXAMPLES=OFF
expect_library_alone "$out/library" 0
cmake --build "$out/library" >/dev/null

for take_in in add_subdirectory FetchContent; do
  echo "test-consumer: taken in with $take_in by a project with tests of its own"
  configure_listed "$out/$take_in" -S tests/consumer/subproject -DZORAUDIO_SOURCE_DIR="$root" \
    -DZORAUDIO_TAKE_IN="$take_in"
  expect_library_alone "$out/$take_in" 1
done
cmake --build "$out/FetchContent" >/dev/null
ctest --test-dir "$out/FetchContent" --output-on-failure >/dev/null

echo "test-consumer: taken in, the library's tests come when the project asks for them"
configure_listed "$out/asking" -S tests/consumer/subproject -DZORAUDIO_SOURCE_DIR="$root" \
  -DZORAUDIO_BUILD_TESTS=ON
asked=$(python3 tests/consumer/list_targets.py "$out/asking" --project zoraudio)
if ! grep -qx 'EXECUTABLE event_queue_test' <<<"$asked"; then
  echo "test-consumer: -DZORAUDIO_BUILD_TESTS=ON did not bring the library's tests" >&2
  exit 1
fi

echo "test-consumer: passed"
