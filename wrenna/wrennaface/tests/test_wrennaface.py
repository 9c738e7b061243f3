"""The project C API through Python's ctypes: a project of two materials, its bounds, the z-slices
of a cube, loops as segment records, versions and result texts. Run by CTest with
WRENNAFACE_LIBRARY set."""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests"))
from cube_stl import cube_stl  # noqa: E402

LIB = ctypes.CDLL(os.environ["WRENNAFACE_LIBRARY"])
P = ctypes.c_void_p
SIZE = ctypes.c_size_t


class THLineSegment(ctypes.Structure):
    _fields_ = [("x1", ctypes.c_double), ("y1", ctypes.c_double), ("x2", ctypes.c_double), ("y2", ctypes.c_double)]


for name, args in {
    "THThingCreate": [ctypes.c_char_p, ctypes.POINTER(P)],
    "THThingRelease": [ctypes.POINTER(P)],
    "THThingGetNumModels": [ctypes.POINTER(P), ctypes.POINTER(SIZE)],
    "THThingGetModels": [ctypes.POINTER(P), SIZE, ctypes.POINTER(P), ctypes.POINTER(SIZE)],
    "THThingGetLimits": [ctypes.POINTER(P), ctypes.POINTER(ctypes.c_double)],
    "THThingGetNumZSlices": [ctypes.POINTER(P), ctypes.c_double, ctypes.POINTER(SIZE)],
    "THThingCreateZSlices": [ctypes.POINTER(P), ctypes.c_double, SIZE, ctypes.POINTER(P), ctypes.POINTER(SIZE)],
    "THModelCreateZSlice": [ctypes.POINTER(P), ctypes.c_double, ctypes.POINTER(P)],
    "THZSliceRelease": [ctypes.POINTER(P)],
    "THZSlicesRelease": [SIZE, ctypes.POINTER(P)],
    "THZSliceGetNumLoops": [ctypes.POINTER(P), ctypes.POINTER(SIZE)],
    "THZSliceCreateLoops": [ctypes.POINTER(P), SIZE, ctypes.POINTER(P), ctypes.POINTER(SIZE)],
    "THLoopGetNumLineSegments": [ctypes.POINTER(P), ctypes.POINTER(SIZE)],
    "THLoopGetLineSegments": [ctypes.POINTER(P), SIZE, ctypes.POINTER(THLineSegment), ctypes.POINTER(SIZE)],
    "THLoopsRelease": [SIZE, ctypes.POINTER(P)],
}.items():
    getattr(LIB, name).argtypes = args
    getattr(LIB, name).restype = ctypes.c_int32


def loops_of(slice_handle):
    n = SIZE()
    assert LIB.THZSliceGetNumLoops(ctypes.byref(slice_handle), ctypes.byref(n)) == 0
    loops = (P * n.value)()
    written = SIZE()
    assert LIB.THZSliceCreateLoops(ctypes.byref(slice_handle), n, loops, ctypes.byref(written)) == 0
    result = []
    for i in range(written.value):
        handle = P(loops[i])
        count = SIZE()
        LIB.THLoopGetNumLineSegments(ctypes.byref(handle), ctypes.byref(count))
        segments = (THLineSegment * count.value)()
        LIB.THLoopGetLineSegments(ctypes.byref(handle), count, segments, ctypes.byref(written))
        result.append([(s.x1, s.y1, s.x2, s.y2) for s in segments])
    LIB.THLoopsRelease(n, loops)
    return result


class ProjectCApi(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wrennaface_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_cube_bounds_slices_and_segments(self):
        thing = P()
        self.assertEqual(LIB.THThingCreate(cube_stl(os.path.join(self.dir, "c.stl"), 10), ctypes.byref(thing)), 0)
        bounds = (ctypes.c_double * 6)()
        self.assertEqual(LIB.THThingGetLimits(ctypes.byref(thing), bounds), 0)
        self.assertEqual(list(bounds), [0, 0, 0, 10, 10, 10])
        for height, expected in ((0.25, 40), (0.3, 33)):
            n = SIZE()
            self.assertEqual(LIB.THThingGetNumZSlices(ctypes.byref(thing), height, ctypes.byref(n)), 0)
            self.assertEqual(n.value, expected)
        n = SIZE()
        self.assertEqual(LIB.THThingGetNumZSlices(ctypes.byref(thing), 0.0, ctypes.byref(n)), 3)
        slices = (P * 40)()
        written = SIZE()
        self.assertEqual(LIB.THThingCreateZSlices(ctypes.byref(thing), 0.25, 40, slices, ctypes.byref(written)), 0)
        self.assertEqual(written.value, 40)
        LIB.THThingRelease(ctypes.byref(thing))
        self.assertIsNone(thing.value)
        (loop,) = loops_of(P(slices[20]))  # z = 5, after the project is gone
        xs = sorted({round(v, 6) for s in loop for v in (s[0], s[2])})
        self.assertEqual((xs[0], xs[-1]), (0, 10))
        for a, b in zip(loop, loop[1:] + loop[:1]):
            self.assertEqual(a[2:], b[:2])  # each segment ends where the next starts
        LIB.THZSlicesRelease(40, slices)
        self.assertIsNone(slices[0])

    def test_materials_in_order(self):
        # A project file made with the tool-independent route: the plain C entry points of libwrenna.
        wrenna = ctypes.CDLL(os.path.join(os.path.dirname(os.environ["WRENNAFACE_LIBRARY"]), "libwrenna.so"))
        wrenna.NewThing.restype = P
        wrenna.NewTransform.restype = P
        wrenna.AddInstance.argtypes = [P, ctypes.c_char_p, ctypes.c_char_p, P, ctypes.c_char_p]
        wrenna.AddInstance.restype = ctypes.c_bool
        wrenna.WriteThing.argtypes = [P, ctypes.c_char_p]
        wrenna.WriteThing.restype = ctypes.c_bool
        made, t = wrenna.NewThing(), wrenna.NewTransform()
        self.assertTrue(wrenna.AddInstance(made, b"g", cube_stl(os.path.join(self.dir, "r.stl"), 4), t, b"rightExtruder"))
        self.assertTrue(wrenna.AddInstance(made, b"g", cube_stl(os.path.join(self.dir, "l.stl"), 4, 10), t, b"leftExtruder"))
        path = os.path.join(self.dir, "two.thing").encode()
        self.assertTrue(wrenna.WriteThing(made, path))

        thing = P()
        self.assertEqual(LIB.THThingCreate(path, ctypes.byref(thing)), 0)
        models = (P * 1)()
        written = SIZE()
        self.assertEqual(LIB.THThingGetModels(ctypes.byref(thing), 1, models, ctypes.byref(written)), 0)
        slice_handle = P()
        self.assertEqual(LIB.THModelCreateZSlice(ctypes.byref(P(models[0])), 2.0, ctypes.byref(slice_handle)), 0)
        loops = loops_of(slice_handle)
        self.assertEqual(len(loops), 2)
        self.assertGreaterEqual(min(s[0] for s in loops[0]), 10)  # leftExtruder sorts first
        self.assertLessEqual(max(s[0] for s in loops[1]), 4)
        LIB.THZSliceRelease(ctypes.byref(slice_handle))
        LIB.THThingRelease(ctypes.byref(thing))

    def test_versions_and_texts(self):
        major, minor, patch = ctypes.c_short(), ctypes.c_short(), ctypes.c_short()
        LIB.THVersionAPI(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(patch))
        self.assertEqual((major.value, minor.value, patch.value), (0, 1, 0))
        # The texts go to the C standard output: read them from a child process.
        code = ("import ctypes, os, sys; lib = ctypes.CDLL(os.environ['WRENNAFACE_LIBRARY']); "
                "v = [ctypes.c_short() for _ in range(3)]; lib.THVersionLibWrenna(*map(ctypes.byref, v)); "
                "[lib.THPrintResultString(c) for c in (0, 1, 3, 7, -1)]; ctypes.CDLL(None).fflush(None); "
                "sys.stderr.write(repr([x.value for x in v]))")
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout, "\n versionStr: 5.9.0\n Error: None\n Error: Null pointer input"
                                   "\n Error: Invalid input\n Error: Unknown\n Error: Unknown")
        self.assertEqual(r.stderr, "[5, 9, 0]")
        thing = P(1234)
        self.assertEqual(LIB.THThingCreate(None, ctypes.byref(thing)), 1)
        self.assertEqual(thing.value, 1234)


if __name__ == "__main__":
    unittest.main()
