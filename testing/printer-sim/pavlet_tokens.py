"""Token and relay packet checkers of the maker's scheme for the simulator: accept the access
tokens and the relay packets that platform/pavlet issues for the printer id this printer reports.

    printer_sim.py --auth token --token-checker testing/printer-sim/pavlet_tokens.py:check
    printer_sim.py --auth packet --packet-checker testing/printer-sim/pavlet_tokens.py:check_packet

The key is pavlet's "token_key" setting (its default unless PAVLET_TOKEN_KEY is set), as on a printer
configured with the same key.
"""

import hmac
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "platform", "pavlet"))

from pavlet import tokens  # noqa: E402


def check(token, info):
    printer_id = info.get("printer_id") or "SIM%04d" % info["conn"]
    return tokens.check_access_token(token, printer_id, key=os.environ.get("PAVLET_TOKEN_KEY")) is not None


def check_packet(packet, info):
    """A relay packet {call_id, client_code, printer_id} for this printer, signed with the key."""
    printer_id = info.get("printer_id") or "SIM%04d" % info["conn"]
    call_id, code = packet.get("call_id"), packet.get("client_code")
    if packet.get("printer_id") != printer_id or not isinstance(call_id, str) or not isinstance(code, str):
        return False
    expected = tokens.client_code(call_id, printer_id, key=os.environ.get("PAVLET_TOKEN_KEY"))
    return hmac.compare_digest(expected, code)
