#!/usr/bin/env bash
# Configuring a tree whose npm packages are not installed yet must stop at configure time and name
# the set-up command. The tree is the source's entries linked into a fresh folder, node_modules
# left out.
set -euo pipefail
src="$(cd "${1:?the source folder}" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
for entry in "$src"/* "$src"/.clang-format; do
  [[ -e "$entry" ]] || continue
  name="$(basename "$entry")"
  [[ "$name" == node_modules ]] && continue
  ln -s "$entry" "$tmp/src/$name"
done
if cmake -S "$tmp/src" -B "$tmp/build" -DTM_TESTS=OFF -DTM_BENCH=OFF >"$tmp/out" 2>&1; then
  echo "configure succeeded without node_modules" >&2
  exit 1
fi
if ! grep -q "bash scripts/setup.sh" "$tmp/out"; then
  echo "configure failed without naming the set-up command:" >&2
  cat "$tmp/out" >&2
  exit 1
fi
echo "ok: configure stopped and named the set-up command"
