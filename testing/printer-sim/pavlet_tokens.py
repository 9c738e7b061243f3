"""Token checker of the maker's scheme for the simulator: accepts the access tokens that
platform/pavlet issues for the printer id this connection reports.

    printer_sim.py --auth token --token-checker testing/printer-sim/pavlet_tokens.py:check

The key is pavlet's "token_key" setting (its default unless PAVLET_TOKEN_KEY is set), as on a printer
configured with the same key.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "platform", "pavlet"))

from pavlet import tokens  # noqa: E402


def check(token, info):
    printer_id = info.get("printer_id") or "SIM%04d" % info["conn"]
    return tokens.check_access_token(token, printer_id, key=os.environ.get("PAVLET_TOKEN_KEY")) is not None
