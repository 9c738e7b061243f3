#!/usr/bin/env bash
# systemd-analyze verify on the shipped unit, its ExecStart pointed at a stand-in program (the
# tool checks that the command exists). Exit 77 (skipped) where the tool is missing.
set -euo pipefail
src="$1"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed"; exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/libexec"
printf '#!/bin/sh\n' >"$dir/libexec/porthop"
chmod +x "$dir/libexec/porthop"
sed "s|/usr/local/libexec/porthop/porthop|$dir/libexec/porthop|" "$src/porthop.service" \
  >"$dir/porthop.service"
out="$(systemd-analyze verify "$dir/porthop.service" 2>&1)" || { echo "$out"; exit 1; }
# verify can exit 0 and still warn about the unit itself.
if grep -F "porthop.service" <<<"$out"; then exit 1; fi
echo "porthop.service verified"
