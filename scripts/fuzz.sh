#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan+UBSan, every library instrumented for coverage)
# and runs each for a while from a fresh corpus, seeded from its own seeds/, then prints its
# executions and edges. Usage: scripts/fuzz.sh [seconds-per-target] [target-name-filter...]
# (a target runs when its name contains any of the filters; no filter: every target)
# FUZZ_JOBS=N runs N targets at a time (default 1); FUZZ_ARGS adds libFuzzer options to every run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
filters=("${@:2}")
bash "$here/scripts/setup.sh"
for p in clang-14 libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      -o DPkg::Lock::Timeout=600 clang-14 libclang-rt-14-dev
    break
  fi
done
build="$here/build-fuzz"
# ccache makes a rebuild after a fix compile only what changed.
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTM_FUZZ=ON -DTM_SANITIZE=address -DTM_TESTS=OFF -DTM_BENCH=OFF \
  "${launcher[@]+"${launcher[@]}"}" >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}"

# The suppressions of the sanitizer builds: allocations of uninstrumented libraries only (Assimp's
# text STL reader leaks what it made of a text it gives up on).
export LSAN_OPTIONS="suppressions=$here/cmake/lsan_suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Runs one target; its summary line goes to <build>/<name>.summary.
run_target() {
  local target="$1" name lib corpus runs edges
  name="$(basename "$target")"
  corpus="$build/corpus/$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  # Each target's own seeds: fuzz/<folder>/seeds/<target>/ where its folder keeps one per target
  # (a target may be named after a tool rather than its folder), else fuzz/<library>/seeds/ (the
  # library is the target name's first word).
  local seeds=() dir
  lib="${name%%_*}"
  for dir in "$here"/fuzz/*/seeds/"$name"; do
    [[ -d "$dir" ]] && seeds+=("$dir")
  done
  if ((${#seeds[@]} == 0)) && [[ -d "$here/fuzz/$lib/seeds" ]]; then
    seeds+=("$here/fuzz/$lib/seeds")
  fi
  # shellcheck disable=SC2086 # FUZZ_ARGS is a list of options
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 ${FUZZ_ARGS:-} \
      -artifact_prefix="$build/$name-" "$corpus" "${seeds[@]}" 2>"$build/$name.log"; then
    echo "FAILED: $name (see $build/$name.log)" >"$build/$name.summary"
    return 1
  fi
  # Executions from libFuzzer's closing line, edges ("cov") from its last status line.
  runs="$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$build/$name.log" | tail -1)"
  edges="$(grep -o 'cov: [0-9]*' "$build/$name.log" | tail -1 | cut -d' ' -f2)"
  echo "$name: ${runs:-?} executions, ${edges:-?} edges in ${seconds}s" >"$build/$name.summary"
}

status=0
names=()
for target in "$build"/out/fuzz/*; do
  name="$(basename "$target")"
  if ((${#filters[@]})); then
    wanted=0
    for f in "${filters[@]}"; do [[ "$name" == *"$f"* ]] && wanted=1; done
    ((wanted)) || continue
  fi
  while (( $(jobs -rp | wc -l) >= ${FUZZ_JOBS:-1} )); do wait -n || true; done
  echo "=== $name (${seconds}s)"
  rm -f "$build/$name.summary"
  run_target "$target" &
  names+=("$name")
done
wait || true
for name in "${names[@]}"; do
  if grep -q '^FAILED' "$build/$name.summary" 2>/dev/null || [[ ! -f "$build/$name.summary" ]]; then
    status=1
    tail -30 "$build/$name.log"
  fi
  cat "$build/$name.summary" 2>/dev/null || echo "FAILED: $name (no summary)"
done
exit $status
