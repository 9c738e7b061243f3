#!/usr/bin/env bash
# bench_tressolin_fork against several builds of libtressolin, in turns: each round runs every case
# once with each library (LD_LIBRARY_PATH=<its lib folder>), so that the load of a shared machine
# falls on all of them alike. Prints, for each case and library, the median of the rounds' median
# fork() times and the longest fork() of all rounds, the same of the children's lifetimes, the
# rounds that finished within the limit, the children killed as hung, and (into a regular file)
# the children's entries found.
# Usage: bench/tressolin/fork_side_by_side.sh ROUNDS CHILD name=LIBDIR [name=LIBDIR ...]
#   CHILD log (each child logs 5 entries and calls exit(0)), quiet (exit(0) alone) or exec
#   (/bin/true, as a spawn does); e.g.
#   bench/tressolin/fork_side_by_side.sh 3 exec parent=/work/base-4267e21/build/out/lib \
#     main=/work/base-9136d04/build/out/lib after=build/out/lib
# CASES overrides the cases, "TARGET LOGGERS REPLACERS FORKS" separated by commas; LIMIT the
# whole-case limit (60 s); BENCH the program (build/out/bench/bench_tressolin_fork of this tree).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rounds="$1"
child="$2"
shift 2
bench="${BENCH:-$here/build/out/bench/bench_tressolin_fork}"
limit="${LIMIT:-60}"
IFS=',' read -r -a cases <<<"${CASES:-null 1 0 30,null 3 0 30,null 8 0 30,file 3 0 30,null 0 8 20}"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((r = 1; r <= rounds; ++r)); do
  for c in "${cases[@]}"; do
    for pair in "$@"; do
      # shellcheck disable=SC2086  # the case is four words
      line="$(LD_LIBRARY_PATH="${pair#*=}" timeout $((${limit%.*} + 30)) "$bench" $c "$child" "$limit" \
        2>/dev/null)" || true
      echo "${pair%%=*}|$c|${line:-failed}" >>"$results"
    done
  done
done
echo "$(date -I), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $rounds rounds, child=$child, limit ${limit} s"
PYTHONPATH="$here/bench" python3 - "$results" "$@" <<'PY'
import statistics, sys
from side_by_side import column as f, read_runs, values
path, names = sys.argv[1], [pair.split("=", 1)[0] for pair in sys.argv[2:]]
order, runs = read_runs(path)
print(f"{'case (target loggers replacers forks)':38} {'library':8} {'fork med':>9} {'fork max':>9} "
      f"{'child med':>9} {'child max':>9} {'finished':>8} {'hung':>5}  entries")
for case in order:
    for name in names:
        rs = runs.get((case, name), [])
        medians, longest = values(rs, "fork_median"), values(rs, "fork_max")
        cmed, cmax = values(rs, "child_median"), values(rs, "child_max")
        done = sum(r.get("finished") == "yes" for r in rs)
        hung = sum(int(r.get("hung", 0)) for r in rs)
        forks = "+".join(r.get("forks", "?") for r in rs if r.get("finished") != "yes")
        entries = " ".join(r["child_entries"] for r in rs if "child_entries" in r)
        print(f"{case:38} {name:8} {f(medians, statistics.median)} {f(longest, max)} "
              f"{f(cmed, statistics.median)} {f(cmax, max)} {done:>4}/{len(rs):<3} {hung:>5}  "
              f"{entries}{'  unfinished: ' + forks + ' forks' if forks else ''}")
PY
