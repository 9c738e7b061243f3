#!/usr/bin/env python3
"""A reader of OBJ and PLY (ASCII and binary little-endian) files independent of the library:
prints the vertex count, the face count and the bounds of the vertices, one line each."""
import struct
import sys


def read_obj(data):
    vertices, faces = [], 0
    for line in data.decode().splitlines():
        parts = line.split()
        if parts and parts[0] == "v":
            vertices.append(tuple(float(x) for x in parts[1:4]))
        elif parts and parts[0] == "f":
            faces += 1
    return vertices, faces


PLY_TYPES = {"char": "b", "uchar": "B", "short": "h", "ushort": "H", "int": "i", "uint": "I",
             "float": "f", "double": "d", "int8": "b", "uint8": "B", "int16": "h",
             "uint16": "H", "int32": "i", "uint32": "I", "float32": "f", "float64": "d"}


def read_ply(data):
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().splitlines()
    assert header[0] == "ply"
    fmt, elements = None, []
    for line in header[1:]:
        parts = line.split()
        if parts[0] == "format":
            fmt = parts[1]
        elif parts[0] == "element":
            elements.append((parts[1], int(parts[2]), []))
        elif parts[0] == "property":
            elements[-1][2].append(parts[1:])
    vertices, faces = [], 0
    if fmt == "ascii":
        tokens = data[end:].decode().split()
        pos = 0
        for name, count, props in elements:
            for _ in range(count):
                values = []
                for p in props:
                    if p[0] == "list":
                        n = int(tokens[pos]); pos += 1 + n
                    else:
                        values.append(float(tokens[pos])); pos += 1
                if name == "vertex":
                    vertices.append(tuple(values[:3]))
            if name == "face":
                faces = count
    else:
        assert fmt == "binary_little_endian", fmt
        pos = end
        for name, count, props in elements:
            for _ in range(count):
                values = []
                for p in props:
                    if p[0] == "list":
                        n = struct.unpack_from("<" + PLY_TYPES[p[1]], data, pos)[0]
                        pos += struct.calcsize(PLY_TYPES[p[1]]) + n * struct.calcsize(PLY_TYPES[p[2]])
                    else:
                        values.append(struct.unpack_from("<" + PLY_TYPES[p[0]], data, pos)[0])
                        pos += struct.calcsize(PLY_TYPES[p[0]])
                if name == "vertex":
                    vertices.append(tuple(values[:3]))
            if name == "face":
                faces = count
    return vertices, faces


def main():
    data = open(sys.argv[1], "rb").read()
    vertices, faces = read_ply(data) if data.startswith(b"ply") else read_obj(data)
    print(len(vertices))
    print(faces)
    print(" ".join("%.4f" % min(v[i] for v in vertices) for i in range(3)) + " " +
          " ".join("%.4f" % max(v[i] for v in vertices) for i in range(3)))


main()
