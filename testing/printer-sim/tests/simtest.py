"""Test helpers: start the simulator as a child process, talk to it as a host would (plain sockets,
a message splitter of the tests' own built on the standard JSON decoder), and drive its control
channel."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(os.path.dirname(HERE), "printer_sim.py")
PYTHON = sys.executable


def _connect(address, timeout=5):
    if address.startswith("unix:"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(address[5:])
        return s
    host, port = address[4:].rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class SimProcess:
    def __init__(self, *args, unix=False):
        self.dir = tempfile.mkdtemp(prefix="printer-sim-test-")
        ready = os.path.join(self.dir, "ready.json")
        where = ["--unix", os.path.join(self.dir, "printer.sock")] if unix else ["--tcp", "127.0.0.1:0"]
        self.proc = subprocess.Popen([PYTHON, SIM, *where, "--ready-file", ready, "--exit-on-stdin-eof", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None:
                shutil.rmtree(self.dir, ignore_errors=True)
                raise RuntimeError("simulator exited: %s" % self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                shutil.rmtree(self.dir, ignore_errors=True)
                raise RuntimeError("simulator did not start")
            time.sleep(0.01)
        with open(ready) as f:
            info = json.load(f)
        self.address = info["address"]
        self.control_address = info["control"]
        self._control_sock = _connect(self.control_address, timeout=30)
        self._control = self._control_sock.makefile("rwb")

    def ctl(self, cmd, **fields):
        """A control command; raises on {"ok": false} unless the test asks for the answer."""
        line = dict(cmd=cmd, **fields)
        self._control.write(json.dumps(line).encode() + b"\n")
        self._control.flush()
        answer = json.loads(self._control.readline())
        if not answer.pop("ok"):
            raise ControlError(answer["error"])
        return answer

    def events(self, **flt):
        return self.ctl("transcript", **flt)["events"]

    def wait(self, count=1, timeout=5, **flt):
        return self.ctl("wait", count=count, timeout=timeout, **flt)["events"]

    def client(self):
        """A new host connection, with its connection number in the simulator."""
        since = self.ctl("status")["next_seq"]
        c = Client(_connect(self.address))
        c.conn = self.wait(kind="connect", since=since)[0]["conn"]
        return c

    def stop(self):
        try:
            self._control.close()
            self._control_sock.close()
        except OSError:
            pass
        self.proc.stdin.close()  # the lifeline: the simulator stops on end of input
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ControlError(Exception):
    pass


class Client:
    """The host side of one connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.next_id = 0
        self.conn = None

    def send(self, data):
        if not isinstance(data, bytes):
            data = json.dumps(data, separators=(",", ":")).encode()
        self.sock.sendall(data)

    def request(self, method, params=None, raw=b"", req_id=None):
        if req_id is None:
            req_id = self.next_id
            self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": req_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(json.dumps(msg, separators=(",", ":")).encode() + raw)
        return req_id

    def call(self, method, params=None, raw=b""):
        """Sends a request and returns its reply; messages that arrive first are kept in ``inbox``."""
        req_id = self.request(method, {} if params is None else params, raw)
        return self.reply_to(req_id)

    def reply_to(self, req_id):
        while True:
            msg = self.read_message()
            if isinstance(msg, dict) and msg.get("id") == req_id and "method" not in msg:
                return msg
            self.inbox.append(msg)

    @property
    def inbox(self):
        if not hasattr(self, "_inbox"):
            self._inbox = []
        return self._inbox

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def read_message(self, timeout=5):
        decoder = json.JSONDecoder()
        while True:
            text = self.buf.lstrip()
            if text:
                # Raw bytes may follow the message: decode leniently, and count what was used.
                decoded = text.decode("utf-8", "surrogateescape")
                try:
                    obj, end = decoder.raw_decode(decoded)
                except ValueError:
                    obj = None
                if obj is not None:
                    consumed = len(decoded[:end].encode("utf-8", "surrogateescape"))
                    self.buf = text[consumed:]
                    return obj
            self._fill(timeout)

    def read_raw(self, n, timeout=5):
        while len(self.buf) < n:
            self._fill(timeout)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_to_end(self, timeout=5):
        """Everything until the simulator closes the connection."""
        try:
            while True:
                self._fill(timeout)
        except (EOFError, ConnectionResetError):
            pass
        data, self.buf = self.buf, b""
        return data

    def close(self):
        self.sock.close()


class SimTestCase(unittest.TestCase):
    """One simulator for the whole class; every test starts from its start-up configuration."""

    sim_args = ()
    unix = False

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess(*cls.sim_args, unix=cls.unix)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.ctl("reset")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self):
        c = self.sim.client()
        self.clients.append(c)
        return c
