"""wrennatool end to end: its usage text, version, the three modes and every exit status. Run by
CTest with WRENNATOOL set to the program."""
import io
import json
import os
import random
import shutil
import signal
import struct
import sys
import subprocess
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../wrenna/tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../safefile/tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../testing/zipbomb"))
from cube_stl import cube_stl  # noqa: E402
import special_outputs  # noqa: E402
import unusual_zips  # noqa: E402

TOOL = os.environ["WRENNATOOL"]

USAGE = """usage: wrennatool [--extract-all <output>|
                            --extract-left <output>|
                            --extract-right <output>] <input>
       wrennatool [--add-left <input>|
                            --add-right <input>] <output>
       wrennatool --list-extruders <input>

The first mode creates STLs from the <input> Thing file. The three
extract options can be combined and used multiple times.

The second mode creates an <output> Thing file containing instances
of STL meshes specified with the --add-left and --add-right options.
Those options can be combined and used multiple times.

The third mode lists the extruders used in the <input> Thing file.

Exit status:
  0   on success,
  >1  on failure

Options:
  --extract-all <output>   Output an STL containing all instances 
                           in the <input> Thing file
  -l, --add-left <output>  Add an STL with a single untransformed 
                           instance on the left extruder to <output>
  -r, --add-right <output> Add an STL with a single untransformed 
                           instance on the right extruder to <output>
  --list-extruders <input> Output comma-separated list of extruders
                           used in the <input> Thing to STDOUT.
  -v, --version            Print version and exit
  -h, --help               Print usage and exit
"""


def grid_stl(path, n):
    """A binary STL of an n x n height field with pseudo-random heights: one open sheet of 2 n^2
    facets that neither compresses well nor joins into fewer corners."""
    rnd = random.Random(n)
    z = [[rnd.uniform(0, 1) for _ in range(n + 1)] for _ in range(n + 1)]
    parts = [b"grid".ljust(80, b"\0"), struct.pack("<I", 2 * n * n)]
    record = struct.Struct("<12fH")
    for i in range(n):
        for j in range(n):
            a, b = (i, j, z[i][j]), (i + 1, j, z[i + 1][j])
            c, d = (i + 1, j + 1, z[i + 1][j + 1]), (i, j + 1, z[i][j + 1])
            parts.append(record.pack(0, 0, 0, *a, *b, *c, 0))
            parts.append(record.pack(0, 0, 0, *a, *c, *d, 0))
    with open(path, "wb") as out:
        out.write(b"".join(parts))
    return path


class WrennaTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wrennatool_")
        self.left = cube_stl(self.p("a/cube.stl"), 10).decode()
        self.right = cube_stl(self.p("b/cube.stl"), 5, 20).decode()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def p(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args):
        r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def manifest(self, path):
        with zipfile.ZipFile(path) as z:
            return json.loads(z.read("manifest.json")), z.namelist()

    def test_help_and_version(self):
        self.assertEqual(self.run_tool("--help"), (0, USAGE, ""))
        self.assertEqual(self.run_tool("-h", "--add-left", self.left, "out.thing"), (0, USAGE, ""))
        self.assertEqual(self.run_tool("-v", "-h"), (0, USAGE, ""))
        self.assertEqual(self.run_tool("--version"), (0, "5.9.0\n", ""))
        self.assertEqual(self.run_tool("--version", "--list-extruders", "x"), (0, "5.9.0\n", ""))

    def test_add_then_list_and_extract(self):
        out = self.p("made.thing")
        status = self.run_tool("-l", self.left, "--add-left=" + self.left, "--add-right", self.right, out)
        self.assertEqual(status, (0, "", ""))
        m, names = self.manifest(out)
        # Two files called cube.stl in different folders keep their own geometry.
        self.assertEqual(names, ["cube(1).stl", "cube.stl", "manifest.json"])
        gaggles = sorted((i["gaggle"], i["material"], i["object"]) for i in m["instances"].values())
        self.assertEqual(gaggles, [("default", "leftExtruder", "cube.stl"),
                                   ("default", "leftExtruder", "cube.stl"),
                                   ("gaggle1", "rightExtruder", "cube(1).stl")])
        self.assertEqual(self.run_tool("--list-extruders", out), (0, "left, right\n", ""))

        stl, again = self.p("all.stl"), self.p("again.stl")
        self.assertEqual(self.run_tool("--extract-all", stl, "--extract-all", again, out), (0, "", ""))
        with open(stl) as f:
            text = f.read()
        with open(again) as f:
            self.assertEqual(f.read(), text)
        self.assertTrue(text.startswith("solid solidname\n"))
        self.assertTrue(text.endswith("endsolid solidname\n"))
        self.assertEqual(text.count("endfacet"), 36)
        self.assertIn("vertex 25.00000000", text)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a", "again.stl", "all.stl", "b", "made.thing"])

    def test_list_variants(self):
        only_left, only_right = self.p("l.thing"), self.p("r.thing")
        self.assertEqual(self.run_tool("-l", self.left, only_left)[0], 0)
        self.assertEqual(self.run_tool("-r", self.right, only_right)[0], 0)
        self.assertEqual(self.run_tool("--list-extruders", only_left), (0, "left\n", ""))
        self.assertEqual(self.run_tool("--list-extruders", only_right), (0, "right\n", ""))
        # An unrecognised option after a mode option is ignored.
        self.assertEqual(self.run_tool("--list-extruders", "--extract-left", only_left), (0, "left\n", ""))
        # A single mesh file is a layout with one "unset" instance.
        self.assertEqual(self.run_tool("--list-extruders", self.left), (0, "right\n", ""))
        empty = self.p("empty.thing")
        with zipfile.ZipFile(empty, "w") as z:
            z.writestr("manifest.json", '{"namespace": "x/thing.0.2.0.0"}')
        self.assertEqual(self.run_tool("--list-extruders", empty), (0, "", ""))
        self.assertEqual(self.run_tool("--extract-all", self.p("x.stl"), empty),
                         (0, "skipping %s: no instances on specified extruder\n" % self.p("x.stl"), ""))

    def test_exit_statuses(self):
        thing = self.p("t.thing")
        self.run_tool("-l", self.left, thing)
        newer = self.p("newer.thing")
        with zipfile.ZipFile(newer, "w") as z:
            z.writestr("manifest.json", '{"namespace": "x/thing.0.2.0.1"}')
        missing = self.p("missing.thing")
        cases = [
            (("--extract-all",), 1, "option 'extract-all' requires argument\n"),
            (("--extract-all=", thing), 1, "option 'extract-all' requires argument\n"),
            (("-l",), 1, "option 'add-left' requires argument\n"),
            ((), 1, "must provide at least one option, see --help for the full list\n"),
            ((thing, "--list-extruders"), 1, "must provide at least one option, see --help for the full list\n"),
            (("--extract-left", "x", thing), 1, "must provide at least one option, see --help for the full list\n"),
            (("--extract-all", "x", "-l", self.left, thing), 2, "cannot combine extract and add options\n"),
            (("--list-extruders",), 3, "<input> argument required\n"),
            (("-r", self.right), 3, "<output> argument required\n"),
            (("--list-extruders", thing, thing), 4, "only one <input> is supported\n"),
            (("-r", self.right, "a.thing", "b.thing"), 4, "only one <output> is supported\n"),
            (("--list-extruders", missing), 5, 'LibWrenna::IOError(kOpenForReadFailed, "%s")\n' % missing),
            (("--extract-all", self.p("x.stl"), missing), 5,
             'LibWrenna::IOError(kOpenForReadFailed, "%s")\n' % missing),
            (("--list-extruders", newer), 5,
             "Thing Version Error: the file's version 0.2.0.1 is newer than 0.2.0.0\n"),
            (("-l", self.left, self.p("no/dir/out.thing")), 6,
             'LibWrenna::IOError(kOpenForWriteFailed, "%s")\n' % self.p("no/dir/out.thing")),
            (("-l", self.p("none.stl"), self.p("o.thing")), 7, "error reading STL %s\n" % self.p("none.stl")),
            (("--extract-all", self.p("no/dir/x.stl"), thing), 8,
             "failed to open %s for writing\n" % self.p("no/dir/x.stl")),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                code, out, text = self.run_tool(*args)
                self.assertEqual((code, text), (status, err))
        junk = self.p("junk.stl")
        with open(junk, "w") as f:
            f.write("this is no mesh")
        code, _, err = self.run_tool("-r", junk, self.p("o.thing"))
        self.assertEqual(code, 9)
        self.assertEqual(err, 'unexpected exception: IOError\n')
        # A refused add leaves the earlier project as it was, with no temporary file beside it.
        with open(thing, "rb") as f:
            before = f.read()
        self.assertEqual(self.run_tool("-l", self.p("none.stl"), thing)[0], 7)
        with open(thing, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse([n for n in os.listdir(self.dir) if n.endswith(".tmp")])

    def test_entries_sharing_their_data_are_refused_whichever_directory_hides_them(self):
        # Ten mesh entries of 16 MiB over one local header (testing/zipbomb/make_zip_bomb), with one
        # directory, or with a second of only the entries that own their data, named by a zip64
        # locator in the archive comment or behind a locator of "two disks".
        maker = os.environ.get("MAKE_ZIP_BOMB")
        if not maker:
            self.skipTest("MAKE_ZIP_BOMB is not set")
        for wrapping in ("plain", "comment", "disks"):
            with self.subTest(wrapping=wrapping):
                thing = self.p("%s.thing" % wrapping)
                subprocess.run([maker, "project", wrapping, thing, "16"], check=True)
                out = self.p("%s.stl" % wrapping)
                self.assertEqual(self.run_tool("--extract-all", out, thing),
                                 (5, "", 'LibWrenna::IOError(kOpenForReadFailed, "%s: zip entries '
                                         'a0.stl and a1.stl share their data")\n' % thing))
                self.assertFalse(os.path.exists(out))

    def test_entries_of_other_methods_are_refused_and_many_entries_read(self):
        made = self.p("made.thing")
        self.assertEqual(self.run_tool("-l", self.left, made)[0], 0)
        self.assertEqual(self.run_tool("--extract-all", self.p("made.stl"), made)[0], 0)
        with open(self.p("made.stl")) as f:
            stl = f.read()
        parts = self.p("parts")
        with zipfile.ZipFile(made) as z:
            z.extractall(parts)
        manifest, mesh = os.path.join(parts, "manifest.json"), os.path.join(parts, "cube.stl")
        bzip2 = self.p("bzip2.thing")
        with zipfile.ZipFile(bzip2, "w", zipfile.ZIP_BZIP2) as z:
            z.write(manifest, "manifest.json")
            z.write(mesh, "cube.stl")
        # The mesh stored as it is, its headers saying bzip2: no longer read as if it were.
        labelled = self.p("labelled.thing")
        with open(labelled, "wb") as f:
            f.write(unusual_zips.labelled([mesh], [manifest], 12))
        skipped = "Error reading zip entry; skipping"
        # Each entry skipped as the file is read as a layout, and again as a project.
        for thing, err in ((bzip2, skipped * 4 + 'LibWrenna::IOError(kThingManifestMissing, "%s")\n' % bzip2),
                           (labelled, skipped * 2 + 'LibWrenna::IOError(kOpenForReadFailed, '
                                                '"file too small to be a binary STL")\n')):
            with self.subTest(thing=thing):
                out = self.p("out.stl")
                self.assertEqual(self.run_tool("--extract-all", out, thing), (5, "", err))
                self.assertFalse(os.path.exists(out))

        # 65,535 entries: the end record's count says 0xffff, which stands for "that many or more".
        many = self.p("many.thing")
        with zipfile.ZipFile(many, "w", zipfile.ZIP_DEFLATED) as z:
            z.write(manifest, "manifest.json")
            z.write(mesh, "cube.stl")
            for i in range(65533):
                z.writestr(zipfile.ZipInfo("filler/%05d" % i), b"")
        self.assertEqual(self.run_tool("--extract-all", self.p("many.stl"), many), (0, "", ""))
        with open(self.p("many.stl")) as f:
            self.assertEqual(f.read(), stl)
        self.assertEqual(self.run_tool("--list-extruders", many), (0, "left\n", ""))

    def test_killed_mid_write_keeps_the_old_file_and_leaves_nothing(self):
        big = grid_stl(self.p("a/grid.stl"), 300)
        thing = self.p("grid.thing")
        self.assertEqual(self.run_tool("-l", big, thing)[0], 0)
        runs = [("extract", ["--extract-all", self.p("out.stl"), thing], self.p("out.stl")),
                ("add", ["-l", big, "-r", big, self.p("out.thing")], self.p("out.thing"))]
        for name, args, out in runs:
            with open(out, "wb") as f:
                f.write(b"previous")
            before = sorted(os.listdir(self.dir))
            for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
                with self.subTest(mode=name, signal=sig):
                    proc = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    # Signalled once the tool holds its replacement of the output open: mid-write.
                    self.assertTrue(self.wait_for_output_file(proc), "the tool never opened its output")
                    proc.send_signal(sig)
                    out_text, err = proc.communicate(timeout=60)
                    self.assertEqual(proc.returncode, -sig, err)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), b"previous")
                    self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_outputs_that_are_not_regular_files_are_written_in_place(self):
        thing = self.p("made.thing")
        self.assertEqual(self.run_tool("-l", self.left, thing)[0], 0)
        self.assertEqual(self.run_tool("--extract-all", self.p("plain.stl"), thing)[0], 0)
        with open(self.p("plain.stl"), "rb") as f:
            stl = f.read()

        def same_stl(data, what):
            self.assertEqual(data, stl, what)

        def project(data, what):
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                self.assertEqual(z.namelist(), ["cube.stl", "manifest.json"], what)
                self.assertIsNone(z.testzip(), what)

        runs = [("extract", lambda out: ["--extract-all", out, thing], same_stl),
                ("add", lambda out: ["-l", self.left, out], project)]
        for name, args, check in runs:
            with self.subTest(mode=name):
                special_outputs.check_written_in_place(
                    self, self.p("special-" + name),
                    lambda out: subprocess.run([TOOL, *args(out)], capture_output=True, timeout=60), check)

    def test_a_name_swapped_on_its_way_into_place_is_explained(self):
        thing = self.p("made.thing")
        self.assertEqual(self.run_tool("-l", self.left, thing)[0], 0)
        runs = [("extract", lambda out: ["--extract-all", out, thing],
                 lambda out: "failed to write %s: %s\n" % (out, special_outputs.SWAPPED)),
                ("add", lambda out: ["-l", self.left, out],
                 lambda out: 'LibWrenna::IOError(kOpenForWriteFailed, "%s: %s")\n' % (out, special_outputs.SWAPPED))]
        for name, args, line in runs:
            with self.subTest(mode=name):
                folder = self.p("swap-" + name)
                out = os.path.join(folder, "out")
                special_outputs.check_swap_is_explained(
                    self, folder,
                    lambda out, env: subprocess.run([TOOL, *args(out)], capture_output=True, text=True,
                                                    timeout=60, env=env),
                    "out", line(out))

    def test_a_read_only_output_of_an_ordinary_user_is_refused(self):
        thing = self.p("made.thing")
        self.assertEqual(self.run_tool("-l", self.left, thing)[0], 0)
        # The refusals are the tool's lines for an output it cannot open, which name no reason.
        runs = [("extract", lambda out: ["--extract-all", out, thing],
                 lambda out: (8, "failed to open %s for writing\n" % out)),
                ("add", lambda out: ["-l", self.left, out],
                 lambda out: (6, 'LibWrenna::IOError(kOpenForWriteFailed, "%s")\n' % out))]
        for name, args, refusal in runs:
            with self.subTest(mode=name):
                def write(out, nobody):
                    p = subprocess.run([TOOL, *args(out)], capture_output=True, text=True, timeout=60,
                                       preexec_fn=special_outputs.become_nobody if nobody else None)
                    if nobody:
                        self.assertEqual(refusal(out), (p.returncode, p.stderr))
                    return p.returncode == 0, p.stdout + p.stderr
                special_outputs.check_read_only_refused(self, self.p("user-" + name), "out", write, None)

    def wait_for_output_file(self, proc):
        """Whether proc came to hold a file of the test's folder open for writing (the temporary
        output) before it ended."""
        fds = "/proc/%d/fd" % proc.pid
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                for fd in os.listdir(fds):
                    target = os.readlink(os.path.join(fds, fd))
                    if target.startswith(self.dir + "/") and (target.endswith("(deleted)") or target.endswith(".tmp")):
                        return True
            except OSError:
                pass
            time.sleep(0.001)
        return False

    def test_full_disk_says_why_and_keeps_the_old_file(self):
        # A 128 KiB file system of its own, in a mount namespace of its own (needs root; skipped
        # otherwise). The mesh's facets fill it in either form.
        disk = self.p("disk")
        os.mkdir(disk)
        grid = grid_stl(self.p("a/grid.stl"), 60)
        thing = self.p("grid.thing")
        self.assertEqual(self.run_tool("-l", grid, thing)[0], 0)
        script = ('d="$1"; shift; mount -t tmpfs -o size=128k tmpfs "$d" || exit 77; printf previous > "$d/out"; '
                  '"$@"; status=$?; cat "$d/out"; echo; ls -A "$d"; exit $status')
        runs = [(8, ["--extract-all", disk + "/out", thing], "failed to write %s/out: No space left on device\n" % disk),
                (6, ["-l", grid, disk + "/out"],
                 'LibWrenna::IOError(kOpenForWriteFailed, "%s/out: No space left on device")\n' % disk)]
        for status, args, err in runs:
            with self.subTest(args=args):
                r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", disk, TOOL, *args],
                                   capture_output=True, text=True, timeout=60)
                if r.returncode == 77 or "unshare failed" in r.stderr or "Operation not permitted" in r.stderr:
                    self.skipTest("cannot mount a small file system here: " + r.stderr.strip())
                self.assertEqual((r.returncode, r.stderr), (status, err))
                self.assertEqual(r.stdout.splitlines(), ["previous", "out"])


    def lost_output_cases(self):
        thing = self.p("made.thing")
        self.assertEqual(self.run_tool("-l", self.left, thing)[0], 0)
        empty = self.p("empty.thing")
        with zipfile.ZipFile(empty, "w") as z:
            z.writestr("manifest.json", '{"namespace": "x/thing.0.2.0.0"}')
        # Lost output is a failed write (8); a run that failed already keeps its own status.
        return [("help", [TOOL, "--help"], 8), ("version", [TOOL, "--version"], 8),
                ("list", [TOOL, "--list-extruders", thing], 8),
                ("skipping", [TOOL, "--extract-all", self.p("x.stl"), empty], 8),
                ("no option", [TOOL, thing], 1)]

    def test_what_the_standard_output_loses_fails_the_run(self):
        cases = self.lost_output_cases()
        special_outputs.check_lost_standard_output(self, "wrennatool", cases[:-1])
        with open("/dev/full", "wb") as full:
            r = subprocess.run(cases[-1][1], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual((1, "must provide at least one option, see --help for the full list\n"),
                         (r.returncode, r.stderr))

    def test_what_goes_to_a_full_disk_fails_the_run(self):
        special_outputs.check_standard_output_on_a_full_disk(self, self.p("disk"), "wrennatool",
                                                             self.lost_output_cases()[:-1])

    def test_not_finite_mesh_is_a_clear_error(self):
        # One facet whose corners are NaN: added alone or held by a project, a clear error.
        nan_stl = self.p("nan.stl")
        with open(nan_stl, "wb") as f:
            f.write(b" " * 80 + struct.pack("<I", 1) + struct.pack("<12f", 0, 0, 0, *[float("nan")] * 9) + b"\0\0")
        self.assertEqual(os.path.getsize(nan_stl), 134)
        code, _, err = self.run_tool("-l", nan_stl, self.p("o.thing"))
        self.assertEqual(code, 9)
        self.assertEqual(err, 'unexpected exception: IOError\n')
        self.assertFalse(os.path.exists(self.p("o.thing")))
        thing = self.p("nan.thing")
        with zipfile.ZipFile(thing, "w") as z:
            z.writestr("manifest.json", '{"namespace": "x/thing.0.2.0.0", "instances": '
                       '{"instance1": {"object": "nan.stl"}}, "transformations": null}')
            z.write(nan_stl, "nan.stl")
        for args in (("--list-extruders", thing), ("--extract-all", self.p("x.stl"), thing)):
            with self.subTest(args=args):
                code, _, err = self.run_tool(*args)
                self.assertEqual(code, 5)
                self.assertIn("mesh has a coordinate that is not a finite number", err)
        self.assertFalse(os.path.exists(self.p("x.stl")))

if __name__ == "__main__":
    unittest.main()
