#!/usr/bin/env bash
# Start-up of a binary STL read: wrenna_read on a 1,000-triangle sphere (make_meshes.py), ROUNDS
# rounds (default 4) of RUNS runs (default 40) as it is (the importer is not loaded) and with
# Assimp loaded at start (LD_PRELOAD, as when libwrenna linked it), taking turns; the mean wall
# time of a run in each round.
# Usage: [ROUNDS=n] [RUNS=n] bench/wrenna/run_startup.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
rounds="${ROUNDS:-4}" runs="${RUNS:-40}"
assimp="$(ldconfig -p | awk '/libassimp\.so\.5 /{print $NF; exit}')"
[[ -n "$assimp" ]] || { echo "run_startup: no libassimp.so.5" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$here/bench/wrenna/make_meshes.py" sphere 1000 "$work/s.stl"
read_stl=("$build/out/bench/wrenna_read" "$work/s.stl")
mean_us() {  # the mean wall time of RUNS runs of the command, in microseconds
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; ++i)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}
printf '%-6s %-16s %-22s\n' round lazy_us assimp_at_start_us
for ((r = 1; r <= rounds; ++r)); do
  lazy=$(mean_us env "${read_stl[@]}")
  eager=$(mean_us env LD_PRELOAD="$assimp" "${read_stl[@]}")
  printf '%-6s %-16s %-22s\n' "$r" "$lazy" "$eager"
done
