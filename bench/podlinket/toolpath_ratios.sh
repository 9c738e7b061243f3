#!/usr/bin/env bash
# How far real toolpaths deflate, the measurements behind the print-file reader's toolpath bound:
# slices the most repetitive models our slicer library can be given (boxes, a thin column, a
# cylinder; 0.1, 0.05 and 0.01 mm layers; with and without infill) and deflates each toolpath as
# the print-file writer does, at its default level (6) and at level 9. A case-name substring as
# the second argument runs only the matching cases.
# Usage: bench/podlinket/toolpath_ratios.sh [build-dir] [case]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:-$here/build}/out"
exec "$out/bench/podlinket_toolpath_ratios" "${2:-}"
