#!/usr/bin/env bash
# Embedded Python host: start the interpreter, run our package's printer detector on the asyncio
# loop thread and print what it reports as JSON; then a Python error as its traceback text.
set -euo pipefail
echo "nestora_demo (libnestora + the pavlet package from \$OUT/lib/python3.11/site-packages)"
"$OUT/nestora_demo"
