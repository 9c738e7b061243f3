#!/usr/bin/env bash
# Printer link: starts the simulated printer, connects over TCP, makes calls (one answered with an
# error), sends a raw block with "put_raw", receives a notification, and shows the end future after
# the printer closes the connection.
set -euo pipefail
echo "A printer connection against the simulated printer (libtressolin):"
"$OUT/tressolin_link_demo"
