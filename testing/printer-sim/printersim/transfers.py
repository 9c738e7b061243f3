"""File transfers of the simulated printer: uploads (put_init, put_raw, put_term) and downloads
(get_init, then the printer's get_raw requests and get_term)."""

import threading
import zlib

from .protocol import CANCELLED_CRC, TRANSFER_ERROR, SimError, _error

class Transfers:
    """Uploads open on one connection, and the downloads it sends."""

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
        "close_after_blocks", "stall_after_blocks" (stop sending, the connection left open),
        "skip_term", and "wait_replies" (wait for the host's answer to each block, the default)."""
        fid = faults.get("file_id", file_id)
        crc = 0
        blocks = 0
        try:
            for offset in range(0, len(data), block_size):
                if "close_after_blocks" in faults and blocks >= faults["close_after_blocks"]:
                    self.close("closed by script during download")
                    return
                if "stall_after_blocks" in faults and blocks >= faults["stall_after_blocks"]:
                    self.tx.add(conn=self.index, dir="-", kind="download", file_id=file_id,
                                stalled=True, blocks=blocks)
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
