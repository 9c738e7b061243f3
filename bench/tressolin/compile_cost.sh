#!/usr/bin/env bash
# Build cost of the printer method catalogue's generated code: the generator's run, then each
# generated unit (and src/printer.cpp, which includes the generated interface) compiled once, one at
# a time, with the build's own compile command. Prints wall seconds, peak memory and object text.
# Usage: bench/tressolin/compile_cost.sh [build-dir]   (a configured build tree; default build/)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
commands="$build/compile_commands.json"
[[ -f "$commands" ]] || { echo "no $commands: configure the build tree first" >&2; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

timed() {  # label, command...: one line "label  seconds  peak-MB"
  local label="$1"; shift
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >/dev/null
  read -r seconds kb < "$scratch/time"
  printf '%-40s %6.2f s %6d MB' "$label" "$seconds" $((kb / 1024))
}

timed "generate.py (4 files)" /usr/bin/python3.11 "$here/tressolin/catalogue/generate.py" \
  --table "$here/tressolin/catalogue/methods.json" --out-dir "$scratch/gen"
echo "  $(cat "$scratch"/gen/src/*.{h,cpp} | wc -l) lines"

for unit in _build/src/methods.cpp _build/src/printer_codegen.cpp tressolin/src/printer.cpp; do
  # The unit's compile command from the build tree, with its object sent to the scratch folder.
  line="$(/usr/bin/python3.11 - "$commands" "$unit" "$scratch/unit.o" <<'PY'
import json, shlex, sys
commands, unit, out = sys.argv[1:]
for entry in json.load(open(commands)):
    if entry["file"].endswith(unit):
        args = shlex.split(entry["command"])
        args[args.index("-o") + 1] = out
        print(entry["directory"] + "\t" + shlex.join(args))
        break
PY
)"
  [[ -n "$line" ]] || { echo "$unit: not in $commands" >&2; exit 1; }
  dir="${line%%$'\t'*}"
  (cd "$dir" && eval "timed \"$unit\" ${line#*$'\t'}")
  echo "  $(size -A "$scratch/unit.o" | awk '$1 ~ /^\.text/ { t += $2 } END { printf "%d kB text", t / 1024 }')"
done
