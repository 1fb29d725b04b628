#!/usr/bin/env bash
# Runs every test: the normal build (its tests include installing the library and building
# programs against it), then an AddressSanitizer + UndefinedBehaviorSanitizer build. Both
# build with warnings as errors. In the sanitizer build the library is optimised lightly (-O1:
# it compiles as fast as unoptimised and its tests over the real plugins run twice as fast) and
# the test programs not at all. Both compile each target as one unity batch (the default), so a
# name clash between any two sources of a target fails the run.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON -DORVEX_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
