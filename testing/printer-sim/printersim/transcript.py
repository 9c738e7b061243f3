"""The transcript: every connection, message, raw payload and fault the simulator saw or made, in
order, for tests to assert on. Kept in memory (queried through the control channel) and optionally
written to a file, one JSON object per line."""

import base64
import json
import threading
import time
import zlib


class Transcript:
    def __init__(self, path=None, raw_limit=256):
        self._events = []
        self._cond = threading.Condition()
        self._t0 = time.monotonic()
        self._next_seq = 0
        self._file = open(path, "w", encoding="utf-8", buffering=1) if path else None
        self.raw_limit = raw_limit

    def add(self, **event):
        with self._cond:
            event["seq"] = self._next_seq
            self._next_seq += 1
            event["time"] = round(time.monotonic() - self._t0, 6)
            self._events.append(event)
            if self._file:
                self._file.write(json.dumps(event, sort_keys=True) + "\n")
            self._cond.notify_all()
        return event

    def bytes_fields(self, data):
        """length, CRC-32 and (up to the limit) the bytes themselves, for raw payload events."""
        fields = {"length": len(data), "crc32": zlib.crc32(data) & 0xFFFFFFFF}
        if len(data) <= self.raw_limit:
            fields["data_b64"] = base64.b64encode(data).decode("ascii")
        return fields

    def clear(self):
        # Sequence numbers keep growing, so a test's "since" stays meaningful.
        with self._cond:
            self._events = []

    def next_seq(self):
        with self._cond:
            return self._next_seq

    @staticmethod
    def matches(event, flt):
        for key, want in flt.items():
            if key in ("since", "limit", "count", "timeout"):
                continue
            have = event.get(key)
            if isinstance(want, list):
                if have not in want:
                    return False
            elif have != want:
                return False
        return event["seq"] >= flt.get("since", 0)

    def query(self, flt):
        with self._cond:
            found = [e for e in self._events if self.matches(e, flt)]
        limit = flt.get("limit")
        return found[-limit:] if limit else found

    def wait(self, flt, count, timeout):
        """Waits until at least ``count`` events match; returns them, or None on timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self._events if self.matches(e, flt)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def close(self):
        if self._file:
            self._file.close()
            self._file = None
