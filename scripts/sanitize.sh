#!/usr/bin/env bash
# Builds the AddressSanitizer+UBSan tree (build-asan) and the ThreadSanitizer tree (build-tsan) and
# runs the whole suite in each, the TSan one three times. Exits non-zero on any failure or report.
# Usage: scripts/sanitize.sh [jobs]   (default 3: the machine is shared)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${1:-3}"
bash "$here/scripts/setup.sh"
status=0
failed=()
# The embedded interpreter's own allocations are not ours (see cmake/lsan_suppressions.txt).
export LSAN_OPTIONS="suppressions=$here/cmake/lsan_suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Boost.Thread's own reference counts are not seen by TSan (see cmake/tsan_suppressions.txt).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/cmake/tsan_suppressions.txt"
# ccache makes a rerun after a fix rebuild only what changed.
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
for kind in address thread; do
  build="$here/build-${kind/address/asan}"
  build="${build/thread/tsan}"
  cmake -S "$here" -B "$build" -DTM_SANITIZE="$kind" -DTM_WERROR=ON -DTM_BENCH=OFF "${launcher[@]+"${launcher[@]}"}" >/dev/null
  cmake --build "$build" -j "$jobs"
  runs=1
  [[ "$kind" == thread ]] && runs=3
  for ((i = 1; i <= runs; ++i)); do
    echo "=== $kind, run $i of $runs"
    if ! ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600; then
      status=1
      failed+=("$kind run $i")
    fi
  done
done
if ((status != 0)); then
  echo "sanitize: failures in: ${failed[*]}" >&2
else
  echo "sanitize: both trees clean"
fi
exit $status
