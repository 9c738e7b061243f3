#!/usr/bin/env bash
# spawn_beside_workers.js against several builds of the printer addon, in turns: each round runs
# every case once with each build, so that the load of a shared machine falls on all alike. Prints,
# for each case and build, the median of the rounds' medians and the longest of all rounds, for
# spawnSync and spawn, and the rounds that finished within the limit.
# Usage: bench/tressolin_node/spawn_side_by_side.sh ROUNDS name=OUT_DIR [name=OUT_DIR ...]
#   e.g. bench/tressolin_node/spawn_side_by_side.sh 3 main=/work/base-9136d04/build/out \
#          after=build/out
# CASES overrides the cases, "WORKERS TARGET COUNT" separated by commas; LIMIT the limit (120 s).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rounds="$1"
shift
limit="${LIMIT:-120}"
IFS=',' read -r -a cases <<<"${CASES:-8 null 30,4 null 30,8 file 30}"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((r = 1; r <= rounds; ++r)); do
  for c in "${cases[@]}"; do
    for pair in "$@"; do
      read -r workers target count <<<"$c"
      line="$(timeout $((limit + 30)) node "$here/spawn_beside_workers.js" "${pair#*=}" "$workers" \
        "$target" "$count" "$limit" 2>/dev/null)" || true
      echo "${pair%%=*}|$c|${line:-failed}" >>"$results"
    done
  done
done
echo "$(date -I), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds, limit ${limit} s"
PYTHONPATH="$here/.." python3 - "$results" "$@" <<'PY'
import statistics, sys
from side_by_side import column as f, read_runs, values as vals
path, names = sys.argv[1], [pair.split("=", 1)[0] for pair in sys.argv[2:]]
order, runs = read_runs(path)
print(f"{'case (workers target count)':28} {'build':8} {'sync med':>9} {'sync max':>9} "
      f"{'spawn med':>9} {'spawn max':>9} {'finished':>8}")
for case in order:
    for name in names:
        rs = runs.get((case, name), [])
        done = sum(r.get("finished") == "yes" for r in rs)
        print(f"{case:28} {name:8} {f(vals(rs, 'spawnSync_median'), statistics.median)} "
              f"{f(vals(rs, 'spawnSync_max'), max)} {f(vals(rs, 'spawn_median'), statistics.median)} "
              f"{f(vals(rs, 'spawn_max'), max)} {done:>4}/{len(rs)}")
PY
