"""Uploads ("put_init", "put_raw" with its payload, "put_term" with the CRC-32), downloads ("get_init",
then the printer's "get_raw" blocks and "get_term"), and camera frames."""

import base64
import socket
import struct
import unittest
import zlib

from simtest import SimTestCase


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


class UploadTest(SimTestCase):
    def upload(self, c, path, data, block=4, fid="1", term_crc=None):
        self.assertIsNone(c.call("put_init", {"file_path": path, "file_id": fid, "block_size": block,
                                              "length": len(data)})["result"])
        for i in range(0, max(len(data), 1), block):
            chunk = data[i:i + block]
            self.assertIsNone(c.call("put_raw", {"file_id": fid, "length": len(chunk)}, raw=chunk)["result"])
        return c.call("put_term", {"file_id": fid, "length": len(data),
                                   "crc": crc(data) if term_crc is None else term_crc})

    def test_check_value_and_stored_file(self):
        self.assertEqual(crc(b"123456789"), 0xCBF43926)
        c = self.client()
        self.assertIsNone(self.upload(c, "/usr/test.txt", b"123456789")["result"])
        self.assertEqual(self.sim.ctl("files")["files"]["/usr/test.txt"], {"length": 9, "crc32": 0xCBF43926})
        raws = self.sim.events(conn=c.conn, kind="raw", method="put_raw")
        self.assertEqual([base64.b64decode(e["data_b64"]) for e in raws], [b"1234", b"5678", b"9"])
        upload = self.sim.events(conn=c.conn, kind="upload")[-1]
        self.assertEqual((upload["ok"], upload["crc32"]), (True, 0xCBF43926))

    def test_payload_bytes_are_never_read_as_messages(self):
        c = self.client()
        data = b'{"jsonrpc":"2.0","id":99,"method":"ping"}\x00\xff]}"'
        # The whole exchange one byte at a time: framing must not depend on how reads are cut.
        init = b'{"jsonrpc":"2.0","id":1,"method":"put_init","params":{"block_size":100,"file_id":"7",' \
               b'"file_path":"/b","length":%d}}' % len(data)
        raw = b'{"id":2,"jsonrpc":"2.0","method":"put_raw","params":{"file_id":"7","length":%d}}' % len(data)
        term = b'{"id":3,"jsonrpc":"2.0","method":"put_term","params":{"crc":%d,"file_id":"7","length":%d}}' % (
            crc(data), len(data))
        for byte in init + raw + data + term:
            c.send(bytes([byte]))
        self.assertEqual([c.read_message()["id"] for _ in range(3)], [1, 2, 3])
        self.assertEqual(self.sim.ctl("get_file", path="/b")["b64"], base64.b64encode(data).decode())
        self.assertEqual(self.sim.events(conn=c.conn, method="ping"), [])

    def test_refusals(self):
        c = self.client()
        err = self.upload(c, "/bad", b"abcdef", term_crc=1)["error"]
        self.assertEqual(err["code"], -32000)
        self.assertIn("crc mismatch", err["data"])
        self.assertNotIn("/bad", self.sim.ctl("files")["files"])
        # Unknown file id: the payload is still consumed, and the next message is read whole.
        self.assertIn("unknown file id", c.call("put_raw", {"file_id": "nope", "length": 3}, raw=b"{{{")["error"]["data"])
        self.assertTrue(c.call("ping")["result"])
        c.call("put_init", {"file_path": "/c", "file_id": "2", "block_size": 2, "length": 2})
        self.assertIn("block larger", c.call("put_raw", {"file_id": "2", "length": 3}, raw=b"xyz")["error"]["data"])
        self.assertIn("already open", c.call("put_init", {"file_path": "/c", "file_id": "2", "block_size": 2,
                                                          "length": 2})["error"]["data"])
        self.assertEqual(c.call("put_raw", {"file_id": "2", "length": -1})["error"]["code"], -32602)
        # A cancelled upload (length 0, CRC 0xFFFFFFFF) is accepted and dropped.
        self.assertIsNone(c.call("put_term", {"file_id": "2", "length": 0, "crc": 0xFFFFFFFF})["result"])
        self.assertNotIn("/c", self.sim.ctl("files")["files"])
        self.assertTrue(self.sim.events(conn=c.conn, kind="upload", path="/c")[0]["cancelled"])

    def test_empty_file(self):
        c = self.client()
        self.assertIsNone(self.upload(c, "/empty", b"")["result"])
        self.assertEqual(self.sim.ctl("files")["files"]["/empty"], {"length": 0, "crc32": 0})


class DownloadTest(SimTestCase):
    def read_download(self, c, answer=lambda i: {"result": None}):
        blocks, term = [], None
        while term is None:
            msg = c.read_message()
            if msg.get("method") == "get_raw":
                blocks.append((msg["params"]["id"], c.read_raw(msg["params"]["length"])))
                c.send(dict(jsonrpc="2.0", id=msg["id"], **answer(len(blocks))))
            elif msg.get("method") == "get_term":
                term = msg["params"]
        return blocks, term

    def test_blocks_and_crc(self):
        data = bytes(range(256)) * 40 + b"tail"
        self.sim.ctl("put_file", path="/home/model.bin", b64=base64.b64encode(data).decode())
        c = self.client()
        self.assertIsNone(c.call("get_init", {"file_path": "/home/model.bin", "file_id": "0",
                                              "block_size": 4096})["result"])
        blocks, term = self.read_download(c)
        self.assertEqual([len(b) for _, b in blocks], [4096, 4096, 2052])
        self.assertEqual({fid for fid, _ in blocks}, {"0"})
        self.assertEqual(b"".join(b for _, b in blocks), data)
        self.assertEqual(term, {"id": "0", "crc": crc(data)})
        answers = self.sim.events(conn=c.conn, dir="in", kind="response", method="get_raw")
        self.assertEqual(len(answers), 3)

    def test_missing_file_and_faults(self):
        c2 = self.client()
        self.assertEqual(c2.call("get_init", {"file_path": "/nothing", "file_id": "1", "block_size": 8})
                         ["error"]["code"], -32000)
        self.sim.ctl("put_file", path="/f", text="123456789")
        self.sim.ctl("set", download={"crc_xor": 1, "file_id": "77"})
        c2.call("get_init", {"file_path": "/f", "file_id": "1", "block_size": 5})
        blocks, term = self.read_download(c2)
        self.assertEqual([fid for fid, _ in blocks], ["77", "77"])
        self.assertEqual(term, {"id": "77", "crc": 0xCBF43926 ^ 1})
        # An error answer to a block stops the download: no further block, no "get_term".
        self.sim.ctl("set", download={"crc_xor": 0, "file_id": "3"})
        c2.call("get_init", {"file_path": "/f", "file_id": "3", "block_size": 5})
        msg = c2.read_message()
        c2.read_raw(msg["params"]["length"])
        c2.send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32603, "message": "error in client method"}})
        aborted = self.sim.wait(conn=c2.conn, kind="download", file_id="3")[0]
        self.assertEqual((aborted["aborted"], aborted["blocks"]), (True, 1))
        # A printer that stalls after one block: nothing more, and the connection stays open.
        self.sim.ctl("set", download={"file_id": "4", "stall_after_blocks": 1})
        c2.call("get_init", {"file_path": "/f", "file_id": "4", "block_size": 5})
        msg = c2.read_message()
        c2.read_raw(msg["params"]["length"])
        c2.send({"jsonrpc": "2.0", "id": msg["id"], "result": None})
        stalled = self.sim.wait(conn=c2.conn, kind="download", file_id="4")[0]
        self.assertEqual((stalled["stalled"], stalled["blocks"]), (True, 1))
        with self.assertRaises(socket.timeout):
            c2.read_message(timeout=0.2)
        self.assertTrue(c2.call("ping")["result"])


class CameraTest(SimTestCase):
    def read_frame(self, c):
        note = c.read_message()
        self.assertEqual(note["method"], "camera_frame")
        length, width, height, fmt = struct.unpack(">IIII", c.read_raw(16))
        return (length, width, height, fmt), c.read_raw(length - 16)

    def test_jpeg_frame_after_request(self):
        c = self.client()
        self.assertIs(c.call("request_camera_frame")["result"], True)
        (length, width, height, fmt), image = self.read_frame(c)
        self.assertEqual((width, height, fmt), (64, 48, 2))
        self.assertEqual(length, len(image) + 16)
        self.assertEqual(image[:2] + image[-2:], b"\xff\xd8\xff\xd9")

    def test_yuyv_frames_and_stream(self):
        c = self.client()
        self.sim.ctl("camera", format="yuyv", width=4, height=2, count=2)
        for _ in range(2):
            header, image = self.read_frame(c)
            self.assertEqual(header, (32, 4, 2, 1))
            self.assertEqual(len(image), 16)
        self.sim.ctl("set", camera={"interval": 0.01})
        c.request("request_camera_stream")
        frames = 0
        while frames < 3:
            msg = c.read_message()
            if msg.get("method") == "camera_frame":
                length = struct.unpack(">I", c.read_raw(16)[:4])[0]
                c.read_raw(length - 16)
                frames += 1
        c.request("end_camera_stream")

    def test_bad_headers_and_a_frame_cut_short(self):
        c = self.client()
        cases = [({"format": 0}, (16 + 8, 2, 2, 0)),
                 ({"length": 0}, (0, 2, 2, 2)),
                 ({"length": 7}, (7, 2, 2, 2)),
                 ({"format": 3}, (16 + 8, 2, 2, 3))]
        for override, want in cases:
            with self.subTest(override=override):
                self.sim.ctl("camera", format="jpeg", width=2, height=2, b64="AAAAAAAAAAA=", header=override)
                self.assertEqual(c.read_message()["method"], "camera_frame")
                self.assertEqual(struct.unpack(">IIII", c.read_raw(16)), want)
                c.read_raw(8)
        self.sim.ctl("camera", format="yuyv", width=4, height=2, truncate=20)
        self.assertEqual(c.read_message()["method"], "camera_frame")
        self.assertEqual(len(c.read_to_end()), 20)
        self.assertIn("mid-frame", self.sim.events(conn=c.conn, kind="close")[0]["reason"])


if __name__ == "__main__":
    unittest.main()
