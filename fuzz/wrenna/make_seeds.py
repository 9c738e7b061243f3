#!/usr/bin/env python3
"""Writes the seeds of the mesh import fuzzer into seeds/wrenna_import_fuzzer/: a cube as binary STL, ASCII STL, binary
STL with a "solid" header and OBJ, and an open box; and the shapes that once broke the import: a
folder named like a mesh, a polygon above the corner bound, cut-off and malformed ASCII STL (text
after "endsolid", a number too long to read, numbers run together, a facet of four vertices, a
text cut right after a facet's "endloop", two solids of which the second cannot be read, from
memory and from a file, a zero byte or a Ctrl-Z after "endsolid", infinity run together with a
digit), a file of random bytes named .obj, OBJ texts naming a material library that cannot be
opened (the importer once read the OBJ's own text as that library), also named .ply, and OBJ
texts whose later object or group has a vertex index out of range or whose vertex number the
reader reads only in part. The first byte picks the hint (0 STL, 1 OBJ, 2 none) plus three
times the source (0 memory, 1 a file, 2 a folder)."""
import math
import random
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "wrenna_import_fuzzer")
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


def ply(faces, binary_body=False, corner=None):
    points = list(v)
    if corner is not None:
        points[0] = corner
    head = "ply\nformat %s 1.0\nelement vertex %d\nproperty float x\nproperty float y\n" \
        "property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n" % (
            "binary_little_endian" if binary_body else "ascii", len(points), len(faces))
    if binary_body:
        body = b"".join(struct.pack("<3f", *p) for p in points)
        body += b"".join(struct.pack("<B3i", 3, *t) for t in faces)
    else:
        body = ("".join("%g %g %g\n" % p for p in points)
                + "".join("3 %d %d %d\n" % t for t in faces)).encode()
    return head.encode() + body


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
    "cube-binary-file.stl": b"\3" + binary(f),
    "folder.stl": b"\6",
    "folder.obj": b"\7",
    "polygon-1001.obj": b"\4" + "".join("v %.6f %.6f 0\n" % (math.cos(2 * math.pi * i / 1001),
                                                             math.sin(2 * math.pi * i / 1001))
                                         for i in range(1001)).encode()
                        + b"f " + " ".join(str(i + 1) for i in range(1001)).encode() + b"\n",
    "ascii-cut.stl": b"\0" + ascii(f)[:400],
    "ascii-two-vertices.stl": b"\0" + ascii(f).replace(b"   vertex 1 0 0\n", b"", 1),
    "ascii-bad-number.stl": b"\0" + ascii(f).replace(b"vertex 1 0 0", b"vertex 1 0,5 0", 1),
    "ascii-long-number.stl": b"\0" + ascii(f).replace(b"vertex 1 0 0",
                                                       b"vertex 100000000000000000000 0 0", 1),
    "ascii-four-vertices.stl": b"\0" + ascii(f).replace(b"   vertex 1 0 0\n",
                                                         b"   vertex 1 0 0\n   vertex 1 1 1\n", 1),
    "ascii-run-together.stl": b"\0" + ascii(f).replace(b"vertex 1 0 0", b"vertex 1.5.3 0 0", 1),
    "ascii-cut-after-endloop.stl": b"\0" + ascii(f)[:ascii(f).rfind(b" endfacet")],
    "ascii-second-solid-fails.stl": b"\0" + ascii(f) + ascii(f).replace(b"vertex 1 0 0",
                                                                        b"vertex 1 one 0", 1),
    "ascii-second-solid-fails-file.stl": b"\3" + ascii(f) + ascii(f).replace(b"   vertex 1 0 0\n",
                                                                             b"", 1),
    "ascii-after-endsolid.stl": b"\0" + ascii(f) + b"fixed by hand\n" + ascii(f[:2]).split(b"\n", 1)[1],
    "ascii-zero-after-endsolid.stl": b"\0" + ascii(f) + b"\0written by hand\n",
    "ascii-ctrl-z-file.stl": b"\3" + ascii(f).replace(b"\n", b"\r\n") + b"\x1a",
    "ascii-inf-run-together.stl": b"\0" + ascii(f).replace(b"vertex 1 0 0", b"vertex inf5 0 0", 1),
    "random.obj": b"\4" + bytes(random.Random(27).randrange(256) for _ in range(2000)),
    "obj-later-object-out-of-range.obj": b"\1" + obj(f).replace(b"f ", b"o first\nf ", 1)
                                         + b"o second\nf 1 2 -9\n",
    "obj-later-group-out-of-range-file.obj": b"\4" + obj(f) + b"g second\nl 1 9\n",
    "obj-number-read-in-part.obj": b"\1" + obj(f).replace(b"v 1 0 0", b"v 1.5.3 0 0", 1),
    "cube-ascii.ply": b"\x09" + ply(f),
    "cube-binary.ply": b"\x09" + ply(f, binary_body=True),
    "cube-binary-file.ply": b"\x0a" + ply(f, binary_body=True),
    "cube-nan.ply": b"\x09" + ply(f, binary_body=True, corner=(float("nan"), 0, 0)),
    "cube-cut.ply": b"\x09" + ply(f, binary_body=True)[:300],
    "mtllib-own-text.obj": b"\1" + b"\0a\0\0000\nmtllib fac",
    "mtllib-own-text-file.obj": b"\4" + b"a 1\nmap_Kd t.png\n" + obj(f) + b"mtllib q.mtl\n",
    "mtllib-own-text-file.ply": b"\x0a" + obj(f) + b"mtllib $$$___magic___$$$.ply\na\n",
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(data)
