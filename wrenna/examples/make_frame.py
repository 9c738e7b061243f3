#!/usr/bin/env python3
"""Writes a small ASCII STL for the demo: a square frame (outline 30 x 30, hole 10 x 10, 10 high),
every facet wound outward. Usage: make_frame.py OUT.stl"""
import sys

outer, inner, h = (0.0, 30.0), (10.0, 20.0), 10.0


def ring(lo, hi):
    return [(lo, lo), (hi, lo), (hi, hi), (lo, hi)]


facets = []
o, i = ring(*outer), ring(*inner)
for k in range(4):
    a, b = o[k], o[(k + 1) % 4]
    c, d = i[k], i[(k + 1) % 4]
    # bottom (facing down) and top (facing up) between the two rings
    facets += [((a, 0), (d, 0), (b, 0)), ((a, 0), (c, 0), (d, 0))]
    facets += [((a, h), (b, h), (d, h)), ((a, h), (d, h), (c, h))]
    # the outer wall faces out, the inner wall faces into the hole
    facets += [((a, 0), (b, 0), (b, h)), ((a, 0), (b, h), (a, h))]
    facets += [((c, 0), (d, h), (d, 0)), ((c, 0), (c, h), (d, h))]

with open(sys.argv[1], "w") as f:
    f.write("solid frame\n")
    for tri in facets:
        f.write("  facet normal 0 0 0\n    outer loop\n")
        for (x, y), z in tri:
            f.write(f"      vertex {x} {y} {z}\n")
        f.write("    endloop\n  endfacet\n")
    f.write("endsolid frame\n")
