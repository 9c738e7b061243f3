#!/usr/bin/env bash
# JSON-RPC endpoint: two endpoints on a socket pair call each other (request, reply, notification,
# a raw block after a request, an unknown method), printing every message that crosses the wire.
set -euo pipefail
echo "Two JSON-RPC endpoints over a socket pair (libtelmora):"
"$OUT/telmora_demo"
