#!/usr/bin/env bash
# The system calls the logging thread makes for its entries, against several builds of
# libtressolin: bench_tressolin_log's one benchmark FILTER under `strace -ff`, the calls of its main
# thread (the one that logs) counted by name, for each entry it made (the benchmark says how many it
# made in all its runs, on standard error). Counts,
# not times: the same on a busy machine as on an idle one (strace makes every call slow alike).
# Usage: bench/tressolin/log_syscalls.sh FILTER name=LIBDIR [name=LIBDIR ...]
#   e.g. bench/tressolin/log_syscalls.sh 'FifoRead/paced:1/sigpipe_ignored:1' \
#          parent=../base-4267e21/build/out/lib after=build/out/lib
# The benchmark program is build/out/bench/bench_tressolin_log of this tree (BENCH overrides).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
filter="$1"
shift
bench="${BENCH:-$here/build/out/bench/bench_tressolin_log}"
command -v strace >/dev/null || { echo "log_syscalls: strace is not installed" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for pair in "$@"; do
  name="${pair%%=*}"
  LD_LIBRARY_PATH="${pair#*=}" strace -ff -o "$work/$name" "$bench" --benchmark_min_time=0.05 \
    --benchmark_filter="$filter" >/dev/null 2>"$work/$name.err"
  # The first thread's file is the process's main thread, which logs.
  main="$(ls "$work/$name".[0-9]* | sort -t. -k2 -n | head -1)"
  entries="$(sed -n 's/^bench_tressolin_log: \([0-9]*\) entries made$/\1/p' "$work/$name.err")"
  echo "$name: $entries entries; the logging thread's calls, per entry:"
  grep -oE '^[a-z_0-9]+' "$main" | sort | uniq -c | sort -rn |
    awk -v n="$entries" '$1 >= n / 10 { printf "  %-16s %6d  %.2f\n", $2, $1, $1 / n }'
done
