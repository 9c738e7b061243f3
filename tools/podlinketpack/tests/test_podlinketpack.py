"""podlinketpack as a whole program: usage text, exit statuses and the writer's lines. Run by
CTest with PODLINKETPACK set to the program."""
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

PROGRAM = os.environ["PODLINKETPACK"]
sys.path.insert(0, os.path.join(os.environ["TM_SOURCE_DIR"], "safefile", "tests"))
import special_outputs  # noqa: E402

USAGE = (
    "usage: podlinketpack <output> <toolpath> <metadata> <thumbnails>\n"
    "\n"
    '<output> is the path of the ".palvorin" file that will be written\n'
    "<toolpath> is the toolpath input file\n"
    '<metadata> is the "meta.json" input file\n'
    "<thumbnails> is the *directory* containing the three PNGs\n"
    "\n"
    "error: wrong number of arguments\n"
)


class PodlinketpackTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="podlinketpack-")
        self.out = os.path.join(self.dir, "out.palvorin")
        self.toolpath = self.file("part.gcode", b"G28\nG1 X10 Y10 F3000\n")
        self.meta = self.file("meta.json", b'{"version": "2.0.0"}')
        self.thumbs = os.path.join(self.dir, "thumbs")
        os.mkdir(self.thumbs)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, *args):
        return subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=30)

    def test_wrong_argument_count(self):
        for args in ([], [self.out, self.toolpath, self.meta], [self.out, self.toolpath, self.meta, self.thumbs, "x"]):
            r = self.run_tool(*args)
            self.assertEqual(1, r.returncode, args)
            self.assertEqual(USAGE, r.stdout)
            self.assertEqual("", r.stderr)
            self.assertFalse(os.path.exists(self.out))

    def test_complete_print_file(self):
        for name in ("thumbnail_55x40.png", "thumbnail_110x80.png", "thumbnail_320x200.png",
                     "thumbnail_140x106.png", "thumbnail_212x300.png", "thumbnail_960x1460.png"):
            self.file("thumbs/" + name, b"png")
        r = self.run_tool(self.out, self.toolpath, self.meta, self.thumbs)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertEqual("Adding small thumbnail\nAdding medium thumbnail\nAdding large thumbnail\n" * 2, r.stdout)
        with zipfile.ZipFile(self.out) as z:
            self.assertEqual(8, len(z.namelist()))

    def test_toolpath_only(self):
        r = self.run_tool(self.out, self.toolpath, "", "")
        self.assertEqual(0, r.returncode)
        self.assertEqual("WARNING: skipping metadata, not specified\n", r.stdout)
        with zipfile.ZipFile(self.out) as z:
            self.assertEqual(["print.gcode"], z.namelist())

    def test_a_link_is_written_through_and_the_mode_stays(self):
        real = self.file("real.palvorin", b"previous")
        os.chmod(real, 0o600)
        os.symlink("real.palvorin", self.out)
        dangling = os.path.join(self.dir, "dangling.palvorin")
        os.symlink(os.path.join(self.dir, "fresh.palvorin"), dangling)
        for out, target in ((self.out, real), (dangling, os.path.join(self.dir, "fresh.palvorin"))):
            r = self.run_tool(out, self.toolpath, "", "")
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertTrue(os.path.islink(out))
            with zipfile.ZipFile(target) as z:
                self.assertEqual(["print.gcode"], z.namelist())
        self.assertEqual(0o600, os.stat(real).st_mode & 0o7777)

    def test_writer_failures_exit_3_and_keep_the_output(self):
        self.file("out.palvorin", b"previous")
        cases = [
            ((os.path.join(self.dir, "none", "out.palvorin"), self.toolpath, self.meta, self.thumbs),
             "ERROR: cannot create the output file %s: No such file or directory\n"
             % os.path.join(self.dir, "none", "out.palvorin")),
            ((self.out, os.path.join(self.dir, "none.gcode"), self.meta, self.thumbs), ""),
            ((self.out, self.toolpath, os.path.join(self.dir, "none.json"), ""), "ERROR: could not add metadata\n"),
            ((self.out, self.toolpath, self.meta, self.thumbs), "ERROR: Expected to add 6 thumbnail images; got 0.\n"),
            ((self.out, "", self.meta, self.thumbs), "ERROR: No toolpath file\n"),
        ]
        for args, line in cases:
            r = self.run_tool(*args)
            self.assertEqual(3, r.returncode, args)
            self.assertEqual(line, r.stdout, args)
            with open(self.out, "rb") as f:
                self.assertEqual(b"previous", f.read(), args)
        self.assertEqual(sorted(["out.palvorin", "part.gcode", "meta.json", "thumbs"]), sorted(os.listdir(self.dir)))

    def test_outputs_that_are_not_regular_files_are_written_in_place(self):
        # The archive is built aside and copied in order: a pipe gets a whole, valid print file.
        def print_file(data, what):
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                self.assertEqual(["print.gcode", "meta.json"], z.namelist(), what)
                self.assertIsNone(z.testzip(), what)
                self.assertEqual(b"G28\nG1 X10 Y10 F3000\n", z.read("print.gcode"), what)

        special_outputs.check_written_in_place(
            self, os.path.join(self.dir, "special"),
            lambda out: subprocess.run([PROGRAM, out, self.toolpath, self.meta, ""], capture_output=True, timeout=30),
            print_file)

    def test_a_name_swapped_on_its_way_into_place_is_explained(self):
        folder = os.path.join(self.dir, "swap")
        out = os.path.join(folder, "out.palvorin")
        special_outputs.check_swap_is_explained(
            self, folder,
            lambda out, env: subprocess.run([PROGRAM, out, self.toolpath, self.meta, ""], capture_output=True,
                                            text=True, timeout=30, env=env),
            "out.palvorin", "ERROR: could not write %s: %s\n" % (out, special_outputs.SWAPPED))

    def test_a_read_only_output_of_an_ordinary_user_is_refused_saying_why(self):
        def write(out, nobody):
            p = subprocess.run([PROGRAM, out, self.toolpath, self.meta, ""], capture_output=True, text=True,
                               timeout=30, preexec_fn=special_outputs.become_nobody if nobody else None)
            if nobody:
                self.assertEqual((3, "ERROR: cannot write %s: Permission denied\n" % out, ""),
                                 (p.returncode, p.stdout, p.stderr))
            return p.returncode == 0, p.stdout + p.stderr

        def print_file(path):
            with zipfile.ZipFile(path) as z:
                self.assertEqual(["print.gcode", "meta.json"], z.namelist())

        for mode in (0o444, 0o400):
            with self.subTest(mode=oct(mode)):
                special_outputs.check_read_only_refused(self, os.path.join(self.dir, "user-%o" % mode),
                                                        "out.palvorin", write, check=print_file, mode=mode)

    def test_killed_mid_write_keeps_the_old_file_and_leaves_nothing(self):
        # The toolpath is a pipe the test feeds, so the tool is stopped halfway through its archive.
        self.file("out.palvorin", b"previous")
        fifo = os.path.join(self.dir, "slow.gcode")
        os.mkfifo(fifo)
        for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
            proc = subprocess.Popen([PROGRAM, self.out, fifo, self.meta, ""], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            with open(fifo, "wb") as feed:
                feed.write(os.urandom(1 << 20))
                feed.flush()
                time.sleep(0.2)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
            self.assertEqual(-sig, proc.returncode, (sig, out, err))
            with open(self.out, "rb") as f:
                self.assertEqual(b"previous", f.read(), sig)
            self.assertEqual(sorted(["out.palvorin", "part.gcode", "meta.json", "thumbs", "slow.gcode"]),
                             sorted(os.listdir(self.dir)), sig)

    def test_full_disk_says_why_and_keeps_the_old_file(self):
        # A 256 KiB file system of its own, in a mount namespace of its own (needs root; skipped
        # otherwise). One input does not compress or is stored, so the archive cannot fit: the
        # archive write fails while that input is added, and says so, also for a preview.
        disk = os.path.join(self.dir, "disk")
        os.mkdir(disk)
        big = self.file("big.gcode", os.urandom(1 << 20))
        big_meta = self.file("big.json", os.urandom(1 << 20))
        for name in ("thumbnail_55x40.png", "thumbnail_110x80.png", "thumbnail_320x200.png",
                     "thumbnail_140x106.png", "thumbnail_212x300.png"):
            self.file("thumbs/" + name, b"png")
        self.file("thumbs/thumbnail_960x1460.png", os.urandom(1 << 20))
        script = ('mount -t tmpfs -o size=256k tmpfs "$1" || exit 77; printf previous > "$1/out.palvorin"; '
                  '"$2" "$1/out.palvorin" "$3" "$4" "$5"; status=$?; cat "$1/out.palvorin"; echo; ls -A "$1"; '
                  'exit $status')
        line = "ERROR: could not write " + os.path.join(disk, "out.palvorin") + ": No space left on device"
        cases = [
            ("toolpath", (big, self.meta, ""), [line]),
            ("metadata", (self.toolpath, big_meta, ""), [line]),
            ("preview", (self.toolpath, self.meta, self.thumbs),
             ["Adding small thumbnail", "Adding medium thumbnail", "Adding large thumbnail",
              "Adding small thumbnail", "Adding medium thumbnail", line]),
        ]
        for what, inputs, lines in cases:
            r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", disk, PROGRAM, *inputs],
                               capture_output=True, text=True, timeout=60)
            if r.returncode == 77 or "unshare failed" in r.stderr or "Operation not permitted" in r.stderr:
                self.skipTest("cannot mount a small file system here: " + r.stderr.strip())
            self.assertEqual(3, r.returncode, what + ": " + r.stdout + r.stderr)
            self.assertEqual(lines + ["previous", "out.palvorin"], r.stdout.splitlines(), what)

    def lost_output_cases(self):
        for name in ("thumbnail_55x40.png", "thumbnail_110x80.png", "thumbnail_320x200.png",
                     "thumbnail_140x106.png", "thumbnail_212x300.png", "thumbnail_960x1460.png"):
            self.file("thumbs/" + name, b"png")
        # A run that failed already (usage) keeps its own status.
        return [("with previews", [PROGRAM, self.out, self.toolpath, self.meta, self.thumbs], 3),
                ("toolpath only", [PROGRAM, self.out, self.toolpath, "", ""], 3),
                ("usage", [PROGRAM, self.out], 1)]

    def test_lines_the_standard_output_loses_fail_the_run(self):
        special_outputs.check_lost_standard_output(self, "podlinketpack", self.lost_output_cases())
        # The print file itself was written.
        with zipfile.ZipFile(self.out) as z:
            self.assertEqual(["print.gcode"], z.namelist())

    def test_lines_sent_to_a_full_disk_fail_the_run(self):
        special_outputs.check_standard_output_on_a_full_disk(self, os.path.join(self.dir, "disk"), "podlinketpack",
                                                             self.lost_output_cases())


if __name__ == "__main__":
    unittest.main()
