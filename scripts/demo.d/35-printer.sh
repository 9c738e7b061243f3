#!/usr/bin/env bash
# Printer object and finder: the simulated printer found by the finder (our Python package's
# detector, then a lookup by its IP address), connected with an access token that the package
# computes, its API version, calls through the version-gated method objects (one refused), a
# notification delivered to a callback, and a reconnection with the stored auth info.
set -euo pipefail
echo "A printer found and connected through the printer finder (libtressolin, pavlet):"
"$OUT/tressolin_printer_demo"
