#!/usr/bin/env bash
# Print time estimate: generates a small sliced cube toolpath, runs velomarate on it with a fixture
# machine configuration (duration, real-world duration, the check of the planner's output in fast
# and benchmark modes, the first lines of the visualisation log), and shows a bad toolpath's error.
set -euo pipefail
work="$(mktemp -d /tmp/print-time-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
config="$SRC/acceleration/tests/fixtures/xy_4axis.json"
toolpath="$work/cube.json"

/usr/bin/python3.11 "$SRC/platform/tracklet/tools/make_toolpath.py" --size 10 --pretty -o "$toolpath"
echo "--- toolpath: $(grep -c '"type"' "$toolpath") commands of a 10 mm cube; the first five:"
sed -n 2,6p "$toolpath"
echo "--- velomarate --time (seconds)"
"$OUT/velomarate" -c "$config" --time "$toolpath"
echo "--- velomarate --time --real-world-time"
"$OUT/velomarate" -c "$config" --time --real-world-time "$toolpath"
echo "--- velomarate --fast-test (silent when every check passes)"
"$OUT/velomarate" -c "$config" --fast-test "$toolpath"
echo "exit status $?"
echo "--- velomarate --benchmark (the checker's own time count and any errors)"
"$OUT/velomarate" -c "$config" --benchmark "$toolpath"
echo "--- visualisation log with parser indexes (axis: rate accel ticks pause index [suspend]), first 6 lines"
("$OUT/velomarate" -c "$config" --sequence-index "$toolpath" || true) | head -6
echo "--- a toolpath with a bad axis name"
printf '[{"type": "dwell", "seconds": 1},\n {"type": "move", "target": {"w": 3}, "feedrate": 10}]\n' > "$work/bad.json"
status=0
"$OUT/velomarate" -c "$config" --time "$work/bad.json" || status=$?
echo "exit status $status"
