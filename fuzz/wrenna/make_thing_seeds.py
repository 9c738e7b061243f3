#!/usr/bin/env python3
"""Writes the seeds of the project-file fuzzer into seeds/wrenna_thing_fuzzer/: a project of two
gaggles (current manifest generation), an old-generation project, an empty archive and, where
Info-ZIP's zip is installed, the first project as `zip -fz` writes it (every inflated size left to
a zip64 field)."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "wrenna_thing_fuzzer")
os.makedirs(here, exist_ok=True)
v = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
f = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
     (2, 3, 7), (2, 7, 6), (0, 4, 7), (0, 7, 3), (1, 2, 6), (1, 6, 5)]
cube = b"libwrenna_export".ljust(80, b"\0") + struct.pack("<I", len(f))
for t in f:
    cube += struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *v[c]) for c in t) + b"\0\0"

identity = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
moved = [[1, 0, 0, 3], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def write(name, manifest, meshes):
    with zipfile.ZipFile(os.path.join(here, name), "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in meshes.items():
            z.writestr(entry, data)
        z.writestr("manifest.json", json.dumps(manifest, indent=1))


write("current.thing", {
    "namespace": "http://x.example/ns/thing.0.2.0.0",
    "objects": {"cube.stl": {}},
    "transformations": {"transform1": {"matrix": identity}, "transform2": {"matrix": moved}},
    "instances": {
        "instance1": {"object": "cube.stl", "transform": "transform1", "material": "leftExtruder",
                      "gaggle": "a", "scale": "mm"},
        "instance2": {"object": "cube.stl", "transform": "transform2", "material": "rightExtruder",
                      "gaggle": "b", "scale": "mm"}}}, {"cube.stl": cube})
write("old.thing", {
    "namespace": "http://x.example/ns/thing.0.1.0.0",
    "transformations": {"t": {"matrix": moved}},
    "instances": {"i": {"object": "cube.stl", "xform": "t", "construction": "Plastic A"}}},
    {"cube.stl": cube})
zipfile.ZipFile(os.path.join(here, "empty.thing"), "w").close()

if shutil.which("zip"):
    with tempfile.TemporaryDirectory() as work:
        with zipfile.ZipFile(os.path.join(here, "current.thing")) as z:
            z.extractall(work)
            names = z.namelist()
        out = os.path.join(here, "zip-fz.thing")
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["zip", "-q", "-X", "-fz", out] + names, cwd=work, check=True)
