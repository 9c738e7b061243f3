#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows each subsystem at work on bundled data.
# Each step is one script in scripts/demo.d/, run in name order with the build's out/ folder as $OUT.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
export OUT="$build/out" SRC="$here"
for step in "$here"/scripts/demo.d/*.sh; do
  echo
  echo "=== $(basename "$step" .sh)"
  bash "$step"
done
