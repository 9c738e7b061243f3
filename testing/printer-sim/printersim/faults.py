"""Scripted replies and output faults: a reply chosen by the control channel's scripts, held,
delayed, chunked or cut off, and the output switches of a connection."""

import json
import threading

from .protocol import Reply, SimError, _bytes_of, _dumps, _error

class ScriptedReplies:
    """How a request is answered: by a script when one matches, else by the printer's own handler
    (``_default``), and how the reply goes out."""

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
