#!/usr/bin/env bash
# Installs what is needed, builds the optimised program alone and runs it in headless mode. The build
# shows its progress; the tests and benchmarks are built by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset release
cmake --build --preset release --target korvanet
exec build/release/src/korvanet --headless "$@"
