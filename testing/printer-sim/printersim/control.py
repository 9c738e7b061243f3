"""The control channel: one JSON object per line in, one JSON object per line out.

Each command is {"cmd": NAME, ...}; the answer is {"ok": true, ...} or {"ok": false, "error": TEXT}.
Commands that act on a printer connection take "conn" (its number, counted from 0 in accept order);
without it they act on the newest open connection. README.md lists the commands."""

import base64
import copy
import json
import socket
import threading
import time

from .server import Rule, SimError, apply_output, load_token_checker

_REPLY_KEYS = {"result", "echo", "error", "text", "b64", "repeat", "none", "delay", "hold", "chunk", "chunk_delay",
               "close", "raw_b64", "raw_text", "then", "download"}


def _check_reply(spec):
    if not isinstance(spec, dict):
        raise SimError("a reply must be an object")
    unknown = set(spec) - _REPLY_KEYS
    if unknown:
        raise SimError("unknown reply keys: %s" % ", ".join(sorted(unknown)))
    if spec.get("close") not in (None, "before", "after", "mid", "reset"):
        raise SimError("close must be before, after, mid or reset")


def _raw(cmd):
    if "raw_b64" in cmd:
        return base64.b64decode(cmd["raw_b64"])
    if "raw_text" in cmd:
        return cmd["raw_text"].encode("utf-8")
    return b""


# Settings holding loaded checker functions: kept as they are, never deep-copied.
_CALLABLES = ("token_checker", "packet_checker")


class Commands:
    def __init__(self, sim):
        self.sim = sim
        self.initial = None

    def snapshot(self):
        """Remembers the start-up configuration for "reset"."""
        self.initial = copy.copy(self.sim.config.__dict__)
        self.initial = {k: copy.deepcopy(v) if k not in _CALLABLES else v for k, v in self.initial.items()}

    def run(self, cmd, default_conn=None):
        if not isinstance(cmd, dict) or not isinstance(cmd.get("cmd"), str):
            raise SimError('a command is an object with a "cmd" text')
        fn = getattr(self, "c_" + cmd["cmd"], None)
        if fn is None:
            raise SimError("unknown command %r" % cmd["cmd"])
        if "conn" not in cmd and default_conn is not None:
            cmd = dict(cmd, conn=default_conn)
        return fn(cmd) or {}

    def _conn(self, cmd):
        return self.sim.connection(cmd.get("conn"))

    # -- state -------------------------------------------------------------------------------------

    def c_status(self, cmd):
        sim = self.sim
        with sim.lock:
            return {"address": sim.address, "api_version": sim.config.api_version, "auth": sim.config.auth,
                    "connections": [c.describe() for c in sim.connections],
                    "scripts": [r.describe() for r in sim.rules],
                    "files": sorted(sim.files), "next_seq": sim.transcript.next_seq()}

    def c_set(self, cmd):
        cfg = self.sim.config
        with self.sim.lock:
            for key, value in cmd.items():
                if key in ("cmd", "conn"):
                    continue
                if key in ("api_version", "machine_name"):
                    if value is not None and not isinstance(value, str):
                        raise SimError("%s must be text or null" % key)
                    setattr(cfg, key, value)
                elif key == "auth":
                    if value not in ("none", "token", "packet"):
                        raise SimError("auth must be none, token or packet")
                    cfg.auth = value
                elif key == "tokens":
                    cfg.tokens = set(value)
                elif key == "token_checker":
                    cfg.token_checker = load_token_checker(value) if value else None
                elif key == "packet_checker":
                    cfg.packet_checker = load_token_checker(value) if value else None
                elif key == "packets":
                    cfg.packets = [{k: p.get(k) for k in ("call_id", "client_code", "printer_id")} for p in value]
                elif key in ("handshake", "download", "camera"):
                    getattr(cfg, key).update(value)
                elif key in ("close_on_auth_failure", "param_check"):
                    setattr(cfg, key, bool(value))
                elif key == "max_raw":
                    cfg.max_raw = int(value)
                elif key == "raw_limit":
                    self.sim.transcript.raw_limit = int(value)
                else:
                    raise SimError("unknown setting %r" % key)

    def c_reset(self, cmd):
        """Back to the start-up configuration, without scripts; connections, files and the
        transcript stay."""
        with self.sim.lock:
            for key, value in self.initial.items():
                setattr(self.sim.config, key, copy.deepcopy(value) if key not in _CALLABLES else value)
            self.sim.rules = []

    # -- scripted replies --------------------------------------------------------------------------

    def c_script(self, cmd):
        if "replies" in cmd:
            for spec in cmd["replies"]:
                _check_reply(spec)
        else:
            _check_reply(cmd.get("reply", {}))
        rule = Rule(cmd)
        with self.sim.lock:
            self.sim.rules.append(rule)

    def c_clear_scripts(self, cmd):
        with self.sim.lock:
            method = cmd.get("method")
            self.sim.rules = [r for r in self.sim.rules if method is not None and r.method != method]

    def c_release(self, cmd):
        return {"released": self._conn(cmd).release(cmd.get("order", "fifo"))}

    # -- sending -----------------------------------------------------------------------------------

    def c_notify(self, cmd):
        conn = self._conn(cmd)
        for _ in range(int(cmd.get("count", 1))):
            conn.notify(cmd["method"], cmd.get("params", {}), raw=_raw(cmd))

    def c_request(self, cmd):
        conn = self._conn(cmd)
        response = conn.request(cmd["method"], cmd.get("params", {}), raw=_raw(cmd),
                                wait=cmd.get("wait", True), timeout=float(cmd.get("timeout", 10)),
                                req_id=cmd.get("id"))
        return {"response": response}

    def c_send(self, cmd):
        """Arbitrary bytes: "text" or "b64" (with "repeat"), "json" (any value, compact), or
        "huge": N, a valid notification of at least N bytes."""
        conn = self._conn(cmd)
        if "json" in cmd:
            data = json.dumps(cmd["json"], separators=(",", ":")).encode("utf-8")
        elif "huge" in cmd:
            n = int(cmd["huge"])
            data = json.dumps({"jsonrpc": "2.0", "method": cmd.get("method", "system_notification"),
                               "params": {"info": "x" * n}}, separators=(",", ":")).encode()
        else:
            from .protocol import _bytes_of
            data = _bytes_of(cmd)
        conn.send_bytes(data, chunk=cmd.get("chunk"), chunk_delay=cmd.get("chunk_delay"),
                        note=cmd.get("note", "bytes"))
        return {"length": len(data)}

    def c_output(self, cmd):
        spec = {k: v for k, v in cmd.items() if k not in ("cmd", "conn")}
        if "conn" in cmd:
            apply_output(self._conn(cmd), spec)
            return
        with self.sim.lock:
            for key, value in spec.items():
                if key not in ("chunk", "chunk_delay", "reply_delay", "close_after"):
                    raise SimError("unknown output switch %r" % key)
                if value is None:
                    self.sim.config.output.pop(key, None)
                else:
                    self.sim.config.output[key] = value
            conns = list(self.sim.connections)
        for conn in conns:
            apply_output(conn, spec)

    def c_close(self, cmd):
        conn = self._conn(cmd)
        mode = cmd.get("mode", "now")
        if mode == "now":
            conn.close("closed by control")
        elif mode == "reset":
            conn.close("reset by control", reset=True)
        elif mode == "write":
            conn.close("write side shut down by control", how="write")
        elif mode == "after_bytes":
            apply_output(conn, {"close_after": int(cmd["bytes"])})
        else:
            raise SimError("close mode must be now, reset, write or after_bytes")

    def c_camera(self, cmd):
        conn = self._conn(cmd)
        if "stream" in cmd:
            conn.start_stream() if cmd["stream"] else conn.stop_stream()
            return
        spec = {k: v for k, v in cmd.items() if k not in ("cmd", "conn", "count", "interval")}
        for i in range(int(cmd.get("count", 1))):
            if i:
                time.sleep(float(cmd.get("interval", 0)))
            conn.send_frame(spec)

    # -- files -------------------------------------------------------------------------------------

    def c_files(self, cmd):
        import zlib
        with self.sim.lock:
            return {"files": {p: {"length": len(d), "crc32": zlib.crc32(d) & 0xFFFFFFFF}
                              for p, d in self.sim.files.items()}}

    def c_put_file(self, cmd):
        from .protocol import _bytes_of
        with self.sim.lock:
            self.sim.files[cmd["path"]] = _bytes_of(cmd)

    def c_get_file(self, cmd):
        with self.sim.lock:
            data = self.sim.files.get(cmd["path"])
        if data is None:
            raise SimError("no file %r" % cmd["path"])
        return {"b64": base64.b64encode(data).decode("ascii"), "length": len(data)}

    def c_delete_file(self, cmd):
        with self.sim.lock:
            self.sim.files.pop(cmd["path"], None)

    # -- transcript --------------------------------------------------------------------------------

    @staticmethod
    def _filter(cmd):
        return {k: v for k, v in cmd.items() if k not in ("cmd",)}

    def c_transcript(self, cmd):
        return {"events": self.sim.transcript.query(self._filter(cmd))}

    def c_wait(self, cmd):
        flt = self._filter(cmd)
        found = self.sim.transcript.wait(flt, int(cmd.get("count", 1)), float(cmd.get("timeout", 10)))
        if found is None:
            raise SimError("timeout waiting for %s" % json.dumps(flt, sort_keys=True))
        return {"events": found}

    def c_clear_transcript(self, cmd):
        self.sim.transcript.clear()

    # -- misc --------------------------------------------------------------------------------------

    def c_sleep(self, cmd):
        time.sleep(float(cmd.get("seconds", 0)))

    def c_run(self, cmd):
        return {"results": [self.run(c, cmd.get("conn")) for c in cmd["commands"]]}

    def c_stop(self, cmd):
        threading.Thread(target=self.sim.stop, daemon=True).start()


def run_commands(sim, commands, default_conn=None):
    """Runs a list of commands (a start-up script, or a reply's "then"); failures are recorded in
    the transcript, not raised."""
    for cmd in commands:
        try:
            sim.commands.run(cmd, default_conn)
        except Exception as e:
            sim.transcript.add(dir="-", kind="note", error="command %s failed: %s" % (cmd.get("cmd"), e))


class ControlServer:
    def __init__(self, sim):
        self.sim = sim

    def handle(self, client):
        threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        f = client.makefile("rwb")
        try:
            for line in f:
                if not line.strip():
                    continue
                try:
                    cmd = json.loads(line)
                    answer = dict(self.sim.commands.run(cmd), ok=True)
                except SimError as e:
                    answer = {"ok": False, "error": str(e)}
                except (ValueError, KeyError, TypeError) as e:
                    answer = {"ok": False, "error": "bad command: %s: %s" % (type(e).__name__, e)}
                f.write(json.dumps(answer).encode("utf-8") + b"\n")
                f.flush()
        except OSError:
            pass
        finally:
            try:
                f.close()
                client.close()
            except OSError:
                pass
