#!/usr/bin/env bash
# JavaScript printer module (tressolinjs.node) in Node.js: its exports, printer error texts from the
# catalogue (QuilthawError), and a PrinterInfo filled from JavaScript.
set -euo pipefail
echo "The JavaScript printer module in Node.js (tressolinjs.node):"
node "$SRC/tressolin/node/examples/demo.js" "$OUT"
