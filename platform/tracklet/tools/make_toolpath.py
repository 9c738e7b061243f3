#!/usr/bin/env python3
"""Writes a JSON toolpath (platform/tracklet/README.md) of a sliced cube.

Each layer: a retract, a travel to the layer's start (with the layer change), a restart, the
perimeters (outer "Outline", inner "Inset"), and zig-zag infill whose direction alternates from
layer to layer, with a retract, travel and restart between the perimeters and the infill. The print
starts by heating and waiting for the nozzle temperature, turns the fan on after the first layer
and ends with a dwell and a final travel. Extrusion is on axis "a", relative; x, y, z are absolute.

--commands N prints as many cubes as it takes to reach about N commands (one after another on a
10 x 10 grid that wraps around: a benchmark load, not a printable job). Output is streamed, so large
files take little memory. Standard library only.

Usage: make_toolpath.py [--size MM] [--layers N] [--commands N] [--pretty] [-o FILE]
"""

import argparse
import json
import math
import sys

FILAMENT_AREA = math.pi * (1.75 / 2) ** 2


class Writer:
    def __init__(self, out, pretty):
        self.out = out
        self.pretty = pretty
        self.count = 0
        self.out.write("[\n")

    def emit(self, command):
        if self.count:
            self.out.write(",\n")
        if self.pretty:
            self.out.write("  " + json.dumps(command))
        else:
            self.out.write(json.dumps(command, separators=(",", ":")))
        self.count += 1

    def close(self):
        self.out.write("\n]\n")


def num(v):
    return round(v, 4)


class Cube:
    def __init__(self, w, size, layer_height, line_width, perimeters):
        self.w = w
        self.size = size
        self.layer_height = layer_height
        self.line_width = line_width
        self.perimeters = perimeters
        self.e_per_mm = line_width * layer_height / FILAMENT_AREA
        self.x = 0.0
        self.y = 0.0

    def retract(self):
        self.w.emit({"type": "move", "target": {"a": -0.8}, "relative": {"a": True}, "feedrate": 35.0,
                     "tags": ["Retract"]})

    def restart(self):
        self.w.emit({"type": "move", "target": {"a": 0.8}, "relative": {"a": True}, "feedrate": 30.0,
                     "tags": ["Restart"]})

    def travel(self, x, y, z=None):
        target = {"x": num(x), "y": num(y)}
        if z is not None:
            target["z"] = num(z)
        self.retract()
        self.w.emit({"type": "move", "target": target, "feedrate": 150.0, "tags": ["Travel Move"]})
        self.restart()
        self.x, self.y = x, y

    def extrude(self, x, y, feedrate, tag):
        length = math.hypot(x - self.x, y - self.y)
        self.w.emit({"type": "move", "target": {"x": num(x), "y": num(y), "a": num(length * self.e_per_mm)},
                     "relative": {"a": True}, "feedrate": feedrate, "tags": [tag]})
        self.x, self.y = x, y

    def layer(self, ox, oy, z, n):
        s = self.size
        lw = self.line_width
        # Perimeters, outermost first.
        for k in range(self.perimeters):
            inset = lw / 2 + k * lw
            x0, y0, x1, y1 = ox + inset, oy + inset, ox + s - inset, oy + s - inset
            if k == 0:
                self.travel(x0, y0, z)
            else:
                self.travel(x0, y0)
            tag = "Outline" if k == 0 else "Inset"
            for x, y in ((x1, y0), (x1, y1), (x0, y1), (x0, y0)):
                self.extrude(x, y, 40.0, tag)
        # Zig-zag infill inside the innermost perimeter, along x on even layers and y on odd ones.
        lo = self.perimeters * lw + lw / 2
        hi = s - lo
        lines = max(1, int((hi - lo) / lw) + 1)
        for i in range(lines):
            c = lo + i * (hi - lo) / max(1, lines - 1)
            a, b = (lo, hi) if i % 2 == 0 else (hi, lo)
            p0 = (ox + a, oy + c) if n % 2 == 0 else (ox + c, oy + a)
            p1 = (ox + b, oy + c) if n % 2 == 0 else (ox + c, oy + b)
            if i == 0:
                self.travel(*p0)
            else:
                self.extrude(p0[0], p0[1], 60.0, "Infill")
            self.extrude(p1[0], p1[1], 60.0, "Infill")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=float, default=10.0, help="cube edge, mm (default 10)")
    ap.add_argument("--layers", type=int, default=0, help="layers per cube (default: size / layer height)")
    ap.add_argument("--layer-height", type=float, default=0.2)
    ap.add_argument("--line-width", type=float, default=0.4)
    ap.add_argument("--perimeters", type=int, default=2)
    ap.add_argument("--commands", type=int, default=0, help="print cubes until about this many commands")
    ap.add_argument("--pretty", action="store_true", help="one indented command per line")
    ap.add_argument("-o", "--output", default="-", help="output file (default: standard output)")
    args = ap.parse_args()
    if args.size <= 4 * args.perimeters * args.line_width:
        ap.error("--size too small for the perimeters")

    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="ascii", buffering=1 << 20)
    w = Writer(out, args.pretty)
    layers = args.layers or max(1, round(args.size / args.layer_height))
    w.emit({"type": "comment", "text": "cube %g mm, %d layers of %g mm" % (args.size, layers, args.layer_height)})
    w.emit({"type": "set_temperature", "tool": 0, "celsius": 215})
    w.emit({"type": "wait_temperature", "tool": 0, "celsius": 215})
    cube = Cube(w, args.size, args.layer_height, args.line_width, args.perimeters)
    pitch = args.size * 1.5
    k = 0
    while True:
        ox = (k % 10) * pitch
        oy = (k // 10 % 10) * pitch
        for n in range(layers):
            cube.layer(ox, oy, (n + 1) * args.layer_height, n)
            if k == 0 and n == 0:
                w.emit({"type": "fan", "tool": 0, "on": True})
            if args.commands and w.count >= args.commands:
                break
        k += 1
        if not args.commands or w.count >= args.commands:
            break
    w.emit({"type": "dwell", "seconds": 2.0})
    cube.travel(0.0, 0.0, layers * args.layer_height + 5.0)
    w.close()
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
