#!/usr/bin/env bash
# Installs the Debian packages the library needs and builds it (library, tests, benchmarks)
# with warnings as errors, optimised, with line tables for debuggers and profilers.
set -euo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends \
    g++ cmake ninja-build pkg-config binutils \
    libdeflate-dev liblz4-dev libssl-dev libicu-dev \
    nlohmann-json3-dev libfmt-dev libgtest-dev libbenchmark-dev >/dev/null
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build
