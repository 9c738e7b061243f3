"""The cloud relay.

do_reflector_call(gallivex_token, printer_id) -> {"relay": "host:port", "call_id": ...,
"client_code": ..., "printer_id": ...}: what the host sends to the relay (as "auth_packet") to be
joined to the printer.  The client code follows pavlet.tokens.
"""

import uuid

from . import control, settings, tokens
from .auth import AuthNoCloudException


async def do_reflector_call(gallivex_token, printer_id):
    chosen = await control.enter("reflector", gallivex_token=gallivex_token, printer_id=printer_id)
    if chosen is not control.NO_RESULT:
        return chosen
    if not isinstance(gallivex_token, str) or not gallivex_token:
        raise AuthNoCloudException("no Gallivex token: the relay needs a cloud account")
    if not isinstance(printer_id, str) or not printer_id:
        raise ValueError("printer id missing")
    call_id = uuid.uuid4().hex
    return {"relay": settings.get("relay"), "call_id": call_id,
            "client_code": tokens.client_code(call_id, printer_id), "printer_id": printer_id}
