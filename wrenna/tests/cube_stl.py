"""A binary STL of the cube [x, x+size] x [0, size] x [0, size], faces wound outward, for the
Python tests of the project library, its C API and wrennatool."""
import os
import struct

CORNERS = [(a, b, c) for a in (0, 1) for b in (0, 1) for c in (0, 1)]
# Counter-clockwise seen from outside: (b - a) x (c - a) points away from the cube.
FACES = [(0, 1, 2), (1, 3, 2), (4, 6, 5), (5, 6, 7), (0, 4, 1), (1, 4, 5),
         (2, 3, 6), (3, 7, 6), (0, 2, 4), (2, 6, 4), (1, 5, 3), (3, 5, 7)]


def cube_stl(path, size, x=0.0):
    """Writes the cube to path (creating its folder) and returns the path as bytes."""
    data = b"cube".ljust(80, b"\0") + struct.pack("<I", len(FACES))
    for f in FACES:
        data += struct.pack("<3f", 0, 0, 0)
        for i in f:
            a, b, c = CORNERS[i]
            data += struct.pack("<3f", x + a * size, b * size, c * size)
        data += b"\0\0"
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    return path.encode() if isinstance(path, str) else path
