"""Reading a connection: JSON-RPC messages framed from the stream (with a method's raw payload
after it), answers to the printer's own requests matched up, requests handed on."""

import json

from .framing import MessageTooLarge
from .protocol import INVALID_PARAMS, INVALID_REQUEST, PARSE_ERROR, Reply, SimError, _error

class Inbound:
    """The reading half of a connection (the reader thread's loop)."""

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
