#!/usr/bin/env bash
# The JavaScript printer module against the simulated printer: found by its IP address, connected,
# a few methods called, a file uploaded with its progress, one notification printed.
set -euo pipefail
echo "The JavaScript printer module with the simulated printer (tressolinjs.node):"
node "$SRC/tressolin/node/examples/printer_demo.js" "$OUT" "$SRC"
