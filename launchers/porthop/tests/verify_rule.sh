#!/usr/bin/env bash
# udevadm verify on the shipped rule. Exit 77 (skipped) where udevadm (or its verify command,
# systemd 254 and later) is missing.
set -euo pipefail
src="$1"
if ! command -v udevadm >/dev/null; then
  echo "SKIPPED: udevadm is not installed"; exit 77
fi
if ! udevadm verify --help >/dev/null 2>&1; then
  echo "SKIPPED: this udevadm has no verify command"; exit 77
fi
udevadm verify "$src/90-porthop.rules"
