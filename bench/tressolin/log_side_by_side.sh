#!/usr/bin/env bash
# bench_tressolin_log against several builds of libtressolin, in turns: each round runs the
# benchmark once with each library (LD_LIBRARY_PATH=<its lib folder>), so that the load of a shared
# machine falls on all of them alike. Prints, for each benchmark and library, the median wall and
# CPU time per entry over the rounds, the range of the wall time, and the share delivered.
# Usage: bench/tressolin/log_side_by_side.sh ROUNDS FILTER name=LIBDIR [name=LIBDIR ...]
#   e.g. bench/tressolin/log_side_by_side.sh 6 'Null|Terminal|Fifo|Regular' \
#          parent=../base-4267e21/build/out/lib after=build/out/lib
# The benchmark program is build/out/bench/bench_tressolin_log of this tree (BENCH overrides).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rounds="$1"
filter="$2"
shift 2
bench="${BENCH:-$here/build/out/bench/bench_tressolin_log}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
for ((r = 1; r <= rounds; ++r)); do
  for pair in "$@"; do
    name="${pair%%=*}"
    LD_LIBRARY_PATH="${pair#*=}" timeout 600 "$bench" --benchmark_min_time=0.5 \
      --benchmark_filter="$filter" --benchmark_format=json >"$results/$name.$r.json" 2>/dev/null ||
      echo "$name, round $r: the benchmark failed (status $?)" >&2
  done
done
echo "$(date -I), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds"
python3 - "$results" "$@" <<'PY'
import collections, glob, json, os, statistics, sys
folder, names = sys.argv[1], [pair.split("=", 1)[0] for pair in sys.argv[2:]]
runs = collections.defaultdict(list)
order = []
for name in names:
    for path in sorted(glob.glob(os.path.join(folder, f"{name}.*.json"))):
        try:
            report = json.load(open(path))
        except ValueError:
            continue
        for b in report.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            key = b["name"]
            if key not in order:
                order.append(key)
            runs[(key, name)].append((b["real_time"], b["cpu_time"], b.get("delivered")))
print(f"{'benchmark':44} {'library':8} {'wall us':>8} {'cpu us':>8}  wall range     delivered")
for key in order:
    for name in names:
        values = runs.get((key, name))
        if not values:
            print(f"{key:44} {name:8} {'-':>8}")
            continue
        walls = [v[0] for v in values]
        delivered = [v[2] for v in values if v[2] is not None]
        share = f"{min(delivered):.2f}-{max(delivered):.2f}" if delivered else ""
        print(f"{key:44} {name:8} {statistics.median(walls):8.2f} "
              f"{statistics.median(v[1] for v in values):8.2f}  {min(walls):.2f}-{max(walls):.2f}"
              f"{'':4} {share}")
PY
