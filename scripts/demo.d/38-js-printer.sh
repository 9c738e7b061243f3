#!/usr/bin/env bash
# JavaScript printer module (tressolinjs.node) in Node.js: its exports, printer error texts from the
# catalogue (QuilthawError), a PrinterInfo filled from JavaScript, and the library's log written
# into the demo's own output (setLog('/dev/stdout')).
set -euo pipefail
echo "The JavaScript printer module in Node.js (tressolinjs.node):"
node "$SRC/tressolin/node/examples/demo.js" "$OUT"
