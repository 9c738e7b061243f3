"""What every part of the simulated printer shares: its error codes, errors, message encoding and
the reply about to be written."""

import base64
import json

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
