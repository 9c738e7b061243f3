"""The simulator's own stream framer, fed in every way a socket can cut the input."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from printersim.framing import MessageReader, MessageTooLarge  # noqa: E402


def cuts(data):
    """The same input as one block, byte by byte, and split at every position."""
    yield [data]
    yield [data[i:i + 1] for i in range(len(data))]
    for i in range(1, len(data)):
        yield [data[:i], data[i:]]


class Recorder:
    def __init__(self, raw_after=None, **kw):
        self.out = []
        self.raw_after = raw_after or {}
        self.reader = MessageReader(self.on_text, **kw)

    def on_text(self, text):
        self.out.append(("text", text))
        n = self.raw_after.get(text)
        if n is not None:
            self.reader.expect_raw(n, self.on_raw)

    def on_raw(self, data):
        self.out.append(("raw", data))

    def feed(self, blocks):
        for b in blocks:
            self.reader.feed(b)
        return self.out


class FramingTest(unittest.TestCase):
    def test_messages_whatever_the_cuts(self):
        cases = [
            (b'{"a":1}{"b":[2,3]}', [b'{"a":1}', b'{"b":[2,3]}']),
            (b' \n{"s":"}]{["}\t[1]', [b'{"s":"}]{["}', b"[1]"]),
            (b'{"q":"a\\"}b\\\\"}', [b'{"q":"a\\"}b\\\\"}']),
            (b'{"n":{"m":{"k":[[]]}}}', [b'{"n":{"m":{"k":[[]]}}}']),
            (b'{]{"x":0}', [b"{]", b'{"x":0}']),               # mismatch ends the text
            (b'xyz {"x":0}', [b"xyz", b'{"x":0}']),            # stray bytes are a text of their own
        ]
        for data, want in cases:
            for blocks in cuts(data):
                with self.subTest(data=data, blocks=blocks):
                    self.assertEqual(Recorder().feed(blocks), [("text", t) for t in want])

    def test_raw_payload_follows_its_message(self):
        msg = b'{"method":"put_raw"}'
        raw = b'{"[\\\x00\xff"}'
        data = msg + raw + b'{"after":1}'
        for blocks in cuts(data):
            with self.subTest(blocks=blocks):
                got = Recorder({msg: len(raw)}).feed(blocks)
                self.assertEqual(got, [("text", msg), ("raw", raw), ("text", b'{"after":1}')])

    def test_empty_and_chained_payloads(self):
        r = Recorder({b"{}": 0})
        self.assertEqual(r.feed([b"{}[]"]), [("text", b"{}"), ("raw", b""), ("text", b"[]")])

        r = Recorder()

        def header(data):
            r.out.append(("header", data))
            r.reader.expect_raw(3, lambda d: r.out.append(("image", d)))
        r.reader._on_text = lambda t: (r.out.append(("text", t)), r.reader.expect_raw(2, header))
        self.assertEqual(r.feed([b"{}", b"H", b"Hab", b"c{}"])[:4],
                         [("text", b"{}"), ("header", b"HH"), ("image", b"abc"), ("text", b"{}")])

    def test_too_large_and_unfinished(self):
        r = Recorder(max_message=10)
        with self.assertRaises(MessageTooLarge):
            r.feed([b'{"' + b"x" * 20])
        r = Recorder({b"{}": 5})
        r.feed([b"{}ab"])
        self.assertEqual(r.reader.finish(), 2)  # two bytes of a five-byte payload arrived
        self.assertFalse(r.reader.idle)


if __name__ == "__main__":
    unittest.main()
