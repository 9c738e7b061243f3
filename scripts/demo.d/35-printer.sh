#!/usr/bin/env bash
# Printer object: a printer created and connected with token authentication against the simulated
# printer, its API version, calls through the version-gated method objects (one refused), and a
# notification delivered to a callback.
set -euo pipefail
echo "A printer over the simulated control service (libtressolin):"
"$OUT/tressolin_printer_demo"
