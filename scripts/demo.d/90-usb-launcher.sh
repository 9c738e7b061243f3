#!/usr/bin/env bash
# USB launcher: porthop, copied beside a usb_daemon.sh that prints its arguments, runs its 10
# seconds with its udev monitor and starts the script once for the addition handed over by the
# service manager (PORTHOP_PENDING_EVENTS=1, as the shipped systemd unit sets it).
set -euo pipefail
work="$(mktemp -d /tmp/porthop-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$OUT/porthop" "$work/"
printf 'echo "usb_daemon.sh started with: $*"\n' >"$work/usb_daemon.sh"
echo "--- PORTHOP_PENDING_EVENTS=1 porthop 'printer one' ignored"
start=$SECONDS
status=0
PORTHOP_PENDING_EVENTS=1 "$work/porthop" "printer one" ignored 2>&1 || status=$?
echo "exit status $status after $((SECONDS - start)) s"
