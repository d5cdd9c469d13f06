#!/usr/bin/env bash
# Installs what is needed, builds the optimised program and runs it in headless mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --workflow --preset release >/dev/null
exec build/release/src/korvanet --headless "$@"
