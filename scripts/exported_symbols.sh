#!/usr/bin/env bash
# What our shared libraries export (they are built with hidden symbols; see cmake/Common.cmake).
#   scripts/exported_symbols.sh [build-dir]               defined dynamic symbols per library
#   scripts/exported_symbols.sh [build-dir] --list <name> those of lib<name>.so, demangled
# The build directory defaults to build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && "$1" != --list ]]; then build="$(cd "$1" && pwd)"; shift; fi
lib="$build/out/lib"
[[ -d "$lib" ]] || { echo "exported_symbols: no $lib (build first)" >&2; exit 2; }
if [[ "${1:-}" == --list ]]; then
  nm -D --defined-only "$lib/lib${2:?a library name}.so" | c++filt | sort -k3
  exit 0
fi
printf '%-12s %8s %10s\n' library exported functions
for so in "$lib"/lib*.so; do
  name="$(basename "$so" .so)"
  all="$(nm -D --defined-only "$so")"
  printf '%-12s %8d %10d\n' "${name#lib}" "$(grep -c . <<<"$all")" "$(grep -c ' [TW] ' <<<"$all")"
done
