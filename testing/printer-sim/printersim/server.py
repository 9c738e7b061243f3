"""The simulated printer control service: listeners, connections and the printer side of the
protocol (handshake, authentication, catalogue methods, uploads, downloads, camera frames), driven
by scripted replies and fault switches that the control channel sets."""

import base64
import importlib
import importlib.util
import json
import os
import socket
import threading
import time
import zlib

from . import camera
from .catalogue import Catalogue
from .framing import MessageReader, MessageTooLarge
from .transcript import Transcript

# Error codes of the simulated service (the JSON-RPC ones, and its own in the server range).
PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
TRANSFER_ERROR = -32000
NOT_AUTHENTICATED = -32001
AUTH_FAILED = -32002

CANCELLED_CRC = 0xFFFFFFFF


class SimError(Exception):
    """A control command that cannot be carried out."""


class ConnectionClosed(SimError):
    pass


def _dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _error(code, message, data=None):
    err = {"code": code, "message": message}
    if data is not None:
        err["data"] = data
    return err


def _bytes_of(spec, key="text", b64key="b64"):
    """Bytes given by a command as text (UTF-8) or base64, optionally repeated."""
    if b64key in spec:
        data = base64.b64decode(spec[b64key])
    elif key in spec:
        data = spec[key].encode("utf-8")
    else:
        data = b""
    return data * int(spec.get("repeat", 1))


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


class Reply:
    """A reply about to be written: the message (or literal bytes), what comes after it, and how."""

    def __init__(self, conn, req_id, spec):
        self.conn = conn
        self.id = req_id
        self.spec = spec
        self.message = None
        self.data = None
        self.after = []   # functions run once the reply is written (downloads, camera frames)
        self.method = None

    def set_result(self, value):
        self.message = {"jsonrpc": "2.0", "id": self.id, "result": value}

    def set_error(self, err):
        self.message = {"jsonrpc": "2.0", "id": self.id, "error": err}

    def bytes(self):
        if self.data is not None:
            return self.data
        return _dumps(self.message)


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


class Connection:
    """One printer connection: a reader thread that frames and handles the host's input, and a
    locked writer that keeps every message whole together with its raw payload."""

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

    # -- input -------------------------------------------------------------------------------------

    def _read_loop(self):
        reason = "peer closed"
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.reader.feed(data)
        except MessageTooLarge as e:
            reason = "message too large (%d bytes)" % e.args[0]
            self.tx.add(conn=self.index, dir="in", kind="invalid", error=reason)
        except OSError as e:
            reason = "socket error: %s" % e
        except SimError:
            reason = self.close_reason or "closed"
        except Exception as e:  # a fault in the simulator must not leave the peer hanging
            reason = "simulator error: %r" % e
            self.tx.add(conn=self.index, dir="-", kind="note", error=reason)
        if not self.closed:
            partial = self.reader.finish()
            if partial:
                self.tx.add(conn=self.index, dir="in", kind="truncated", length=partial)
        self.close(reason)
        self._release_pending()
        try:
            self.sock.close()
        except OSError:
            pass

    def _release_pending(self):
        with self.state:
            pending, self.pending = self.pending, {}
        for slot in pending.values():
            slot[0].set()

    def _on_text(self, text):
        try:
            msg = json.loads(text)
        except (ValueError, RecursionError):  # RecursionError: nesting deeper than the parser goes
            self.tx.add(conn=self.index, dir="in", kind="invalid", error="parse error",
                        text=text[:200].decode("utf-8", "replace"), length=len(text))
            self.write_message({"jsonrpc": "2.0", "id": None, "error": _error(PARSE_ERROR, "Parse error")})
            return
        if isinstance(msg, dict):
            self._on_message(msg)
        elif isinstance(msg, list) and msg:
            self._on_batch(msg)
        else:
            self.tx.add(conn=self.index, dir="in", kind="invalid", error="invalid request",
                        text=text[:200].decode("utf-8", "replace"))
            self.write_message({"jsonrpc": "2.0", "id": None, "error": _error(INVALID_REQUEST, "Invalid Request")})

    def _on_batch(self, items):
        # Batches get their replies as one array; scripted effects other than results and errors do
        # not apply inside them.
        replies = []
        for item in items:
            reply = self._on_message(item, batch=True) if isinstance(item, dict) else \
                {"jsonrpc": "2.0", "id": None, "error": _error(INVALID_REQUEST, "Invalid Request")}
            if reply is not None:
                replies.append(reply)
        if replies:
            self.write_message(replies)

    def _on_message(self, msg, batch=False):
        method = msg.get("method")
        has_id = "id" in msg and msg["id"] is not None
        req_id = msg.get("id")
        if msg.get("jsonrpc") == "2.0" and isinstance(method, str):
            event = {"conn": self.index, "dir": "in", "method": method,
                     "kind": "request" if has_id else "notification"}
            if has_id:
                event["id"] = req_id
            if "params" in msg:
                event["params"] = msg["params"]
            else:
                event["params_absent"] = True
            self.tx.add(**event)
            return self._on_request(method, msg.get("params", {}), req_id if has_id else None, has_id, batch)
        if msg.get("jsonrpc") == "2.0" and ("result" in msg or "error" in msg):
            self._on_response(msg)
            return None
        self.tx.add(conn=self.index, dir="in", kind="invalid", error="invalid request", message=msg)
        reply = {"jsonrpc": "2.0", "id": req_id, "error": _error(INVALID_REQUEST, "Invalid Request")}
        if batch:
            return reply
        self.write_message(reply)
        return None

    def _on_response(self, msg):
        rid = msg.get("id")
        with self.state:
            slot = self.pending.pop(rid, None) if isinstance(rid, int) and not isinstance(rid, bool) else None
        event = {"conn": self.index, "dir": "in", "kind": "response", "id": rid}
        if slot:
            event["method"] = slot[2]
        else:
            event["unmatched"] = True
        for key in ("result", "error"):
            if key in msg:
                event[key] = msg[key]
        self.tx.add(**event)
        if slot:
            slot[1] = msg
            slot[0].set()

    def _on_request(self, method, params, req_id, has_id, batch):
        row = self.sim.catalogue.get(method)
        if row is not None and row.raw_length and not batch:
            # The payload follows on the stream: read it before anything else, then reply.
            length = params.get(row.raw_length) if isinstance(params, dict) else None
            if isinstance(length, bool) or not isinstance(length, int) or length < 0 \
                    or length > self.sim.config.max_raw:
                reply = Reply(self, req_id, {})
                reply.set_error(_error(INVALID_PARAMS, "Invalid params",
                                       "parameter %r must be a byte count" % row.raw_length))
                if has_id:
                    self._send_reply(reply)
                return None

            def on_raw(data):
                self.tx.add(conn=self.index, dir="in", kind="raw", method=method, **self.tx.bytes_fields(data))
                self._handle(method, params, req_id, has_id, batch, raw=data)
            self.reader.expect_raw(length, on_raw)
            return None
        return self._handle(method, params, req_id, has_id, batch)

    def _handle(self, method, params, req_id, has_id, batch, raw=None):
        spec = self.sim.take_script(method) or {}
        reply = Reply(self, req_id, spec)
        reply.method = method
        if "result" in spec:
            reply.set_result(spec["result"])
        elif spec.get("echo"):
            reply.set_result(params)
        elif "error" in spec:
            err = spec["error"]
            reply.set_error(err if isinstance(err, dict) else _error(int(err), "Scripted error"))
        elif "text" in spec or "b64" in spec:
            data = _bytes_of(spec)
            reply.data = data.replace(b"$id", _dumps(req_id))
        elif not spec.get("none"):
            try:
                self._default(method, params, reply, raw)
            except Exception as e:  # a handler fault becomes an error reply, never a dead connection
                reply.set_error(_error(-32603, "Internal error", repr(e)))
        if batch:
            return reply.message if has_id and reply.message is not None else None
        if spec.get("none"):
            self._after_reply(reply)
            return None
        if not has_id:
            # Notifications get no reply; what the handler set up still runs.
            for fn in reply.after:
                fn()
            return None
        self._send_reply(reply)
        return None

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

    def _gate(self, method):
        mode = self.sim.config.auth
        if mode == "packet" and not self.packet_ok and method != "auth_packet":
            return _error(NOT_AUTHENTICATED, "Not authenticated", "auth_packet must come first")
        if mode == "token" and not self.authenticated and method not in ("handshake", "authenticate"):
            return _error(NOT_AUTHENTICATED, "Not authenticated", "authenticate first")
        return None

    def _auth_failed(self, reply, text):
        reply.set_error(_error(AUTH_FAILED, "Authentication failed", text))
        if self.sim.config.close_on_auth_failure:
            reply.after.append(lambda: self.close("authentication failed"))

    def _m_handshake(self, params, reply, raw):
        reply.set_result(self.sim.handshake_result(self))

    def _m_authenticate(self, params, reply, raw):
        cfg = self.sim.config
        if cfg.auth == "token" or cfg.auth_configured():
            # The checker learns the printer id this connection reports (the handshake's "iserial"),
            # which a token of the maker's scheme is bound to.
            printer_id = self.sim.handshake_result(self).get("iserial")
            if not cfg.check_token(params["access_token"], {"conn": self.index, "printer_id": printer_id}):
                self._auth_failed(reply, "access token not accepted")
                return
        self.authenticated = True
        reply.set_result(None)

    def _m_auth_packet(self, params, reply, raw):
        cfg = self.sim.config
        packet = {k: params.get(k) for k in ("call_id", "client_code", "printer_id")}
        if cfg.auth == "packet" or cfg.packets_configured():
            # As for tokens, the checker learns the printer id this printer reports.
            printer_id = self.sim.handshake_result(self).get("iserial")
            if not cfg.check_packet(packet, {"conn": self.index, "printer_id": printer_id}):
                self._auth_failed(reply, "relay packet not accepted")
                return
        self.packet_ok = True
        reply.set_result(None)

    def _m_change_machine_name(self, params, reply, raw):
        with self.sim.lock:
            self.sim.config.machine_name = params["machine_name"]
        reply.set_result(None)

    # Uploads: put_init opens a record, every put_raw appends its payload, put_term checks the
    # length and CRC-32 and stores the file (a cancelled upload, length 0 and CRC 0xFFFFFFFF, is
    # dropped).

    def _m_put_init(self, params, reply, raw):
        fid = params["file_id"]
        if fid in self.uploads:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "file id %s already open" % fid))
            return
        if params["block_size"] <= 0 or params["length"] < 0:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "bad block size or length"))
            return
        self.uploads[fid] = {"path": params["file_path"], "block_size": params["block_size"],
                             "length": params["length"], "data": bytearray()}
        reply.set_result(None)

    def _m_put_raw(self, params, reply, raw):
        up = self.uploads.get(params["file_id"])
        if up is None:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "unknown file id %s" % params["file_id"]))
            return
        if len(raw) > up["block_size"]:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "block larger than the block size"))
            return
        if len(up["data"]) + len(raw) > up["length"]:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "more bytes than announced"))
            return
        up["data"] += raw
        reply.set_result(None)

    def _m_put_term(self, params, reply, raw):
        up = self.uploads.pop(params["file_id"], None)
        if up is None:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "unknown file id %s" % params["file_id"]))
            return
        data = bytes(up["data"])
        if params["length"] == 0 and params["crc"] == CANCELLED_CRC:
            self.tx.add(conn=self.index, dir="-", kind="upload", path=up["path"], cancelled=True,
                        received=len(data))
            reply.set_result(None)
            return
        crc = zlib.crc32(data) & 0xFFFFFFFF
        problem = None
        if params["length"] != up["length"] or len(data) != up["length"]:
            problem = "length mismatch: announced %d, received %d, term %d" % (
                up["length"], len(data), params["length"])
        elif params["crc"] != crc:
            problem = "crc mismatch: received bytes have 0x%08x, term says 0x%08x" % (crc, params["crc"])
        self.tx.add(conn=self.index, dir="-", kind="upload", path=up["path"], cancelled=False,
                    length=len(data), crc32=crc, ok=problem is None)
        if problem:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", problem))
            return
        with self.sim.lock:
            self.sim.files[up["path"]] = data
        reply.set_result(None)

    def _m_get_init(self, params, reply, raw):
        with self.sim.lock:
            data = self.sim.files.get(params["file_path"])
            faults = dict(self.sim.config.download)
        faults.update(reply.spec.get("download", {}))
        if data is None:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "no such file %s" % params["file_path"]))
            return
        if params["block_size"] <= 0:
            reply.set_error(_error(TRANSFER_ERROR, "Transfer error", "bad block size"))
            return
        reply.set_result(None)
        reply.after.append(lambda: threading.Thread(
            target=self._send_download, args=(params["file_id"], data, params["block_size"], faults),
            daemon=True).start())

    def _send_download(self, file_id, data, block_size, faults):
        """The printer side of a download: "get_raw" requests, each followed by its block, then the
        "get_term" notification with the CRC-32 of the whole file. Faults: a different "file_id",
        a wrong "crc" (or "crc_xor"), "length_delta" (a block announced longer or shorter than sent),
        "close_after_blocks", "skip_term", and "wait_replies" (wait for the host's answer to each
        block, the default)."""
        fid = faults.get("file_id", file_id)
        crc = 0
        blocks = 0
        try:
            for offset in range(0, len(data), block_size):
                if "close_after_blocks" in faults and blocks >= faults["close_after_blocks"]:
                    self.close("closed by script during download")
                    return
                block = data[offset:offset + block_size]
                crc = zlib.crc32(block, crc)
                announced = len(block) + int(faults.get("length_delta", 0))
                response = self.request("get_raw", {"id": fid, "length": announced}, raw=block,
                                        wait=faults.get("wait_replies", True), timeout=30)
                blocks += 1
                if response is not None and "error" in response:
                    self.tx.add(conn=self.index, dir="-", kind="download", file_id=file_id,
                                aborted=True, blocks=blocks)
                    return
            if faults.get("skip_term"):
                return
            crc &= 0xFFFFFFFF
            if "crc" in faults:
                crc = faults["crc"]
            crc ^= int(faults.get("crc_xor", 0))
            self.notify("get_term", {"id": fid, "crc": crc})
            self.tx.add(conn=self.index, dir="-", kind="download", file_id=file_id, blocks=blocks,
                        length=len(data), crc32=crc)
        except SimError as e:
            self.tx.add(conn=self.index, dir="-", kind="download", file_id=file_id, aborted=True,
                        blocks=blocks, error=str(e))

    # Camera: one frame after "request_camera_frame"'s reply; a stream of frames between
    # "request_camera_stream" and "end_camera_stream".

    def _m_request_camera_frame(self, params, reply, raw):
        reply.set_result(True)
        reply.after.append(lambda: self._safe(self.send_frame, {}))

    def _m_request_camera_stream(self, params, reply, raw):
        reply.set_result(None)
        reply.after.append(self.start_stream)

    def _m_end_camera_stream(self, params, reply, raw):
        self.stop_stream()
        reply.set_result(None)

    def _safe(self, fn, *args):
        try:
            fn(*args)
        except SimError:
            pass

    def start_stream(self):
        self.stop_stream()
        stop = threading.Event()
        self.stream_stop = stop

        def run():
            while not stop.is_set() and not self.closed:
                try:
                    self.send_frame({})
                except SimError:
                    return
                stop.wait(float(self.sim.config.camera.get("interval", 0.1)))
        threading.Thread(target=run, daemon=True).start()

    def stop_stream(self):
        if self.stream_stop is not None:
            self.stream_stop.set()
            self.stream_stop = None

    def send_frame(self, spec):
        """One "camera_frame" notification with its header and image. ``spec`` (over the
        configured camera defaults): "format" ("jpeg", "yuyv" or a number), "width", "height",
        "b64" (the image bytes instead of the test pattern), "header" (fields that replace the true
        "length", "width", "height" or "format" of the header), "truncate" (send only that many
        bytes of header and image, then close the connection), "params" (of the notification)."""
        with self.sim.lock:
            opts = dict(self.sim.config.camera)
        opts.update(spec)
        fmt = opts.get("format", "jpeg")
        fmt_num = {"yuyv": camera.FORMAT_YUYV, "jpeg": camera.FORMAT_JPEG}.get(fmt, fmt)
        width, height = int(opts.get("width", 64)), int(opts.get("height", 48))
        if "b64" in opts:
            image = base64.b64decode(opts["b64"])
        elif fmt_num == camera.FORMAT_YUYV:
            image = camera.yuyv_pattern(width, height)
        elif fmt_num == camera.FORMAT_JPEG:
            image = camera.jpeg_pattern(width, height)
        else:
            image = b""
        header = {"length": len(image) + camera.HEADER_SIZE, "width": width, "height": height, "format": fmt_num}
        header.update(opts.get("header", {}))
        payload = camera.frame_header(header["length"], header["width"], header["height"], header["format"]) + image
        close = False
        if "truncate" in opts:
            payload = payload[:int(opts["truncate"])]
            close = True
        self.notify("camera_frame", opts.get("params", {}), raw=payload, raw_kind="frame", frame=header)
        if close:
            self.close("closed by script mid-frame")

    # -- output ------------------------------------------------------------------------------------

    def _send_reply(self, reply):
        spec = reply.spec
        delay = spec.get("delay", self.output.get("reply_delay", 0))
        hold = spec.get("hold")
        if hold:
            # true: until a "release" command; {"count": N, "order": ...}: until N replies are held.
            with self.state:
                self.held.append(reply)
                n = len(self.held)
            self.tx.add(conn=self.index, dir="-", kind="held", id=reply.id, method=reply.method)
            if isinstance(hold, dict) and n >= int(hold.get("count", 1)):
                self.release(hold.get("order", "reverse"))
            return
        if delay:
            threading.Timer(float(delay), self._write_reply, args=(reply,)).start()
        else:
            self._write_reply(reply)

    def _write_reply(self, reply):
        spec = reply.spec
        close = spec.get("close")
        try:
            if close == "before":
                self.close("closed by script before reply")
                return
            data = reply.bytes()
            if close == "mid":
                cut = max(1, len(data) // 2)
                self._write(data[:cut], record=self._record_reply(reply, partial=cut))
                self.close("closed by script mid-reply")
                return
            raw = _bytes_of(spec, "raw_text", "raw_b64") if ("raw_b64" in spec or "raw_text" in spec) else b""
            self._write(data + raw, record=self._record_reply(reply, raw=raw),
                        chunk=spec.get("chunk"), chunk_delay=spec.get("chunk_delay"))
            if close in ("after", "reset"):
                self.close("closed by script after reply", reset=close == "reset")
                return
        except SimError:
            return
        self._after_reply(reply)

    def _after_reply(self, reply):
        for fn in reply.after:
            fn()
        then = reply.spec.get("then")
        if then:
            from .control import run_commands
            run_commands(self.sim, then, default_conn=self.index)

    def _record_reply(self, reply, partial=None, raw=b""):
        event = {"conn": self.index, "dir": "out", "kind": "response", "id": reply.id, "method": reply.method}
        if reply.data is not None:
            event["text"] = reply.data[:200].decode("utf-8", "replace")
        elif "result" in reply.message:
            event["result"] = reply.message["result"]
        else:
            event["error"] = reply.message["error"]
        if partial is not None:
            event["partial"] = partial
        if raw:
            event["raw_length"] = len(raw)
        return event

    def release(self, order="fifo"):
        """Writes the held replies: "fifo", "reverse", or a list of request ids."""
        with self.state:
            held, self.held = self.held, []
        if order == "reverse":
            held.reverse()
        elif isinstance(order, list):
            by_id = {json.dumps(r.id): r for r in held}
            picked = [by_id.pop(json.dumps(i)) for i in order if json.dumps(i) in by_id]
            with self.state:
                self.held = list(by_id.values()) + self.held
            held = picked
        for reply in held:
            self._write_reply(reply)
        return [r.id for r in held]

    def write_message(self, obj, raw=b"", kind=None, **extra):
        event = {"conn": self.index, "dir": "out"}
        if isinstance(obj, dict):
            if "method" in obj:
                event.update(kind=kind or ("request" if "id" in obj else "notification"), method=obj["method"],
                             params=obj.get("params"))
                if "id" in obj:
                    event["id"] = obj["id"]
            else:
                event.update(kind="response", id=obj.get("id"))
                for key in ("result", "error"):
                    if key in obj:
                        event[key] = obj[key]
        else:
            event.update(kind="batch", items=len(obj))
        event.update(extra)
        if raw:
            event["raw"] = self.tx.bytes_fields(raw)
        self._write(_dumps(obj) + raw, record=event)

    def notify(self, method, params, raw=b"", raw_kind=None, **extra):
        self.write_message({"jsonrpc": "2.0", "method": method, "params": params}, raw=raw, **extra)

    def request(self, method, params, raw=b"", wait=True, timeout=10.0, req_id=None):
        """Sends a request of the printer to the host; returns its response when ``wait``."""
        with self.state:
            if req_id is None:
                req_id = self.next_id
                self.next_id += 1
            slot = [threading.Event(), None, method]
            if isinstance(req_id, int):
                self.pending[req_id] = slot
        self.write_message({"jsonrpc": "2.0", "id": req_id, "method": method, "params": params}, raw=raw)
        if not wait:
            return None
        if not slot[0].wait(timeout):
            with self.state:
                self.pending.pop(req_id, None)
            raise SimError("no response to %s %r within %gs" % (method, req_id, timeout))
        if slot[1] is None:
            raise ConnectionClosed("connection closed before the response to %s %r" % (method, req_id))
        return slot[1]

    def send_bytes(self, data, chunk=None, chunk_delay=None, note="bytes"):
        event = {"conn": self.index, "dir": "out", "kind": note}
        event.update(self.tx.bytes_fields(data))
        self._write(data, record=event, chunk=chunk, chunk_delay=chunk_delay)

    def _write(self, data, record=None, chunk=None, chunk_delay=None):
        chunk = chunk or self.output.get("chunk")
        chunk_delay = chunk_delay if chunk_delay is not None else self.output.get("chunk_delay", 0)
        with self.wlock:
            if self.closed:
                raise ConnectionClosed("connection %d is closed" % self.index)
            close_after = False
            if self.close_at is not None and self.bytes_out + len(data) >= self.close_at:
                data = data[:max(0, self.close_at - self.bytes_out)]
                close_after = True
                if record is not None:
                    record["partial"] = len(data)
            if record is not None:
                self.tx.add(**record)
            try:
                if chunk:
                    for i in range(0, len(data), int(chunk)):
                        self.sock.sendall(data[i:i + int(chunk)])
                        if chunk_delay:
                            time.sleep(float(chunk_delay))
                else:
                    self.sock.sendall(data)
                self.bytes_out += len(data)
            except OSError as e:
                self._mark_closed("socket error on write: %s" % e)
                raise ConnectionClosed(str(e))
        if close_after:
            self.close("closed by script after %d bytes" % self.bytes_out)

    # -- closing -----------------------------------------------------------------------------------

    def _mark_closed(self, reason):
        with self.state:
            if self.closed:
                return False
            self.closed = True
            self.close_reason = reason
        self.stop_stream()
        self.tx.add(conn=self.index, dir="-", kind="close", reason=reason)
        return True

    def close(self, reason, reset=False, how="both"):
        """Ends the connection. ``reset`` sends a TCP reset instead of an orderly close; ``how``
        "write" only shuts down the sending side (the host sees the end of input, and the
        simulator keeps reading)."""
        if how == "write":
            with self.wlock:
                self.tx.add(conn=self.index, dir="-", kind="shutdown_write", reason=reason)
                try:
                    self.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            return
        if not self._mark_closed(reason):
            return
        try:
            if reset and self.sock.family != socket.AF_UNIX:
                import struct
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Wake the reader without a FIN; its close then sends the reset.
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._release_pending()

    def describe(self):
        return {"conn": self.index, "closed": self.closed, "reason": self.close_reason,
                "authenticated": self.authenticated, "packet_ok": self.packet_ok,
                "bytes_out": self.bytes_out, "held": len(self.held), "uploads": sorted(self.uploads)}


def apply_output(conn, spec, new=False):
    """Output switches: "chunk" (bytes per write, 1 = one byte at a time), "chunk_delay" (seconds
    between chunks), "reply_delay" (seconds before every reply), "close_after" (close once that many
    more bytes have been written, which can fall in the middle of a message)."""
    for key in ("chunk", "chunk_delay", "reply_delay"):
        if key in spec:
            if spec[key] is None:
                conn.output.pop(key, None)
            else:
                conn.output[key] = spec[key]
    if "close_after" in spec:
        n = spec["close_after"]
        if new:
            conn.close_at = n
        else:
            with conn.wlock:  # counted from the end of any write in progress
                conn.close_at = None if n is None else conn.bytes_out + n
