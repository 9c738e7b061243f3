"""The token scheme shared with the printers (documented in README.md).

access token  "pvt1:" + base64url(user name, no padding) + ":" + hex HMAC-SHA256(key,
              "pvt1\\naccess\\n" + user name + "\\n" + printer id)
auth info     JSON {"scheme": "pvt1", "username": ..., "printer_id": ..., "sig": hex HMAC-SHA256(key,
              "pvt1\\ninfo\\n" + user name + "\\n" + printer id)}
client code   hex HMAC-SHA256(key, "pvt1\\nrelay\\n" + call id + "\\n" + printer id)

The key is the "token_key" setting; all texts are UTF-8.
"""

import base64
import binascii
import hashlib
import hmac
import json

from . import settings

SCHEME = "pvt1"


def _sign(purpose, *parts, key=None):
    key = settings.get("token_key") if key is None else key
    message = "\n".join((SCHEME, purpose) + parts).encode("utf-8")
    return hmac.new(key.encode("utf-8"), message, hashlib.sha256).hexdigest()


def _b64(text):
    return base64.urlsafe_b64encode(text.encode("utf-8")).decode("ascii").rstrip("=")


def _unb64(text):
    padded = text + "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(padded.encode("ascii")).decode("utf-8")


def access_token(username, printer_id, key=None):
    return "%s:%s:%s" % (SCHEME, _b64(username), _sign("access", username, printer_id, key=key))


def check_access_token(token, printer_id, key=None):
    """The user name the token was issued to, or None when it is not valid for this printer."""
    try:
        scheme, user_part, signature = token.split(":")
        if scheme != SCHEME:
            return None
        username = _unb64(user_part)
    except (AttributeError, ValueError, binascii.Error, UnicodeError):
        return None
    expected = _sign("access", username, printer_id, key=key)
    return username if hmac.compare_digest(expected, signature) else None


def auth_info(username, printer_id, key=None):
    return json.dumps({"scheme": SCHEME, "username": username, "printer_id": printer_id,
                       "sig": _sign("info", username, printer_id, key=key)}, sort_keys=True)


def check_auth_info(text, key=None):
    """(user name, printer id) of a valid auth info text; ValueError otherwise."""
    try:
        info = json.loads(text)
        username, printer_id, signature = info["username"], info["printer_id"], info["sig"]
        valid = (info.get("scheme") == SCHEME and isinstance(username, str)
                 and isinstance(printer_id, str) and isinstance(signature, str))
    except (TypeError, ValueError, KeyError, AttributeError):
        valid = False
    if not valid or not hmac.compare_digest(_sign("info", username, printer_id, key=key), signature):
        raise ValueError("auth info is not valid")
    return username, printer_id


def client_code(call_id, printer_id, key=None):
    return _sign("relay", call_id, printer_id, key=key)
