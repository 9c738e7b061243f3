#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan+UBSan) and runs each for a while, seeded from its
# folder's seeds/. Usage: scripts/fuzz.sh [seconds-per-target] [target-name-filter]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
filter="${2:-}"
bash "$here/scripts/setup.sh"
for p in clang-14 libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      -o DPkg::Lock::Timeout=600 clang-14 libclang-rt-14-dev
    break
  fi
done
build="$here/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTM_FUZZ=ON -DTM_SANITIZE=address -DTM_TESTS=OFF -DTM_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
status=0
for target in "$build"/out/fuzz/*; do
  name="$(basename "$target")"
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  for d in "$here"/fuzz/*/seeds/"$name" "$here"/fuzz/*/seeds; do
    [[ -d "$d" ]] && seeds+=("$d")
  done
  echo "=== $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/$name-" "$corpus" "${seeds[@]}" 2>"$build/$name.log"; then
    echo "FAILED: $name (see $build/$name.log)"; tail -30 "$build/$name.log"; status=1
  else
    tail -1 "$build/$name.log"
  fi
done
exit $status
