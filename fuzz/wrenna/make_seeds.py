#!/usr/bin/env python3
"""Writes the seeds of the mesh import fuzzer into seeds/: a cube as binary STL, ASCII STL, binary
STL with a "solid" header and OBJ, and an open box. The first byte picks the hint (0 STL, 1 OBJ)."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)
v = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
f = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
     (2, 3, 7), (2, 7, 6), (0, 4, 7), (0, 7, 3), (1, 2, 6), (1, 6, 5)]


def binary(faces, header=b"seed"):
    out = header.ljust(80, b"\0") + struct.pack("<I", len(faces))
    for t in faces:
        out += struct.pack("<3f", 0, 0, 0)
        for c in t:
            out += struct.pack("<3f", *v[c])
        out += b"\0\0"
    return out


def ascii(faces):
    s = "solid seed\n"
    for t in faces:
        s += " facet normal 0 0 0\n  outer loop\n"
        for c in t:
            s += "   vertex %g %g %g\n" % v[c]
        s += "  endloop\n endfacet\n"
    return (s + "endsolid seed\n").encode()


def obj(faces):
    s = "".join("v %g %g %g\n" % p for p in v)
    s += "".join("f %d %d %d\n" % (a + 1, b + 1, c + 1) for a, b, c in faces)
    return s.encode()


seeds = {
    "cube-binary.stl": b"\0" + binary(f),
    "cube-ascii.stl": b"\0" + ascii(f),
    "cube-solid-header.stl": b"\0" + binary(f, b"solid binary"),
    "cube.obj": b"\1" + obj(f),
    "open-box.stl": b"\0" + binary(f[:2] + f[4:]),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(data)
