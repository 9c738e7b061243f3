"""The project library's plain C entry points through Python's ctypes: build a project of mesh
files with transforms, write it, and read its bounds back. Run by CTest with WRENNA_LIBRARY set."""
import ctypes
import os
import shutil
import struct
import sys
import tempfile
import threading
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../safefile/tests"))
from cube_stl import cube_stl  # noqa: E402
import special_outputs  # noqa: E402

LIB = ctypes.CDLL(os.environ["WRENNA_LIBRARY"])
LIB.NewThing.restype = ctypes.c_void_p
LIB.NewTransform.restype = ctypes.c_void_p
LIB.AddInstance.restype = ctypes.c_bool
LIB.AddInstance.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_char_p]
LIB.WriteThing.restype = ctypes.c_bool
LIB.WriteThing.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
for name in ("SetTranslation", "SetScale"):
    getattr(LIB, name).argtypes = [ctypes.c_void_p] + [ctypes.c_float] * 3
LIB.SetRotation.argtypes = [ctypes.c_void_p] + [ctypes.c_float] * 4
LIB.GetBoundingBox.restype = ctypes.py_object
LIB.GetBoundingBox.argtypes = [ctypes.c_char_p]


class PlainC(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wrenna_c_")
        self.cube = os.path.join(self.dir, "cube.stl").encode()
        cube_stl(self.cube, 10)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name).encode()

    def test_project_with_transforms_written_and_bounded(self):
        thing = LIB.NewThing()
        t = LIB.NewTransform()
        self.assertTrue(LIB.AddInstance(thing, b"first", self.cube, t, b"rightExtruder"))
        LIB.SetTranslation(t, 20, 0, 5)
        LIB.SetScale(t, 2, 1, 1)
        self.assertTrue(LIB.AddInstance(thing, b"second", self.cube, t, b"leftExtruder"))
        LIB.SetTranslation(t, 0, 0, 0)
        LIB.SetScale(t, 1, 1, 1)
        LIB.SetRotation(t, 0, 0, 0, 1)  # a half turn about z
        self.assertTrue(LIB.AddInstance(thing, b"second", self.cube, t, b"leftExtruder"))
        out = self.path("made.thing")
        self.assertTrue(LIB.WriteThing(thing, out))
        with zipfile.ZipFile(out.decode()) as z:
            self.assertEqual(z.namelist(), ["cube.stl", "manifest.json"])
            self.assertEqual(z.comment, b"Palvorin Thing file")
            self.assertIsNone(z.testzip())
        boxes = LIB.GetBoundingBox(out)
        self.assertEqual(len(boxes), 2)
        self.assertEqual(boxes[0], [[0.0, 0.0, 0.0], [10.0, 10.0, 10.0]])
        (lo, hi) = boxes[1]
        self.assertEqual(hi, [40.0, 10.0, 15.0])
        self.assertAlmostEqual(lo[0], -10, places=4)
        self.assertAlmostEqual(lo[1], -10, places=4)
        self.assertEqual(lo[2], 0.0)
        # The single mesh file has one model.
        self.assertEqual(LIB.GetBoundingBox(self.cube), [[[0.0, 0.0, 0.0], [10.0, 10.0, 10.0]]])

    def test_cube_fixture_is_wound_outward(self):
        # The other tests count faces only; a fixture wound inward would pass them all.
        with open(self.cube, "rb") as f:
            data = f.read()
        (count,) = struct.unpack_from("<I", data, 80)
        self.assertEqual(count, 12)
        volume = 0.0
        for k in range(count):
            v = struct.unpack_from("<9f", data, 84 + 50 * k + 12)
            a, b, c = v[0:3], v[3:6], v[6:9]
            volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0])
                       + a[2] * (b[0] * c[1] - b[1] * c[0])) / 6
        self.assertAlmostEqual(volume, 1000.0, places=6)

    def test_failures_are_results_not_crashes(self):
        thing = LIB.NewThing()
        t = LIB.NewTransform()
        self.assertFalse(LIB.AddInstance(thing, b"g", self.path("missing.stl"), t, b"unset"))
        self.assertFalse(LIB.AddInstance(thing, b"g", None, t, b"unset"))
        self.assertFalse(LIB.WriteThing(thing, self.path("no/such/dir/x.thing")))
        self.assertFalse(LIB.WriteThing(thing, None))
        empty = self.path("empty.thing")
        self.assertTrue(LIB.WriteThing(thing, empty))
        self.assertEqual(LIB.GetBoundingBox(empty), [])
        self.assertEqual(LIB.GetBoundingBox(self.path("missing.thing")), [])
        self.assertEqual(LIB.GetBoundingBox(None), [])
        with open(self.path("junk.thing"), "wb") as f:
            f.write(b"PK junk")
        self.assertEqual(LIB.GetBoundingBox(self.path("junk.thing")), [])

    def project(self, stem):
        # A stem of its own: the mesh table is the process's, and names other tests count on.
        block = self.path(stem + ".stl")
        cube_stl(block, 10)
        thing = LIB.NewThing()
        self.assertTrue(LIB.AddInstance(thing, b"g", block, LIB.NewTransform(), b"unset"))
        return thing

    def test_a_fifo_that_no_process_reads_fails_at_once(self):
        # Inside the caller's process the writer never waits for a reader that may never come.
        with special_outputs.StalledFifo(self.path("lonely").decode()) as fifo:
            self.assertFalse(LIB.WriteThing(self.project("lonely_block"), fifo.path.encode()))
            self.assertFalse(fifo.rescued, "WriteThing waited for a reader")

    def test_a_read_only_project_of_an_ordinary_user_is_refused(self):
        thing = self.project("read_only_block")

        def write(out, nobody):
            if nobody:
                return special_outputs.status_as_nobody(lambda: 0 if LIB.WriteThing(thing, out.encode()) else 1) == 0, ""
            return LIB.WriteThing(thing, out.encode()), ""

        def project(path):
            with zipfile.ZipFile(path) as z:
                self.assertEqual(["manifest.json", "read_only_block.stl"], z.namelist())

        special_outputs.check_read_only_refused(self, os.path.join(self.dir, "user"), "out.thing", write, None, project)

    def test_bounds_from_another_thread(self):
        results = []
        worker = threading.Thread(target=lambda: results.append(LIB.GetBoundingBox(self.cube)))
        worker.start()
        worker.join()
        self.assertEqual(results, [[[[0.0, 0.0, 0.0], [10.0, 10.0, 10.0]]]])


if __name__ == "__main__":
    unittest.main()
