#!/usr/bin/env bash
# The motion planner: a 20 mm square with a retract, a travel, a restart and a dwell, planned on the
# xy machine fixture; prints each pack's legs (ticks, start rate in fsteps/tick, acceleration) and
# the total time.
set -euo pipefail
"$OUT/velomar_demo" "$SRC/acceleration/tests/fixtures/xy_4axis.json" 2>/dev/null
