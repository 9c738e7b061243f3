#!/usr/bin/env python3
"""Command line of velomarate: options, outputs and exit statuses (run by CTest)."""

import gzip
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["VELOMARATE"]
SRC = os.environ["TM_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "safefile", "tests"))
import special_outputs  # noqa: E402
FIXTURES = os.path.join(SRC, "acceleration", "tests", "fixtures")
XY = os.path.join(FIXTURES, "xy_4axis.json")


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


class Velomarate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cube = os.path.join(cls.tmp.name, "cube.json")
        subprocess.run([sys.executable, os.path.join(SRC, "platform/tracklet/tools/make_toolpath.py"),
                        "--size", "6", "--layers", "3", "-o", cls.cube], check=True)
        cls.dwell = os.path.join(cls.tmp.name, "dwell.json")
        with open(cls.dwell, "w") as f:
            f.write('[{"type": "dwell", "seconds": 2.5}]')

    def test_help_and_version(self):
        code, out, err = run("--help", "--version")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Usage: velomarate [OPTIONS] input\nOptions:\n"), out)
        self.assertIn("--update-extruder-params", out)
        self.assertNotIn("--input", out)
        self.assertEqual(run("--version"), (0, "1.1.0\n", ""))
        code, out, err = run("--help", "--bogus")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Command line option error: "), err)

    def test_command_line_errors(self):
        cases = [
            ([self.cube], "Command line option error: "),  # no --config (found before the missing input)
            ([], "Command line option error: "),
            (["-c", XY], "Error: no input file specified"),
            (["-c", XY, self.cube, self.cube], "Command line option error: "),
            (["-c", XY, "-l", "Info", self.cube], "Command line option error: "),
            (["-c", XY, "-l", "info", "-l", "info", self.cube], "Command line option error: "),
            (["-c", XY, "-o"], "Command line option error: "),
        ]
        for args, prefix in cases:
            code, out, err = run(*args)
            self.assertEqual(code, 1, args)
            self.assertTrue(err.startswith(prefix), (args, err))
            self.assertEqual(out, "")

    def test_missing_config_and_input(self):
        code, out, err = run("-c", "/nonexistent.json", "-t", self.cube)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "The following exception occurred: Error parsing json file: /nonexistent.json\n")
        code, out, err = run("-c", XY, "-t", "/nonexistent/toolpath.json")
        self.assertEqual((code, out), (1, ""))  # a failed run prints no time
        self.assertEqual(err, "The following exception occurred: Parse error: cannot open toolpath file "
                              "\"/nonexistent/toolpath.json\": No such file or directory\n")

    def test_inputs_are_waited_for_as_by_any_program_but_a_configuration_without_end_is_refused(self):
        # A FIFO whose writer opens it only after the tool has started, and sends the toolpath a
        # moment later still.
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "late.json")
            os.mkfifo(fifo)
            with open(self.cube) as f:
                toolpath = f.read()
            proc = subprocess.Popen([TOOL, "-c", XY, "-t", fifo], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            feed = -1
            while feed < 0 and proc.poll() is None:  # a tool that gave up has no FIFO open
                try:
                    feed = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    time.sleep(0.05)
            if feed >= 0:
                os.set_blocking(feed, True)
                time.sleep(0.5)
                with os.fdopen(feed, "w") as f:
                    f.write(toolpath)
            out, err = proc.communicate(timeout=30)
            self.assertEqual((proc.returncode, err), (0, ""))
            self.assertEqual(out, run("-c", XY, "-t", self.cube)[1])
        # /dev/zero as the configuration is refused at its bound; in a child that may take 1 GiB
        # of address space, so that a read without end fails the test rather than the machine (not
        # under a sanitizer, whose shadow memory needs far more; the timeout bounds it there).
        with open(TOOL, "rb") as f:
            binary = f.read()
        sanitized = b"libasan.so" in binary or b"libtsan.so" in binary

        def small():
            import resource
            if not sanitized:
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        p = subprocess.run([TOOL, "-c", "/dev/zero", "-t", self.cube], capture_output=True, text=True,
                           timeout=60, preexec_fn=small)
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(p.stderr, "The following exception occurred: Error parsing json file: /dev/zero\n")

    def test_modes(self):
        code, out, err = run("-c", XY, "-t", self.cube)
        self.assertEqual((code, err), (0, ""))
        plain = float(out)
        code, out, _ = run("-c", XY, "-t", "--real-world-time", "--sequence-index", self.cube)
        self.assertAlmostEqual(float(out) / plain, 1.05, places=4)
        code, out, err = run("-c", XY, "--time", "--fast-test", self.cube)  # time wins
        self.assertAlmostEqual(float(out), plain, places=4)
        self.assertEqual(run("-c", XY, "-f", self.cube), (0, "", ""))
        code, out, err = run("-c", XY, "-f", "-b", self.cube)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("Time: "), out)
        code, out, err = run("-c", XY, "--real-world-time", self.dwell)  # a log, unchanged by the flag
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines()[0].split()[0], "x:")
        code, out2, _ = run("-c", XY, "-s", self.dwell)
        self.assertEqual(len(out2.splitlines()[0].split()), len(out.splitlines()[0].split()) + 1)

    def test_log_levels(self):
        # Missing optional keys of the fixture are warnings on the planner's channel.
        code, out, err = run("-c", XY, "-t", "-l", "warning", self.dwell)
        self.assertIn("[warning] acceleration: root[\"acceleration\"] missing key", err)
        self.assertRegex(out, r"^[0-9.]+\n$")
        _, _, err = run("-c", XY, "-t", "-l", "trace", self.dwell)
        self.assertIn("[info]", err)
        self.assertNotIn("Expend Buffer", err)  # the simulator's records carry no channel
        for level in ("error", "fatal"):
            self.assertEqual(run("-c", XY, "-t", "-l", level, self.dwell)[2], "")
        config = os.path.join(self.tmp.name, "broken.json")
        with open(XY) as f:
            c = json.load(f)
        c["acceleration"]["rate_mm_per_s_sq"]["x"] = "fast"
        with open(config, "w") as f:
            json.dump(c, f)
        code, _, err = run("-c", config, "-t", "-l", "error", self.dwell)
        self.assertEqual(code, 1)
        self.assertIn("[error]", err)
        code, _, err = run("-c", config, "-t", "-l", "fatal", self.dwell)
        self.assertEqual(err, "The following exception occurred: LoadPrinterSettings encountered an error: "
                              "machine::kJsonConfigValueError, run with logging to diagnose\n")

    def test_output_file(self):
        target = os.path.join(self.tmp.name, "time.txt")
        self.assertEqual(run("-c", XY, "-t", "-o", target, self.dwell), (0, "", ""))
        with open(target) as f:
            first = f.read()
        self.assertRegex(first, r"^[0-9.]+\n$")
        # A failed run leaves the earlier file as it was, and no partial file beside it.
        code, _, _ = run("-c", XY, "-t", "-o", target, "/nonexistent.json")
        self.assertEqual(code, 1)
        with open(target) as f:
            self.assertEqual(f.read(), first)
        self.assertEqual([n for n in os.listdir(self.tmp.name) if "partial" in n], [])
        self.assertEqual(run("-c", XY, "-t", "-o", "-", self.dwell)[1], first)

    def test_a_failed_estimate_prints_no_time(self):
        # The moves before the fault are planned, but the run failed: no partial time.
        broken = os.path.join(self.tmp.name, "broken_end.json")
        with open(self.cube) as f:
            text = f.read()
        with open(broken, "w") as f:
            f.write(text[: len(text) // 2] + "\n{\"type\": garbage")
        code, out, err = run("-c", XY, "-t", broken)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("Parse error", err)

    def test_output_killed_mid_run_keeps_the_old_file_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            target = os.path.join(d, "log.txt")
            with open(target, "w") as f:
                f.write("previous")
            fifo = os.path.join(d, "slow.json")
            os.mkfifo(fifo)
            with open(self.cube) as f:
                head = f.read()[:4000]
            for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
                proc = subprocess.Popen([TOOL, "-c", XY, "-o", target, fifo], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                with open(fifo, "w") as feed:
                    feed.write(head)
                    feed.flush()
                    time.sleep(0.3)
                    proc.send_signal(sig)
                    proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, -sig)
                with open(target) as f:
                    self.assertEqual(f.read(), "previous")
                self.assertEqual(sorted(os.listdir(d)), ["log.txt", "slow.json"])

    def test_output_on_a_full_disk_says_why_and_keeps_the_old_file(self):
        # A 12 KiB file system in a mount namespace of its own (needs root; skipped otherwise); the
        # visualisation log of the cube (21 KB) is larger.
        with tempfile.TemporaryDirectory() as d:
            script = ('mount -t tmpfs -o size=12k tmpfs "$1" || exit 77; printf previous > "$1/log.txt"; '
                      '"$2" -c "$3" -o "$1/log.txt" "$4"; status=$?; cat "$1/log.txt"; echo; ls -A "$1"; '
                      'exit $status')
            p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", d, TOOL, XY, self.cube],
                               capture_output=True, text=True, timeout=60)
            if p.returncode == 77 or "unshare failed" in p.stderr or "Operation not permitted" in p.stderr:
                self.skipTest("cannot mount a small file system here: " + p.stderr.strip())
            self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
            self.assertIn("No space left on device", p.stderr)
            self.assertEqual(p.stdout.splitlines(), ["previous", "log.txt"])

    def test_outputs_that_are_not_regular_files_are_written_in_place(self):
        # The visualisation log of the cube, as it goes to the standard output.
        code, log, _ = run("-c", XY, "-o", "-", self.cube)
        self.assertEqual(code, 0)

        def same_log(data, what):
            self.assertEqual(data.decode(), log, what)

        with tempfile.TemporaryDirectory() as d:
            special_outputs.check_written_in_place(
                self, d, lambda out: subprocess.run([TOOL, "-c", XY, "-o", out, self.cube], capture_output=True,
                                                    timeout=60), same_log)

    def test_a_name_swapped_on_its_way_into_place_is_explained(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "time.txt")
            special_outputs.check_swap_is_explained(
                self, d, lambda out, env: subprocess.run([TOOL, "-c", XY, "-t", "-o", out, self.dwell],
                                                         capture_output=True, text=True, timeout=60, env=env),
                "time.txt", "Cannot write output file: %s: %s\n" % (out, special_outputs.SWAPPED))

    def lost_output_cases(self):
        return [(what, [TOOL, *args], 1) for what, args in (
            ("log", ["-c", XY, self.cube]), ("log through -o -", ["-c", XY, "-o", "-", self.cube]),
            ("time", ["-c", XY, "-t", self.cube]), ("benchmark", ["-c", XY, "-f", "-b", self.cube]),
            ("help", ["--help"]), ("version", ["--version"]))]

    def test_a_result_the_standard_output_loses_fails_the_run(self):
        special_outputs.check_lost_standard_output(self, "velomarate", self.lost_output_cases())

    def test_a_result_on_a_full_disk_fails_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            special_outputs.check_standard_output_on_a_full_disk(self, d, "velomarate", self.lost_output_cases())

    def test_a_read_only_output_of_an_ordinary_user_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            dwell = os.path.join(d, "dwell.json")  # where nobody may read it
            with open(self.dwell) as f, open(dwell, "w") as out:
                out.write(f.read())

            def write(out, nobody):
                p = subprocess.run([TOOL, "-c", XY, "-t", "-o", out, dwell], capture_output=True, text=True,
                                   timeout=60, preexec_fn=special_outputs.become_nobody if nobody else None)
                return p.returncode == 0, p.stdout + p.stderr

            def written(path):
                with open(path) as f:
                    self.assertEqual(2.5, float(f.read()))

            out = os.path.join(d, "user", "time.txt")
            special_outputs.check_read_only_refused(
                self, os.path.join(d, "user"), "time.txt", write,
                "Cannot write output file: %s: Permission denied\n" % out, written)

    def test_known_durations(self):
        # Times derived by hand for the xy fixture (x and y: 2000 mm/s^2, at most 15 mm/s of speed
        # change at a junction); the allowance covers the rounding of each leg to whole ticks.
        def toolpath(name, commands):
            path = os.path.join(self.tmp.name, name + ".json")
            with open(path, "w") as f:
                json.dump(commands, f)
            return path

        def move(x, y):
            return {"type": "move", "target": {"x": x, "y": y}, "feedrate": 100}

        cases = [
            # 100 mm at 100 mm/s from rest to rest: ramps of v/a = 0.05 s each cover v^2/a = 5 mm
            # together, the 95 mm left take 0.95 s: 0.05 + 0.95 + 0.05 = L/v + v/a = 1.05 s.
            ("long", [move(100, 0)], 1.05),
            # A 20 mm square at 100 mm/s: at each 90-degree corner one axis stops and the other
            # starts, so the corner is taken at the largest allowed change, u = 15 mm/s. A side
            # ramping from u0 to v and down to u1 takes L/v + ((v-u0)^2 + (v-u1)^2) / (2av); the
            # four sides have two ends at rest and six at u: 4 * 0.2 + (2 * 100^2 + 6 * 85^2) / 400000
            # = 0.8 + 0.05 + 0.108375 = 0.958375 s.
            ("square", [move(20, 0), move(20, 20), move(0, 20), move(0, 0)], 0.958375),
            # A dwell takes its own time, a temperature wait a fixed 14 s whatever the temperature.
            ("dwell", [{"type": "dwell", "seconds": 2.5}], 2.5),
            ("wait", [{"type": "wait_temperature", "tool": 0, "celsius": 215}], 14.0),
        ]
        for name, commands, seconds in cases:
            code, out, err = run("-c", XY, "-t", toolpath(name, commands))
            self.assertEqual((code, err), (0, ""), name)
            self.assertAlmostEqual(float(out), seconds, delta=5e-4, msg=name)

    def test_extruder_profile_merge(self):
        with open(XY) as f:
            c = json.load(f)
        c["extruder_profiles"] = {"attached_extruders": [], "supported_extruders": {}}
        config = os.path.join(self.tmp.name, "profiles.json")
        with open(config, "w") as f:
            json.dump(c, f)
        code, _, err = run("-c", config, "-t", "--update-extruder-params", self.dwell)
        self.assertEqual((code, err), (1, "The following exception occurred: Missing key: id\n"))
        c["extruder_profiles"] = {"attached_extruders": [{"id": 3}], "supported_extruders": {"3": "p"},
                                  "p": {"max_speed_mm_per_second": {"a": 30}, "steps_per_mm": {"a": -96},
                                        "materials": {}}}
        with open(config, "w") as f:
            json.dump(c, f)
        code, _, err = run("-c", config, "-t", "--update-extruder-params", self.dwell)
        self.assertEqual((code, err), (1, "The following exception occurred: no materials!!!\n"))
        self.assertEqual(run("-c", config, "-t", self.dwell)[0], 0)  # without the switch the profiles are ignored


SHARED = os.environ.get("TM_SHARED_DATA") or os.path.join(SRC, "..", "shared", "data")
TOOLPATHS = os.path.join(SHARED, "toolpaths")
CONVERTER = os.path.join(SHARED, "..", "tools", "gcode2toolpath.py")
# (lines, sha256) of `velomarate -s` on the converted torus with prusa_mk3s_like.json, per solver.
TORUS_LOG_ITERATIVE = (2567435, "72685d975a807e912407234cdbc0ce9f58b736ac720fc1efa0cab3d642388b35")
TORUS_LOG_EXACT = (2529853, "6ebad95f26bea1e8fe0127af97f22dc83e5875f063398c26ac67221d3172213b")


@unittest.skipUnless(os.path.isdir(TOOLPATHS) and os.path.isfile(CONVERTER),
                     "no ../shared/data/toolpaths or ../shared/tools/gcode2toolpath.py beside the checkout")
class RealPrints(unittest.TestCase):
    """Slicer output no one here planned: the check mode passes and the time is the slicer's."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cube = os.path.join(cls.tmp.name, "cube30.json")
        subprocess.run([sys.executable, CONVERTER, os.path.join(TOOLPATHS, "cube30_absE.gcode"), "-o", cls.cube,
                        "--quiet"], check=True, timeout=120)
        cls.torus = os.path.join(cls.tmp.name, "torus140.json")
        with gzip.open(os.path.join(TOOLPATHS, "torus140.gcode.gz"), "rb") as gcode:
            subprocess.run([sys.executable, CONVERTER, "-", "-o", cls.torus, "--quiet"], input=gcode.read(),
                           check=True, timeout=120)
        with open(os.path.join(TOOLPATHS, "prusa_mk3s_like.json")) as f:
            config = json.load(f)
        cls.configs = {}
        for solver in ("iterative", "exact"):
            config["acceleration"]["impulse_solver"] = solver
            cls.configs[solver] = os.path.join(cls.tmp.name, solver + ".json")
            with open(cls.configs[solver], "w") as f:
                json.dump(config, f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_sliced_cube_passes_the_check_with_the_slicers_time(self):
        for solver, config in self.configs.items():
            self.assertEqual(run("-c", config, "--fast-test", self.cube), (0, "", ""), solver)
            code, out, err = run("-c", config, "-t", self.cube)
            self.assertEqual((code, err), (0, ""))
            self.assertLess(abs(float(out) / 2647 - 1), 0.02, solver)  # the slicer's 44m 7s

    def test_torus_log_is_unchanged(self):
        # Every leg of the sliced torus, with parser indexes, digested: a change of speed work must
        # leave each line as it was. The digests were taken before the parser got its own thread.
        torus = self.torus
        expected = {"iterative": TORUS_LOG_ITERATIVE, "exact": TORUS_LOG_EXACT}
        for solver, config in self.configs.items():
            with subprocess.Popen([TOOL, "-c", config, "-s", torus], stdout=subprocess.PIPE) as p:
                digest = hashlib.sha256()
                lines = 0
                for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
                    digest.update(chunk)
                    lines += chunk.count(b"\n")
            self.assertEqual(p.returncode, 0, solver)
            self.assertEqual((lines, digest.hexdigest()), expected[solver], solver)

    def test_torus_passes_the_check_on_every_machine_fixture(self):
        # Short legs on machines whose extruder ticks are four gantry ticks (the planner's period is
        # the longest) show the whole-tick rounding of their acceleration and the 1 % speed clamp.
        for name in sorted(os.listdir(FIXTURES)):
            self.assertEqual(run("-c", os.path.join(FIXTURES, name), "--fast-test", self.torus),
                             (0, "", ""), name)

    def test_fault_reproducers(self):
        # (file, seconds): the first block from rest, a short block between junctions, a corner with
        # smoothing on, a slow split move; every one passes the check with both configurations.
        cases = [("first_block_2moves.json", 0.2449), ("accel_spike_3moves.json", 0.2491),
                 ("smooth_corner_2moves.json", 0.4853), ("slow_split_11mm.json", 55.0005)]
        for config in (os.path.join(TOOLPATHS, "prusa_mk3s_like.json"),
                       os.path.join(TOOLPATHS, "prusa_mk3s_like_smooth.json")):
            for name, seconds in cases:
                path = os.path.join(TOOLPATHS, name)
                self.assertEqual(run("-c", config, "--fast-test", path), (0, "", ""), name)
                code, out, _ = run("-c", config, "-t", path)
                self.assertEqual(code, 0)
                self.assertAlmostEqual(float(out), seconds, delta=0.0002, msg=(config, name))


if __name__ == "__main__":
    unittest.main(verbosity=1)
