"""Writing a connection: whole messages with their raw payloads under one lock, requests of the
printer that wait for the host's answer, and closing."""

import socket
import struct
import threading
import time

from .protocol import ConnectionClosed, SimError, _dumps

class Outbound:
    """The writing half of a connection, and its end."""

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
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Wake the reader without a FIN; its close then sends the reset.
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._release_pending()
