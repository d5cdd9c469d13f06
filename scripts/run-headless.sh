#!/usr/bin/env bash
# Installs what is needed, builds the optimised program alone and runs it in headless mode. The build
# shows its progress; the tests and benchmarks are built by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset release
cmake --build --preset release --target korvanet
# glibc keeps up to seven freed blocks of each small size for every thread; one keeps the resident
# size flat over many short sessions, at no cost the benchmarks can measure.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.tcache_count=1"
exec build/release/src/korvanet --headless "$@"
