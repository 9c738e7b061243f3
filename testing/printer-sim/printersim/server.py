"""The simulated printer control service: listeners, connections and the printer side of the
protocol (handshake, authentication, catalogue methods, uploads, downloads, camera frames), driven
by scripted replies and fault switches that the control channel sets."""

import importlib
import importlib.util
import json
import os
import socket
import threading

from .auth import Authentication
from .camera_stream import CameraStream
from .catalogue import Catalogue
from .faults import ScriptedReplies, apply_output
from .framing import MessageReader
from .inbound import Inbound
from .outbound import Outbound
from .protocol import INVALID_PARAMS, METHOD_NOT_FOUND, SimError, _error
from .transcript import Transcript
from .transfers import Transfers


def load_token_checker(spec):
    """``module:function`` or ``/path/file.py:function``: a callable ``check(token, info) -> bool``."""
    target, _, func = spec.rpartition(":")
    if not target or not func:
        raise ValueError("token checker must be MODULE:FUNCTION or FILE.py:FUNCTION")
    if target.endswith(".py"):
        loaded = importlib.util.spec_from_file_location("printer_sim_token_checker", target)
        module = importlib.util.module_from_spec(loaded)
        loaded.loader.exec_module(module)
    else:
        module = importlib.import_module(target)
    return getattr(module, func)


class Config:
    """Behaviour shared by all connections; changed by the control channel under the simulator's lock."""

    def __init__(self):
        self.api_version = "1.11.0"
        self.machine_name = "SimPrinter"
        self.handshake = {}          # extra members of the handshake reply (null removes one)
        self.auth = "none"           # none | token | packet
        self.tokens = set()
        self.token_checker = None
        self.packets = []            # accepted relay packets: {call_id, client_code, printer_id}
        self.packet_checker = None   # or check(packet, info) -> bool, in place of the list
        self.close_on_auth_failure = False
        self.param_check = True
        self.output = {}             # chunk, chunk_delay, reply_delay for every connection
        self.download = {"wait_replies": True}
        self.camera = {"format": "jpeg", "width": 64, "height": 48, "interval": 0.1}
        self.max_raw = 256 * 1024 * 1024

    def check_token(self, token, info):
        if self.token_checker is not None:
            return bool(self.token_checker(token, info))
        return token in self.tokens

    def check_packet(self, packet, info):
        if self.packet_checker is not None:
            return bool(self.packet_checker(packet, info))
        return packet in self.packets

    def packets_configured(self):
        return self.packet_checker is not None or bool(self.packets)

    def auth_configured(self):
        return self.token_checker is not None or bool(self.tokens)


class Rule:
    """A scripted reply for one wire name ("*" for any): one reply spec used ``times`` times (for ever
    when absent), or a queue of specs used once each."""

    def __init__(self, spec):
        self.method = spec.get("method", "*")
        if "replies" in spec:
            self.queue = list(spec["replies"])
            self.times = len(self.queue)
        else:
            self.queue = None
            self.reply = spec.get("reply", {})
            self.times = spec.get("times")

    def take(self):
        if self.times is not None:
            if self.times <= 0:
                return None
            self.times -= 1
        return self.queue.pop(0) if self.queue is not None else dict(self.reply)

    def describe(self):
        return {"method": self.method, "left": self.times}




class Simulator:
    def __init__(self, transcript=None, catalogue=None):
        self.config = Config()
        self.catalogue = catalogue or Catalogue().load()
        self.transcript = transcript or Transcript()
        self.lock = threading.RLock()
        self.rules = []
        self.files = {}              # printer path -> bytes (uploads land here; downloads read here)
        self.connections = []
        self.listeners = []
        self.address = None
        self.tcp_port = None
        self.tcp_host = None
        self.commands = None         # the control commands (set up by the command line)
        self.stopped = threading.Event()

    # -- listening ---------------------------------------------------------------------------------

    def listen_tcp(self, host, port):
        if host == "localhost":
            host = "127.0.0.1"
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        packed = socket.inet_pton(family, host)
        loopback = packed[0] == 127 if family == socket.AF_INET else packed == socket.inet_pton(family, "::1")
        if not loopback:
            raise SimError("refusing to listen on %s: loopback addresses only" % host)
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(16)
        bound = sock.getsockname()
        self.tcp_host = bound[0]
        self.tcp_port = bound[1]
        return self._add_listener(sock, "tcp:%s:%d" % (bound[0], bound[1]))

    def listen_unix(self, path):
        if os.path.exists(path):
            import stat
            if not stat.S_ISSOCK(os.stat(path).st_mode):
                raise SimError("refusing to replace %s: not a socket" % path)
            os.unlink(path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(16)
        return self._add_listener(sock, "unix:" + path, path)

    def _add_listener(self, sock, address, unlink=None):
        self.listeners.append((sock, unlink))
        return address

    def serve(self, address_index=0, handler=None):
        """Starts the accept loop of every listener; ``handler`` overrides what an accepted socket
        becomes (the control channel uses its own)."""
        for sock, _ in self.listeners:
            threading.Thread(target=self._accept_loop, args=(sock, handler), daemon=True).start()

    def _accept_loop(self, sock, handler):
        while not self.stopped.is_set():
            try:
                client, _ = sock.accept()
            except OSError:
                return
            if handler:
                handler(client)
            else:
                self._new_connection(client)

    def _new_connection(self, client):
        if client.family != socket.AF_UNIX:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.lock:
            conn = Connection(self, client, len(self.connections))
            self.connections.append(conn)
        self.transcript.add(conn=conn.index, dir="-", kind="connect")
        conn.start()

    def stop(self):
        self.stopped.set()
        for sock, unlink in self.listeners:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
            if unlink:
                try:
                    os.unlink(unlink)
                except OSError:
                    pass
        for conn in list(self.connections):
            conn.close("simulator stopped")

    # -- scripts -----------------------------------------------------------------------------------

    def take_script(self, method):
        with self.lock:
            for rule in self.rules:
                if rule.method in (method, "*"):
                    spec = rule.take()
                    if spec is not None:
                        return spec
            self.rules = [r for r in self.rules if r.times is None or r.times > 0]
        return None

    def connection(self, index=None):
        with self.lock:
            if index is not None:
                if not 0 <= index < len(self.connections):
                    raise SimError("no connection %r" % index)
                return self.connections[index]
            for conn in reversed(self.connections):
                if not conn.closed:
                    return conn
        raise SimError("no open connection")

    def handshake_result(self, conn):
        cfg = self.config
        result = {
            "machine_name": cfg.machine_name,
            "vid": 9153,
            "pid": 5,
            "iserial": "SIM%04d" % conn.index,
            "ip": self.tcp_host or "127.0.0.1",
            "port": self.tcp_port or 9999,
            "motor_driver_version": "sim",
            "firmware_version": {"major": 1, "minor": 0, "bugfix": 0, "build": 0},
        }
        if cfg.api_version is not None:
            result["api_version"] = cfg.api_version
        for key, value in cfg.handshake.items():
            if value is None:
                result.pop(key, None)
            else:
                result[key] = value
        return result


class Connection(Inbound, Outbound, ScriptedReplies, Authentication, Transfers, CameraStream):
    """One printer connection: a reader thread that frames and handles the host's input, and a
    locked writer that keeps every message whole together with its raw payload. Each part lives in
    its own module; this class holds the state they share and the printer's default answers."""

    def __init__(self, sim, sock, index):
        self.sim = sim
        self.sock = sock
        self.index = index
        self.tx = sim.transcript
        self.reader = MessageReader(self._on_text)
        self.wlock = threading.Lock()
        self.state = threading.Lock()
        self.closed = False
        self.close_reason = None
        self.output = {}
        self.bytes_out = 0
        self.close_at = None
        self.authenticated = False
        self.packet_ok = False
        self.uploads = {}
        self.held = []
        self.next_id = 0
        self.pending = {}            # our request id -> [event, response]
        self.stream_stop = None
        apply_output(self, sim.config.output, new=True)

    def start(self):
        self.thread = threading.Thread(target=self._read_loop, daemon=True)
        self.thread.start()

    # -- default behaviour of the printer ------------------------------------------------------------

    def _default(self, method, params, reply, raw):
        sim = self.sim
        cfg = sim.config
        row = sim.catalogue.get(method)
        if row is None:
            reply.set_error(_error(METHOD_NOT_FOUND, "Method not found", method))
            return
        gate = self._gate(method)
        if gate:
            reply.set_error(gate)
            return
        if cfg.param_check:
            problem = row.check_params(params)
            if problem:
                reply.set_error(_error(INVALID_PARAMS, "Invalid params", problem))
                return
        handler = getattr(self, "_m_" + method, None)
        if handler is not None:
            handler(params, reply, raw)
        else:
            reply.set_result(json.loads(json.dumps(row.reply)))

    def _m_change_machine_name(self, params, reply, raw):
        with self.sim.lock:
            self.sim.config.machine_name = params["machine_name"]
        reply.set_result(None)

    def describe(self):
        return {"conn": self.index, "closed": self.closed, "reason": self.close_reason,
                "authenticated": self.authenticated, "packet_ok": self.packet_ok,
                "bytes_out": self.bytes_out, "held": len(self.held), "uploads": sorted(self.uploads)}
