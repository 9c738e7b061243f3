"""Cutting the incoming byte stream into message texts and raw payloads.

The stream is a sequence of JSON texts written back to back without delimiters, optionally with
whitespace between them. A message may announce a raw payload: then exactly that many bytes follow it
and are never read as text. The reader is told about a payload by its handler, while the message is
being handled (``expect_raw``), and hands the bytes to the given function before it looks for the
next message.

Written independently of the host library's framer so that the two check each other: this one scans
with regular expressions for the few bytes that matter instead of a per-byte state table.
"""

import re

_WHITESPACE = b" \t\r\n"
# Bytes that matter inside a value (outside strings) and inside a string.
_IN_VALUE = re.compile(rb'["{}\[\]]')
_IN_STRING = re.compile(rb'["\\]')
_NOT_WS = re.compile(rb"[^ \t\r\n]")
# A run of stray bytes at the top level ends at whitespace or at the start of a structured value.
_STRAY_END = re.compile(rb"[ \t\r\n{\[]")

_MATCHING = {ord("}"): ord("{"), ord("]"): ord("[")}


class MessageTooLarge(Exception):
    pass


class MessageReader:
    """Feeds on bytes; calls ``on_text(bytes)`` for every complete message text and the installed raw
    handler for every raw payload. Both run synchronously inside ``feed``."""

    def __init__(self, on_text, max_message=16 * 1024 * 1024):
        self._on_text = on_text
        self._max = max_message
        self._buf = bytearray()   # unconsumed input
        self._pos = 0             # scan position inside the current text
        self._start = None        # start of the current text in _buf, None when idle
        self._stack = []          # open brackets of the current text
        self._in_string = False
        self._escape = False
        self._raw = None          # (remaining count, chunks, handler)

    @property
    def idle(self):
        """True when no message text or raw payload is partly received."""
        return self._raw is None and self._start is None and not self._buf.strip(_WHITESPACE)

    def expect_raw(self, length, handler):
        """The next ``length`` bytes after the message being handled are a raw payload for
        ``handler(bytes)``. A handler may install the next payload from inside its own call."""
        if length < 0:
            raise ValueError("negative raw length")
        self._raw = [length, [], handler]

    def feed(self, data):
        self._buf += data
        self._run()

    def pending_bytes(self):
        return len(self._buf)

    def _run(self):
        while True:
            if self._raw is not None:
                if not self._take_raw():
                    return
                continue
            if not self._scan():
                return

    def _take_raw(self):
        remaining, chunks, handler = self._raw
        if remaining:
            n = min(remaining, len(self._buf))
            if n == 0:
                return False
            chunks.append(bytes(self._buf[:n]))
            del self._buf[:n]
            remaining -= n
            self._raw[0] = remaining
            if remaining:
                return False
        self._raw = None
        handler(b"".join(chunks))
        return True

    def _scan(self):
        buf = self._buf
        if self._start is None:
            m = _NOT_WS.search(buf)
            if m is None:
                buf.clear()
                return False
            begin = m.start()
            c = buf[begin]
            if c in b"{[":
                self._start = begin
                self._stack = [c]
                self._pos = begin + 1
                self._in_string = False
                self._escape = False
            else:
                end = _STRAY_END.search(buf, begin + 1)
                if end is None:
                    if len(buf) - begin > self._max:
                        raise MessageTooLarge(len(buf) - begin)
                    return False  # the stray run may go on in the next block
                return self._emit(begin, end.start())
        # Inside a value: advance to its end or to the end of the input.
        pos = self._pos
        while True:
            if self._in_string:
                if self._escape:
                    if pos >= len(buf):
                        break
                    pos += 1
                    self._escape = False
                m = _IN_STRING.search(buf, pos)
                if m is None:
                    pos = len(buf)
                    break
                pos = m.end()
                if buf[m.start()] == 0x5C:  # backslash: the next byte is escaped
                    self._escape = True
                else:
                    self._in_string = False
                continue
            m = _IN_VALUE.search(buf, pos)
            if m is None:
                pos = len(buf)
                break
            c = buf[m.start()]
            pos = m.end()
            if c == 0x22:
                self._in_string = True
            elif c in b"{[":
                self._stack.append(c)
            else:
                opener = self._stack.pop()
                if opener != _MATCHING[c] or not self._stack:
                    # Complete, or cut short by a mismatched bracket (the text will not parse).
                    return self._emit(self._start, pos)
        self._pos = pos
        if pos - self._start > self._max:
            raise MessageTooLarge(pos - self._start)
        return False

    def _emit(self, begin, end):
        text = bytes(self._buf[begin:end])
        del self._buf[:end]
        self._start = None
        self._stack = []
        self._pos = 0
        self._in_string = False
        self._escape = False
        self._on_text(text)
        return True

    def finish(self):
        """End of input: returns the bytes of a message text or raw payload cut short, if any."""
        if self._raw is not None:
            got = sum(len(c) for c in self._raw[1])
            return got + len(self._buf)
        rest = self._buf.strip(_WHITESPACE)
        return len(rest)
