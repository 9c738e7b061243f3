"""podlinketinfo as a whole program: its report of a print file and its exit statuses. Run by CTest
with PODLINKETINFO set to the program."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

PROGRAM = os.environ["PODLINKETINFO"]
SRC = os.environ["TM_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "safefile", "tests"))
sys.path.insert(0, os.path.join(SRC, "podlinket", "tests"))
import special_outputs  # noqa: E402
from declared_empty import FORMS, declared_empty  # noqa: E402

FIXTURES = os.path.join(SRC, "scripts", "demo.d", "fixtures-container")


class PodlinketinfoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.file = os.path.join(cls.tmp.name, "cube.palvorin")
        with zipfile.ZipFile(cls.file, "w") as z:
            z.write(os.path.join(FIXTURES, "cube.gcode"), "print.gcode")
            z.write(os.path.join(FIXTURES, "meta.json"), "meta.json")
        cls.bare = os.path.join(cls.tmp.name, "bare.palvorin")
        with zipfile.ZipFile(cls.bare, "w") as z:
            z.write(os.path.join(FIXTURES, "cube.gcode"), "print.gcode")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_tool(self, *args):
        return subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=30)

    def test_report_and_statuses(self):
        r = self.run_tool(self.file)
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        self.assertIn("toolpath: print.gcode\n", r.stdout)
        self.assertIn("duration_s: 95.5\n", r.stdout)
        r = self.run_tool()
        self.assertEqual((1, "", "usage: podlinketinfo <file.palvorin>\n"), (r.returncode, r.stdout, r.stderr))
        r = self.run_tool(self.bare)
        self.assertEqual(2, r.returncode)
        self.assertTrue(r.stdout.endswith("metadata: none readable\n"), r.stdout)

    def print_file(self, name, method, fillers=0):
        """The cube's print file with its three plain previews, every entry in `method`, and
        `fillers` empty entries after them."""
        path = os.path.join(self.tmp.name, name)
        with zipfile.ZipFile(path, "w", method) as z:
            z.write(os.path.join(FIXTURES, "cube.gcode"), "print.gcode")
            z.write(os.path.join(FIXTURES, "meta.json"), "meta.json")
            for preview in ("thumbnail_55x40.png", "thumbnail_110x80.png", "thumbnail_320x200.png"):
                z.writestr(preview, b"\x89PNG " + preview.encode())
            for i in range(fillers):
                z.writestr(zipfile.ZipInfo("filler/%05d" % i), b"")
        return path

    def test_entries_of_other_methods_do_not_read(self):
        # Without bzip2 in the zip library, nothing of it is read as if it were stored.
        r = self.run_tool(self.print_file("bzip2.palvorin", zipfile.ZIP_BZIP2))
        self.assertEqual((2, "valid: no\ntoolpath: none\nmetadata: none readable\n", ""),
                         (r.returncode, r.stdout, r.stderr))

    def test_a_print_file_of_65535_entries_reads(self):
        # The end record's count says 0xffff, which stands for "that many or more".
        r = self.run_tool(self.print_file("many.palvorin", zipfile.ZIP_DEFLATED, 65530))
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        self.assertTrue(r.stdout.startswith("valid: yes\ntoolpath: print.gcode\n"), r.stdout)
        self.assertIn("duration_s: 95.5\n", r.stdout)

    def declared_empty(self, form):
        """The cube's print file with its toolpath (the first entry) declaring 0 bytes, its data
        and CRC-32 kept (declared_empty.py)."""
        with open(self.print_file("declared-empty.palvorin", zipfile.ZIP_DEFLATED), "rb") as f:
            data = declared_empty(f.read(), form)
        path = os.path.join(self.tmp.name, "declared-empty-%s.palvorin" % form)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_a_toolpath_declared_empty_that_holds_data_is_not_valid(self):
        # No bytes have the CRC-32 of the cube's toolpath: the entry is damaged, and the print
        # file with it. The metadata still reads.
        for form in FORMS:
            with self.subTest(form):
                path = self.declared_empty(form)
                with zipfile.ZipFile(path) as z:
                    self.assertEqual(0, z.getinfo("print.gcode").file_size)
                r = self.run_tool(path)
                self.assertEqual((0, ""), (r.returncode, r.stderr))
                self.assertTrue(r.stdout.startswith("valid: no\ntoolpath: none\n"), r.stdout)
                self.assertIn("duration_s: 95.5\n", r.stdout)

    @unittest.skipUnless(shutil.which("zip"), "Info-ZIP's zip is not installed (scripts/setup.sh)")
    def test_a_print_file_of_zip_dash_fz_reads(self):
        # `zip -fz` leaves every inflated size to a zip64 field, which the zip library does not
        # read itself.
        work = os.path.join(self.tmp.name, "fz")
        os.makedirs(work, exist_ok=True)
        shutil.copy(os.path.join(FIXTURES, "cube.gcode"), os.path.join(work, "print.gcode"))
        shutil.copy(os.path.join(FIXTURES, "meta.json"), os.path.join(work, "meta.json"))
        previews = ["thumbnail_55x40.png", "thumbnail_110x80.png", "thumbnail_320x200.png"]
        for preview in previews:
            with open(os.path.join(work, preview), "wb") as f:
                f.write(b"\x89PNG " + preview.encode())
        path = os.path.join(self.tmp.name, "fz.palvorin")
        subprocess.run(["zip", "-q", "-X", "-fz", path, "print.gcode", "meta.json", *previews],
                       cwd=work, check=True)
        r = self.run_tool(path)
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        self.assertTrue(r.stdout.startswith("valid: yes\ntoolpath: print.gcode\n"), r.stdout)
        self.assertIn("duration_s: 95.5\n", r.stdout)

    def lost_output_cases(self):
        # A run that failed already (no metadata) keeps its own status.
        return [("report", [PROGRAM, self.file], 1), ("no metadata", [PROGRAM, self.bare], 2)]

    def test_a_report_the_standard_output_loses_fails_the_run(self):
        special_outputs.check_lost_standard_output(self, "podlinketinfo", self.lost_output_cases())

    def test_a_report_on_a_full_disk_fails_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            special_outputs.check_standard_output_on_a_full_disk(self, d, "podlinketinfo", self.lost_output_cases())


if __name__ == "__main__":
    unittest.main()
