#!/usr/bin/env bash
# What our shared libraries export (they are built with hidden symbols; see cmake/Common.cmake).
#   scripts/exported_symbols.sh [build-dir]               defined dynamic symbols per library
#   scripts/exported_symbols.sh [build-dir] --list <name> those of lib<name>.so, demangled
#   scripts/exported_symbols.sh [build-dir] --check       fails when a library exports internals of
#                                                         ours: an implementation class (*Private,
#                                                         *Impl), a detail or anonymous namespace
# The build directory defaults to build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$(cd "$1" && pwd)"; shift; fi
lib="$build/out/lib"
[[ -d "$lib" ]] || { echo "exported_symbols: no $lib (build first)" >&2; exit 2; }
names() { nm -D --defined-only "$1" | c++filt | cut -d' ' -f3- | sort -u; }
case "${1:-}" in
  --list)
    names "$lib/lib${2:?a library name}.so"
    ;;
  --check)
    status=0
    for so in "$lib"/lib*.so; do
      # Names without their parameter lists; the standard library's and Boost's own are not ours.
      internal="$(names "$so" | sed -E 's/\(.*//' |
        grep -E '(^|::| )([A-Z][A-Za-z0-9_]*)?(Private|Impl)(::|$)|(^|::)detail::|anonymous namespace' |
        grep -v -E '^((typeinfo (name )?for |vtable for |VTT for |guard variable for )?(boost|std|__gnu_cxx)::|[^ ]+ (boost|std)::)' ||
        true)"
      if [[ -n "$internal" ]]; then
        echo "$(basename "$so") exports internals:" >&2
        sed 's/^/  /' <<<"$internal" >&2
        status=1
      fi
    done
    ((status == 0)) && echo "exported_symbols: no library exports internals"
    exit "$status"
    ;;
  *)
    printf '%-12s %8s %10s\n' library exported functions
    for so in "$lib"/lib*.so; do
      all="$(nm -D --defined-only "$so")"
      printf '%-12s %8d %10d\n' "$(basename "$so" .so | sed 's/^lib//')" "$(grep -c . <<<"$all")" \
        "$(grep -c ' [TW] ' <<<"$all")"
    done
    ;;
esac
