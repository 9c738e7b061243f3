"""Local authentication with a printer.

tressolin_auth(ip, username, port, client_secret, gallivex_token) -> (access token, auth info)
tressolin_reauth(ip, username, port, client_secret, gallivex_token, auth_info) -> access token

`port` is the printer's port for this exchange (an int) or None for the default control port.
Tokens follow pavlet.tokens.  Failures are the four exceptions below; their qualified names
("pavlet.auth.AuthRejectedException" and so on) appear in the host's error text.
"""

import asyncio
import json

from . import control, settings, tokens


class AuthRejectedException(Exception):
    """The printer or the user refused the authentication."""


class AuthTimedOutException(Exception):
    """The printer did not answer in time."""


class UnauthorizedException(Exception):
    """The credentials given are missing or not valid."""


class AuthNoCloudException(Exception):
    """The account has no cloud access (no Gallivex token)."""


def _require_text(name, value, allow_none=False):
    if value is None and allow_none:
        return
    if not isinstance(value, str) or not value:
        raise UnauthorizedException("%s missing" % name)


async def tressolin_auth(ip, username, port, client_secret, gallivex_token):
    chosen = await control.enter("auth", ip=ip, username=username, port=port,
                                 client_secret=client_secret, gallivex_token=gallivex_token)
    if chosen is not control.NO_RESULT:
        return chosen
    _check_credentials(username, client_secret, gallivex_token)
    printer_id = await printer_id_for(ip, port)
    return tokens.access_token(username, printer_id), tokens.auth_info(username, printer_id)


async def tressolin_reauth(ip, username, port, client_secret, gallivex_token, auth_info):
    chosen = await control.enter("reauth", ip=ip, username=username, port=port,
                                 client_secret=client_secret, gallivex_token=gallivex_token,
                                 auth_info=auth_info)
    if chosen is not control.NO_RESULT:
        return chosen
    _require_text("user name", username)
    if auth_info is not None and client_secret is not None:
        try:
            info_user, printer_id = tokens.check_auth_info(auth_info)
        except ValueError:
            raise AuthRejectedException("stored auth info is not valid") from None
        if info_user != username:
            raise AuthRejectedException("stored auth info belongs to another user")
        return tokens.access_token(username, printer_id)
    # Without stored auth info only the account can vouch for the user.
    if not gallivex_token:
        raise UnauthorizedException("no auth info and no Gallivex token")
    printer_id = await printer_id_for(ip, port)
    return tokens.access_token(username, printer_id)


def _check_credentials(username, client_secret, gallivex_token):
    _require_text("user name", username)
    _require_text("client secret", client_secret, allow_none=True)
    _require_text("Gallivex token", gallivex_token, allow_none=True)
    if client_secret is None and gallivex_token is None:
        raise UnauthorizedException("neither a client secret nor a Gallivex token")


async def printer_id_for(ip, port):
    """The id the printer at ip signs its tokens for: the last part of its uid among the known
    printer records, else the "iserial" of its handshake reply on `port` (or the control port)."""
    if not isinstance(ip, str) or not ip:
        raise AuthRejectedException("no printer address")
    known = [r for r in control.printers()
             if r["address"].startswith("tcp:") and r["address"].split(":")[1:2] == [ip]]
    if port is not None:
        known = [r for r in known
                 if r.get("ssl_port") == str(port) or r["address"].split(":")[2:] == [str(port)]] or known
    if known:
        return known[0].get("printer_id") or known[0]["uid"].rsplit(":", 1)[-1]
    return await _ask_printer_id(ip, settings.get("printer_port") if port is None else port)


async def _ask_printer_id(ip, port):
    timeout = settings.get("auth_timeout")
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(ip, port), timeout)
    except asyncio.TimeoutError:
        raise AuthTimedOutException("no answer from %s:%s" % (ip, port)) from None
    except OSError as e:
        raise AuthRejectedException("cannot reach the printer at %s:%s: %s" % (ip, port, e)) from None
    try:
        request = {"id": 0, "jsonrpc": "2.0", "method": "handshake", "params": {}}
        writer.write(json.dumps(request).encode("utf-8"))
        await writer.drain()
        reply = await asyncio.wait_for(_read_json(reader), timeout)
    except asyncio.TimeoutError:
        raise AuthTimedOutException("no handshake reply from %s:%s" % (ip, port)) from None
    except (OSError, ValueError) as e:
        raise AuthRejectedException("no usable handshake reply from %s:%s: %s" % (ip, port, e)) from None
    finally:
        writer.close()
    serial = reply.get("result", {}).get("iserial") if isinstance(reply, dict) else None
    if not isinstance(serial, str) or not serial:
        raise AuthRejectedException("the printer at %s:%s gave no serial number" % (ip, port))
    return serial


async def _read_json(reader, limit=1 << 20):
    decoder = json.JSONDecoder()
    data = b""
    while True:
        chunk = await reader.read(4096)
        if not chunk:
            raise ValueError("connection closed")
        data += chunk
        if len(data) > limit:
            raise ValueError("reply too long")
        try:
            value, _ = decoder.raw_decode(data.decode("utf-8").lstrip())
            return value
        except (ValueError, UnicodeDecodeError):
            continue
