"""The container's C interface through Python's ctypes, with the written files checked by
Python's zipfile module and by the unzip program. Run by CTest with PODLINKET_LIBRARY set."""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../safefile/tests"))
import special_outputs  # noqa: E402

LIB = ctypes.CDLL(os.environ["PODLINKET_LIBRARY"])

# A caller of the C interface, run as a child: it makes a writer of the print file argv[2] with the
# toolpath argv[3] (the library is argv[1]); what it does with Zip(w) follows.
ZIP_IN_A_CHILD = ("import ctypes, sys\n"
                  "lib = ctypes.CDLL(sys.argv[1])\n"
                  "lib.NewPodlinketWriter.restype = ctypes.c_void_p\n"
                  "lib.SetToolpathFile.argtypes = [ctypes.c_void_p, ctypes.c_char_p]\n"
                  "lib.Zip.argtypes = [ctypes.c_void_p]\n"
                  "lib.Zip.restype = ctypes.c_bool\n"
                  "w = lib.NewPodlinketWriter(sys.argv[2].encode())\n"
                  "lib.SetToolpathFile(w, sys.argv[3].encode())\n")


class VerificationData(ctypes.Structure):
    _fields_ = [("tool_count", ctypes.c_uint8), ("tool_ids", ctypes.c_int32 * 2), ("bot_type", ctypes.c_uint8)]


class CInterfaceMetadata(ctypes.Structure):
    _fields_ = [
        ("tool_count", ctypes.c_int32),
        ("extrusion_distance_mm", ctypes.c_float * 2),
        ("extruder_temperature", ctypes.c_int32 * 2),
        ("extrusion_mass_g", ctypes.c_float * 2),
        ("chamber_temperature", ctypes.c_int32),
        ("thing_id", ctypes.c_uint32),
        ("duration_s", ctypes.c_float),
        ("raft", ctypes.c_bool),
        ("uuid", ctypes.c_char * 101),
        ("material", (ctypes.c_char * 50) * 2),
        ("tool_type", ctypes.c_uint32 * 2),
        ("bot_type", ctypes.c_uint32),
        ("bounding_box_x_min", ctypes.c_float),
        ("bounding_box_x_max", ctypes.c_float),
        ("bounding_box_y_min", ctypes.c_float),
        ("bounding_box_y_max", ctypes.c_float),
        ("bounding_box_z_min", ctypes.c_float),
        ("bounding_box_z_max", ctypes.c_float),
        ("file_size", ctypes.c_uint32),
    ]


def declare(name, restype, *argtypes):
    f = getattr(LIB, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


P = ctypes.c_void_p
NewReader = declare("NewPodlinketReader", P, ctypes.c_char_p, ctypes.c_int)
DestroyReader = declare("DestroyPodlinketReader", ctypes.c_int32, P)
UnzipMetadata = declare("UnzipMetadata", ctypes.c_bool, P)
DoesMetadataMatch = declare("DoesMetadataMatch", ctypes.c_int32, P, ctypes.POINTER(VerificationData))
GetMetadata = declare("GetMetadata", ctypes.c_int32, P, ctypes.POINTER(CInterfaceMetadata))
GetSliceProfile = declare("GetSliceProfile", ctypes.c_int32, P, ctypes.POINTER(ctypes.c_char_p))
IsValid = declare("IsValid", ctypes.c_bool, P)
NewWriter = declare("NewPodlinketWriter", P, ctypes.c_char_p)
DestroyWriter = declare("DestroyPodlinketWriter", ctypes.c_int32, P)
SetToolpathFile = declare("SetToolpathFile", None, P, ctypes.c_char_p)
SetThumbnailDirectory = declare("SetThumbnailDirectory", None, P, ctypes.c_char_p)
SetMetadataFile = declare("SetMetadataFile", None, P, ctypes.c_char_p)
Zip = declare("Zip", ctypes.c_bool, P)

META = b'{"version": "2.0.0", "bot_type": "p_5", "tool_type": "tk20", "material": "PLA",' \
       b' "extruder_temperature": 215, "duration_s": 61.5, "uuid": "u-42",' \
       b' "vantoli_config": {"layerHeight": 0.25, "doRaft": true}}'
ISO_AND_SQUARE = ["isometric_thumbnail_120x120.png", "isometric_thumbnail_320x320.png",
                  "isometric_thumbnail_640x640.png", "thumbnail_90x90.png"]
LANDSCAPE = ["thumbnail_55x40.png", "thumbnail_110x80.png", "thumbnail_320x200.png",
             "thumbnail_140x106.png", "thumbnail_212x300.png", "thumbnail_960x1460.png"]


class ContainerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="podlinket-py-")
        self.toolpath = os.path.join(self.dir, "part.gcode")
        with open(self.toolpath, "wb") as f:
            f.write(b"".join(b"G1 X%d Y%d E%.4f\n" % (i % 200, i % 150, i * 0.01) for i in range(5000)))
        self.meta = os.path.join(self.dir, "meta.json")
        with open(self.meta, "wb") as f:
            f.write(META)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def previews(self, names):
        folder = tempfile.mkdtemp(dir=self.dir)
        for n in names:
            with open(os.path.join(folder, n), "wb") as f:
                f.write(b"\x89PNG fake " + n.encode())
        return folder

    def write(self, output, toolpath, meta, thumbs):
        w = NewWriter(output.encode())
        self.assertTrue(w)
        # Texts from buffers that are overwritten right after each call.
        for setter, value in ((SetToolpathFile, toolpath), (SetMetadataFile, meta), (SetThumbnailDirectory, thumbs)):
            buf = ctypes.create_string_buffer(value.encode())
            setter(w, buf)
            ctypes.memset(buf, ord("x"), len(value))
        ok = Zip(w)
        self.assertEqual(0, DestroyWriter(w))
        return ok

    def test_layout_matches_c(self):
        self.assertEqual(16, ctypes.sizeof(VerificationData))
        self.assertEqual(284, ctypes.sizeof(CInterfaceMetadata))
        self.assertEqual(244, CInterfaceMetadata.tool_type.offset)
        self.assertEqual(280, CInterfaceMetadata.file_size.offset)

    def test_written_file_is_a_zip_as_specified(self):
        out = os.path.join(self.dir, "a.palvorin")
        before = time.time()
        self.assertTrue(self.write(out, self.toolpath, self.meta, self.previews(ISO_AND_SQUARE)))
        after = time.time()
        with zipfile.ZipFile(out) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(b"Palvorin file", z.comment)
            infos = z.infolist()
            self.assertEqual(["print.gcode", "meta.json"] + ISO_AND_SQUARE, [i.filename for i in infos])
            for i in infos:
                self.assertEqual(zipfile.ZIP_DEFLATED, i.compress_type, i.filename)
                self.assertEqual(0, i.flag_bits, i.filename)
                self.assertEqual(b"", i.extra, i.filename)
                self.assertEqual(b"", i.comment, i.filename)
                self.assertEqual(0, i.external_attr, i.filename)
                stamp = time.mktime(i.date_time + (0, 0, -1))
                # The time of the write, in the zip's two-second steps.
                self.assertTrue(before - 2 <= stamp <= after + 2, (before, stamp, after, i.filename))
            self.assertLess(infos[0].compress_size, infos[0].file_size // 2)
            for i in infos[1:]:
                self.assertGreaterEqual(i.compress_size, i.file_size, "level 0: " + i.filename)
            self.assertEqual(META, z.read("meta.json"))
            with open(self.toolpath, "rb") as f:
                self.assertEqual(f.read(), z.read("print.gcode"))
        run = subprocess.run(["unzip", "-t", out], capture_output=True, text=True)
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        self.assertIn("No errors detected", run.stdout)

    def test_toolpath_only(self):
        out = os.path.join(self.dir, "b.palvorin")
        jsontp = os.path.join(self.dir, "part.json")
        shutil.copy(self.toolpath, jsontp)
        self.assertTrue(self.write(out, jsontp, "", ""))
        with zipfile.ZipFile(out) as z:
            self.assertEqual(["print.jsontoolpath"], z.namelist())
            self.assertEqual(b"Palvorin file", z.comment)

    def test_failed_write_leaves_no_file(self):
        out = os.path.join(self.dir, "c.palvorin")
        self.assertFalse(self.write(out, self.toolpath, self.meta, self.previews(["thumbnail_90x90.png"])))
        self.assertFalse(os.path.exists(out))
        w = NewWriter(out.encode())
        SetToolpathFile(w, None)
        self.assertFalse(Zip(w))
        DestroyWriter(w)
        self.assertEqual(0, DestroyWriter(None))
        self.assertEqual(0, DestroyReader(None))

    def test_a_fifo_that_no_process_reads_fails_at_once(self):
        # Inside the caller's process the writer never waits for a reader that may never come.
        with special_outputs.StalledFifo(os.path.join(self.dir, "lonely")) as fifo:
            self.assertFalse(self.write(fifo.path, self.toolpath, self.meta, ""))
            self.assertFalse(fifo.rescued, "Zip waited for a reader")

    def test_zip_onto_a_read_only_file_of_an_ordinary_user_says_why(self):
        # The caller runs in a child (as nobody when asked), so that its standard output is seen.
        script = ZIP_IN_A_CHILD + "sys.exit(0 if lib.Zip(w) else 3)\n"

        def write(out, nobody):
            p = subprocess.run([sys.executable, "-c", script, os.environ["PODLINKET_LIBRARY"], out, self.toolpath],
                               capture_output=True, text=True, timeout=30,
                               preexec_fn=special_outputs.become_nobody if nobody else None)
            lines = p.stdout
            if nobody:
                self.assertEqual((3, "ERROR: cannot write %s: Permission denied\n" % out, ""),
                                 (p.returncode, lines, p.stderr))
            return p.returncode == 0, lines + p.stderr

        def print_file(path):
            with zipfile.ZipFile(path) as z:
                self.assertEqual(["print.gcode"], z.namelist())

        os.chmod(self.toolpath, 0o644)
        special_outputs.check_read_only_refused(self, os.path.join(self.dir, "user"), "out.palvorin", write,
                                                check=print_file, mode=0o400)

    def test_a_standard_output_that_takes_nothing_never_holds_zip_for_ever(self):
        # Zip() prints its lines on the standard output, inside the caller's process: a full pipe
        # that nobody reads ends the first line's write at the stall limit (a minute), a pipe whose
        # reader went at once, and the print file is written all the same. The caller runs in a
        # child whose standard output is that pipe.
        out = os.path.join(self.dir, "quiet.palvorin")
        script = ZIP_IN_A_CHILD + "sys.stderr.write(str(lib.Zip(w)))\n"
        for case in ("full", "reader gone"):
            with self.subTest(case):
                r, w = os.pipe()
                if case == "full":
                    os.set_blocking(w, False)
                    try:
                        while True:
                            os.write(w, b"x" * 4096)
                    except BlockingIOError:
                        pass
                    os.set_blocking(w, True)
                else:
                    os.close(r)
                child = subprocess.Popen([sys.executable, "-c", script, os.environ["PODLINKET_LIBRARY"], out,
                                          self.toolpath], stdout=w, stderr=subprocess.PIPE)
                os.close(w)
                try:
                    err = child.communicate(timeout=90)[1].decode()
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.communicate()
                    self.fail("Zip waited for its standard output for ever")
                finally:
                    if case == "full":
                        os.close(r)
                self.assertEqual((0, "True"), (child.returncode, err))
                with zipfile.ZipFile(out) as z:
                    self.assertEqual(1, len(z.namelist()))
                os.remove(out)

    def test_reader_through_descriptor(self):
        out = os.path.join(self.dir, "d.palvorin")
        self.assertTrue(self.write(out, self.toolpath, self.meta, self.previews(LANDSCAPE)))
        fd = os.open(out, os.O_RDONLY)
        try:
            os.lseek(fd, 17, os.SEEK_SET)
            r = NewReader(b"", fd)
            self.assertTrue(IsValid(r))
            self.assertTrue(UnzipMetadata(r))
            m = CInterfaceMetadata()
            self.assertEqual(0, GetMetadata(r, ctypes.byref(m)))
            self.assertEqual((1, 215, b"PLA", b"u-42", 5, 1, 0), (m.tool_count, m.extruder_temperature[0],
                             m.material[0].value, m.uuid, m.bot_type, m.tool_type[0], m.file_size))
            self.assertAlmostEqual(61.5, m.duration_s)
            self.assertTrue(m.raft)
            printer = VerificationData(1, (1, 0), 5)
            self.assertEqual(0, DoesMetadataMatch(r, ctypes.byref(printer)))
            printer.bot_type = 6
            self.assertEqual(3, DoesMetadataMatch(r, ctypes.byref(printer)))
            profile = ctypes.c_char_p()
            self.assertEqual(0, GetSliceProfile(r, ctypes.byref(profile)))
            self.assertEqual(b'{"doRaft":true,"layerHeight":0.25}\n', profile.value)
            self.assertEqual(0, DestroyReader(r))
            os.fstat(fd)  # still open
        finally:
            os.close(fd)
        r = NewReader(out.encode(), 0)
        m = CInterfaceMetadata()
        self.assertTrue(UnzipMetadata(r))
        self.assertEqual(0, GetMetadata(r, ctypes.byref(m)))
        self.assertEqual(os.path.getsize(out), m.file_size)
        DestroyReader(r)
        r = NewReader(None, 0)
        self.assertFalse(IsValid(r))
        DestroyReader(r)


if __name__ == "__main__":
    unittest.main()
