#!/usr/bin/env python3
"""Writes binary STL test meshes of about N triangles: a subdivided icosphere (20 n^2
triangles), a torus (2 nu nv triangles) or ten icospheres in a row (ten shells). Corners shared
by faces are computed once, so the files are watertight to the bit. The noisy shapes are the
sphere and the torus with the floating-point noise that exporters leave around zero: every
coordinate within 1e-9 of zero becomes a random value of up to 3e-16 (one per point, so still
watertight). Two open shapes, as scans and exports often are: sphere-holes, the icosphere with
every 100th facet left out (a hole of three boundary edges each), and uvsphere, a sphere of 2000
segments and as many rings as the size asks for, its top pole left open (one hole of 2000
boundary edges). soup: a triangle soup, the facets sharing no corner (every facet a shell of
its own), small triangles on a square grid. With "ascii" after the file name the facets are
written as ASCII STL instead, one solid, each number in "%e" form (about 230 bytes a facet, as
exporters write them), the facet normal computed from the corners.

Usage: make_meshes.py sphere|torus|spheres|sphere-noisy|torus-noisy|sphere-holes|uvsphere|soup
                      TRIANGLES OUT.stl [ascii]"""
import math
import random
import struct
import sys

noise = None  # a random.Random when the shape is noisy


def noisy(p):
    if noise is None:
        return p
    return tuple(noise.uniform(-3e-16, 3e-16) if abs(c) < 1e-9 else c for c in p)


def icosphere(target):
    n = max(1, round(math.sqrt(target / 20)))
    t = (1 + 5 ** 0.5) / 2
    base = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t),
            (0, -1, -t), (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
             (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
             (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    cache = {}

    def point(weights):
        # weights: {base vertex: integer weight}, summing to n. Summed in the order of the base
        # vertices, so every face sharing the point gets the same floats.
        key = tuple(sorted((v, w) for v, w in weights.items() if w))
        p = cache.get(key)
        if p is None:
            x = y = z = 0.0
            for v, w in key:
                x += base[v][0] * w
                y += base[v][1] * w
                z += base[v][2] * w
            r = 25.0 / math.sqrt(x * x + y * y + z * z)
            p = cache[key] = noisy((x * r, y * r, z * r + 25.0))
        return p

    for a, b, c in faces:
        rows = [[point({a: n - i, b: i - j, c: j}) for j in range(i + 1)] for i in range(n + 1)]
        for i in range(n):
            for j in range(i + 1):
                yield rows[i][j], rows[i + 1][j], rows[i + 1][j + 1]
                if j < i:
                    yield rows[i][j], rows[i + 1][j + 1], rows[i][j + 1]
        if len(cache) > 4 * n * n:
            # Only points on the big faces' edges are shared with later faces.
            cache = {k: v for k, v in cache.items() if len(k) < 3}


def torus(target):
    nv = max(3, int(math.sqrt(target / 4)))
    nu = max(3, target // 2 // nv)
    big, small = 40.0, 15.0
    pts = [[noisy(((big + small * math.cos(2 * math.pi * (j + 0.5) / nv)) * math.cos(2 * math.pi * i / nu),
                   (big + small * math.cos(2 * math.pi * (j + 0.5) / nv)) * math.sin(2 * math.pi * i / nu),
                   small + small * math.sin(2 * math.pi * (j + 0.5) / nv))) for j in range(nv)]
           for i in range(nu)]
    for i in range(nu):
        for j in range(nv):
            p, q = pts[i][j], pts[(i + 1) % nu][j]
            r, s = pts[(i + 1) % nu][(j + 1) % nv], pts[i][(j + 1) % nv]
            yield p, q, r
            yield p, r, s


def spheres(target):
    for k in range(10):
        for tri in icosphere(target // 10):
            yield tuple((x + 60.0 * k, y, z) for x, y, z in tri)


def sphere_holes(target):
    for i, tri in enumerate(icosphere(target)):
        if i % 100 != 99:
            yield tri


def uvsphere(target):
    segments = 2000
    rings = max(3, round((target + segments) / (2 * segments)) + 1)  # bands between the poles
    r = 25.0

    def ring(k):  # the points of ring k, 1 <= k < rings, from the top
        t = math.pi * k / rings
        z, s = r * math.cos(t) + r, r * math.sin(t)
        return [(s * math.cos(2 * math.pi * j / segments), s * math.sin(2 * math.pi * j / segments),
                 z) for j in range(segments)]

    # The top pole stays open: ring 1 is the edge of the hole.
    upper = ring(1)
    for k in range(2, rings):
        lower = ring(k)
        for j in range(segments):
            jj = (j + 1) % segments
            yield upper[j], lower[j], lower[jj]
            yield upper[j], lower[jj], upper[jj]
        upper = lower
    bottom = (0.0, 0.0, 0.0)
    for j in range(segments):
        yield upper[j], bottom, upper[(j + 1) % segments]


def soup(target):
    side = max(1, math.ceil(math.sqrt(target)))
    for i in range(target):
        x, y = float(i % side), float(i // side)
        yield (x, y, 0.0), (x + 0.5, y, 0.0), (x, y + 0.5, 0.25)


def write_ascii(out, shape, facets):
    with open(out, "w") as f:
        f.write("solid " + shape + "\n")
        chunk = []
        for a, b, c in facets:
            u = [b[k] - a[k] for k in range(3)]
            v = [c[k] - a[k] for k in range(3)]
            n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
            length = math.sqrt(sum(x * x for x in n)) or 1.0
            chunk.append("facet normal %e %e %e\nouter loop\n" % tuple(x / length for x in n) +
                         "vertex %e %e %e\nvertex %e %e %e\nvertex %e %e %e\n" % (*a, *b, *c) +
                         "endloop\nendfacet\n")
            if len(chunk) == 65536:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        f.write("endsolid " + shape + "\n")


def main():
    global noise
    ascii = len(sys.argv) == 5 and sys.argv[4] == "ascii"
    if len(sys.argv) != 4 + ascii or sys.argv[1] not in ("sphere", "torus", "spheres", "sphere-noisy",
                                                 "torus-noisy", "sphere-holes", "uvsphere",
                                                 "soup"):
        sys.exit(__doc__)
    shape, target, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if shape.endswith("-noisy"):
        noise = random.Random(37)
        shape = shape[:-len("-noisy")]
    facets = {"sphere": icosphere, "torus": torus, "spheres": spheres,
              "sphere-holes": sphere_holes, "uvsphere": uvsphere, "soup": soup}[shape](target)
    if ascii:
        write_ascii(out, shape, facets)
        return
    record = struct.Struct("<12fH")
    count = 0
    with open(out, "wb") as f:
        f.write(("wrenna benchmark " + shape).encode().ljust(80, b"\0"))
        f.write(struct.pack("<I", 0))
        chunk = []
        for a, b, c in facets:
            chunk.append(record.pack(0.0, 0.0, 0.0, *a, *b, *c, 0))
            count += 1
            if len(chunk) == 65536:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))
        f.seek(80)
        f.write(struct.pack("<I", count))


if __name__ == "__main__":
    main()
