"""Scripted replies, fault switches, messages the printer starts, the transcript and the command line."""

import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

from simtest import PYTHON, SIM, ControlError, SimProcess, SimTestCase


class ScriptTest(SimTestCase):
    def test_scripted_results_errors_and_malformed_replies(self):
        self.sim.ctl("script", method="ping", replies=[
            {"result": {"x": 1}},
            {"error": {"code": 1001, "message": "Printer busy", "data": {"why": "printing"}}},
            {"text": '{"jsonrpc":"2.0","id":$id}'},
            {"text": '{"jsonrpc":"2.0","id":$id,"result":true,"error":{"code":1,"message":"m"}}'},
        ])
        c = self.client()
        self.assertEqual(c.call("ping")["result"], {"x": 1})
        self.assertEqual(c.call("ping")["error"], {"code": 1001, "message": "Printer busy", "data": {"why": "printing"}})
        self.assertEqual(c.call("ping"), {"jsonrpc": "2.0", "id": 2})
        self.assertEqual(set(c.call("ping")), {"jsonrpc", "id", "result", "error"})
        self.assertTrue(c.call("ping")["result"])  # the queue is used up: back to the default

    def test_times_wildcards_and_no_reply(self):
        self.sim.ctl("script", method="*", times=1, reply={"none": True})
        self.sim.ctl("script", method="get_config", times=2, reply={"result": 5})
        c = self.client()
        c.request("wifi_scan")  # taken by the wildcard: never answered
        self.assertEqual([c.call("get_config")["result"] for _ in range(3)], [5, 5, {"sound": True, "units": "mm"}])
        with self.assertRaises(socket.timeout):
            c.read_message(timeout=0.2)
        self.sim.ctl("script", method="ping", reply={"result": False})
        self.sim.ctl("clear_scripts", method="ping")
        self.assertTrue(c.call("ping")["result"])

    def test_replies_out_of_order(self):
        c = self.client()
        # By delay: the first request is answered last.
        self.sim.ctl("script", method="ping", replies=[{"delay": 0.3}, {}])
        c.request("ping")
        c.request("ping")
        self.assertEqual([c.read_message()["id"] for _ in range(2)], [1, 0])
        # By holding: three replies held, then written in reverse.
        self.sim.ctl("script", method="ping", times=3, reply={"hold": {"count": 3, "order": "reverse"}})
        ids = [c.request("ping") for _ in range(3)]
        self.assertEqual([c.read_message()["id"] for _ in range(3)], ids[::-1])
        # Held until released by a command, in the order it names.
        self.sim.ctl("script", method="get_config", times=2, reply={"hold": True, "result": "held"})
        a, b = c.request("get_config"), c.request("get_config")
        # Only the held get_config count: the pings above were held on this connection too.
        self.sim.wait(conn=c.conn, kind="held", method="get_config", count=2)
        self.assertEqual(self.sim.ctl("release", order=[b, a])["released"], [b, a])
        self.assertEqual([c.read_message()["id"] for _ in range(2)], [b, a])

    def test_then_and_raw_after_a_reply(self):
        self.sim.ctl("script", method="ping", times=1, reply={
            "raw_text": "RAW", "then": [{"cmd": "notify", "method": "state_notification", "params": {"info": {"s": 1}}}]})
        c = self.client()
        c.request("ping")
        self.assertEqual(c.read_message()["result"], True)
        self.assertEqual(c.read_raw(3), b"RAW")
        self.assertEqual(c.read_message(), {"jsonrpc": "2.0", "method": "state_notification", "params": {"info": {"s": 1}}})

    def test_bad_commands_are_refused(self):
        for cmd, fields in [("nope", {}), ("script", {"reply": {"resutl": 1}}), ("script", {"reply": {"close": "x"}}),
                            ("set", {"colour": 1}), ("wait", {"kind": "never", "timeout": 0.05}),
                            ("notify", {"method": "x", "conn": 99})]:
            with self.subTest(cmd=cmd):
                with self.assertRaises(ControlError):
                    self.sim.ctl(cmd, **fields)


class ConnectionFaultTest(SimTestCase):
    def test_close_around_a_reply(self):
        cases = [("before", b""), ("mid", None), ("after", None), ("reset", None)]
        for mode, want in cases:
            with self.subTest(mode=mode):
                self.sim.ctl("script", method="ping", times=1, reply={"close": mode})
                c = self.client()
                c.request("ping")
                got = c.read_to_end()
                full = b'{"jsonrpc":"2.0","id":0,"result":true}'
                if mode == "mid":
                    self.assertEqual(got, full[:len(full) // 2])
                elif mode in ("after", "reset"):
                    self.assertEqual(got, full)
                else:
                    self.assertEqual(got, want)
                self.assertEqual(len(self.sim.wait(conn=c.conn, kind="close")), 1)

    def test_one_byte_writes_and_close_after_bytes(self):
        c = self.client()
        self.sim.ctl("output", conn=c.conn, chunk=1, chunk_delay=0.002)
        c.request("handshake")
        reads = 0
        while True:
            c._fill(5)
            reads += 1
            try:
                msg = json.loads(c.buf)
                break
            except ValueError:
                continue
        self.assertIn("api_version", msg["result"])
        self.assertGreater(reads, 10)

        self.sim.ctl("output", conn=c.conn, chunk=None, close_after=10)
        c.buf = b""
        c.request("ping")
        self.assertEqual(c.read_to_end(), b'{"jsonrpc"')
        self.assertEqual(self.sim.events(conn=c.conn, dir="out", method="ping")[-1]["partial"], 10)

    def test_garbage_huge_messages_and_write_shutdown(self):
        c = self.client()
        self.assertEqual(self.sim.ctl("send", text="\x01garbage}]", repeat=3)["length"], 30)
        self.assertEqual(c.read_raw(30), b"\x01garbage}]" * 3)
        n = self.sim.ctl("send", huge=2_000_000)["length"]
        self.assertGreater(n, 2_000_000)
        self.assertEqual(len(c.read_message(timeout=10)["params"]["info"]), 2_000_000)
        self.sim.ctl("send", text="[", repeat=100000)
        self.assertEqual(c.read_raw(100000), b"[" * 100000)
        self.sim.ctl("close", mode="write")
        self.assertEqual(c.read_to_end(), b"")
        c.send(b'{"jsonrpc":"2.0","method":"ping"}')  # the simulator still reads
        self.sim.wait(conn=c.conn, dir="in", method="ping")

    def test_host_that_closes_mid_message(self):
        c = self.client()
        c.send(b'{"jsonrpc":"2.0","id":1,"method":"put_init","params":{"file_path":"/x","file_id":"1","block_size":9')
        c.close()
        self.clients.remove(c)
        close = self.sim.wait(conn=c.conn, kind="close")[0]
        self.assertEqual(close["reason"], "peer closed")
        self.assertGreater(self.sim.events(conn=c.conn, kind="truncated")[0]["length"], 50)


class PrinterMessagesTest(SimTestCase):
    def test_notifications_with_raw_bytes_and_requests(self):
        c = self.client()
        self.sim.ctl("notify", method="error_notification", params={"code": 1001, "error_id": 7, "source": {"a": 1}},
                     raw_text="xy", count=2)
        for _ in range(2):
            self.assertEqual(c.read_message()["params"]["error_id"], 7)
            self.assertEqual(c.read_raw(2), b"xy")

        # A request of the printer's: the control command waits for the host's answer.
        import threading
        answer = {}
        t = threading.Thread(target=lambda: answer.update(self.sim.ctl("request", method="get_raw",
                                                                        params={"id": "5", "length": 1}, raw_text="z")))
        t.start()
        msg = c.read_message()
        self.assertEqual(c.read_raw(1), b"z")
        c.send({"jsonrpc": "2.0", "id": msg["id"], "result": None})
        t.join(5)
        self.assertEqual(answer["response"], {"jsonrpc": "2.0", "id": msg["id"], "result": None})
        c.send({"jsonrpc": "2.0", "id": 12345, "result": 1})
        self.assertTrue(self.sim.wait(conn=c.conn, dir="in", kind="response", id=12345)[0]["unmatched"])


class CommandLineTest(unittest.TestCase):
    def test_transcript_file_and_lifeline(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.jsonl")
            sim = SimProcess("--transcript", path, unix=True)
            c = sim.client()
            c.call("ping")
            c.close()
            sock = sim.address[5:]
            sim.stop()  # closing its standard input stops it
            self.assertEqual(sim.proc.returncode, 0)
            self.assertFalse(os.path.exists(sock))
            with open(path) as f:
                kinds = [json.loads(line)["kind"] for line in f]
            self.assertEqual(kinds[:3], ["connect", "request", "response"])

    def test_refuses_addresses_off_loopback_and_bad_options(self):
        for args in (["--tcp", "0.0.0.0:0"], ["--tcp", "192.0.2.1:0"], ["--unix", "/tmp/x", "--tcp", "127.0.0.1:0"],
                     ["--tcp", "127.0.0.1:0", "--control", "tcp:0.0.0.0:0"]):
            with self.subTest(args=args):
                p = subprocess.run([PYTHON, SIM, *args], capture_output=True, timeout=10)
                self.assertEqual(p.returncode, 2, p.stderr)

    def test_ready_line_and_sigterm(self):
        # With the lifeline, SIGTERM arrives while a thread waits on standard input.
        for extra in ([], ["--exit-on-stdin-eof"]):
            with self.subTest(args=extra):
                p = subprocess.Popen([PYTHON, SIM, "--tcp", "127.0.0.1:0", "--api-version", "2.0.0", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    line = p.stdout.readline().decode()
                    self.assertRegex(line, r"^printer_sim ready tcp:127\.0\.0\.1:\d+ control tcp:127\.0\.0\.1:\d+\n$")
                    p.terminate()
                    self.assertEqual(p.wait(5), 0)
                    self.assertNotIn(b"Fatal Python error", p.stderr.read())
                finally:
                    p.kill()
                    p.wait()
                    for f in (p.stdin, p.stdout, p.stderr):
                        f.close()


if __name__ == "__main__":
    unittest.main()
