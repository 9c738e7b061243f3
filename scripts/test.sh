#!/usr/bin/env bash
# Builds everything and runs every test: installs what is missing, configures, builds with all
# cores, then runs CTest (C++ tests, Python tests of the platform layers and the simulator, and the
# Node.js tests of the addons). Usage: scripts/test.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
bash "$here/scripts/setup.sh"
bash "$here/scripts/format.sh" --check
jobs="$(nproc)"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTM_WERROR=ON ${TM_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
