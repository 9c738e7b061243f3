#!/usr/bin/env python3
"""Writes an ASCII STL for the orientation demo: an L bracket (arms 60 long and 20 thick, 15 deep)
turned 35 degrees about x and 20 degrees about y, so that no face of it lies flat.
Usage: make_tilted_l.py OUT.stl"""
import math
import sys

size, arm, depth = 60.0, 20.0, 15.0
# Counter-clockwise, starting at the inner corner (every cap triangle is a fan from it).
poly = [(arm, arm), (arm, size), (0, size), (0, 0), (size, 0), (size, arm)]
n = len(poly)
verts = [(x, y, z) for z in (0.0, depth) for (x, y) in poly]
faces = []
for i in range(1, n - 1):
    faces += [(0, i + 1, i), (n, n + i, n + i + 1)]
for i in range(n):
    j = (i + 1) % n
    faces += [(i, j, n + j), (i, n + j, n + i)]


def turn(p, ax, ay):
    x, y, z = p
    # about y, then about x
    x, z = x * math.cos(ay) + z * math.sin(ay), -x * math.sin(ay) + z * math.cos(ay)
    y, z = y * math.cos(ax) - z * math.sin(ax), y * math.sin(ax) + z * math.cos(ax)
    return (x, y, z)


verts = [turn(v, math.radians(35), math.radians(20)) for v in verts]
with open(sys.argv[1], "w") as f:
    f.write("solid tilted_l\n")
    for tri in faces:
        f.write("  facet normal 0 0 0\n    outer loop\n")
        for k in tri:
            f.write("      vertex %.6f %.6f %.6f\n" % verts[k])
        f.write("    endloop\n  endfacet\n")
    f.write("endsolid tilted_l\n")
