"""The real porthop with the real udev monitor: copied beside a usb_daemon.sh that records its
arguments, it ends after its 10 seconds with status 0, starting the script once for the pending
event the service manager hands over and never without one."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PORTHOP = os.environ["PORTHOP"]
SCRIPT = 'printf "%s\\n" "$@" >> "$(dirname "$0")/launched"\n'


class PorthopProgram(unittest.TestCase):
    def test_runs_ten_seconds_and_launches_once_per_pending_event(self):
        with tempfile.TemporaryDirectory(prefix="porthop-") as quiet, \
                tempfile.TemporaryDirectory(prefix="porthop-") as busy:
            runs = []
            for folder, args, pending in ((quiet, [], None), (busy, ["A", "B"], "1")):
                shutil.copy(PORTHOP, folder)
                with open(os.path.join(folder, "usb_daemon.sh"), "w") as f:
                    f.write(SCRIPT)
                env = dict(os.environ)
                env.pop("PORTHOP_PENDING_EVENTS", None)
                if pending:
                    env["PORTHOP_PENDING_EVENTS"] = pending
                begin = time.monotonic()
                proc = subprocess.Popen([os.path.join(folder, "porthop"), *args], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                runs.append((folder, proc, begin))
            results = []
            for folder, proc, begin in runs:
                out, err = proc.communicate(timeout=90)
                results.append((folder, proc.returncode, time.monotonic() - begin, err))
            for folder, status, elapsed, err in results:
                self.assertEqual(status, 0, err)
                # It runs its 10 s, not less; more than a minute only if it did not end by itself.
                self.assertGreaterEqual(elapsed, 9.9, err)
                self.assertLess(elapsed, 60, err)
                for line in err.splitlines():
                    self.assertTrue(line.startswith("Launching '/bin/bash (")
                                    or line.startswith("porthop: no USB events will be seen: "),
                                    line)
            quiet_err, busy_err = results[0][3], results[1][3]
            self.assertNotIn("Launching", quiet_err)
            self.assertFalse(os.path.exists(os.path.join(quiet, "launched")))
            script = os.path.join(os.path.realpath(busy), "usb_daemon.sh")
            self.assertIn(f"Launching '/bin/bash (\"{script}\", \"-p\", \"A\")'", busy_err)
            for _ in range(100):  # the script is not waited for
                if os.path.exists(os.path.join(busy, "launched")):
                    break
                time.sleep(0.05)
            with open(os.path.join(busy, "launched")) as f:
                self.assertEqual(f.read(), "-p\nA\n")
            if "no USB events" in quiet_err:
                print("udev monitor unavailable here:", quiet_err.strip(), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
