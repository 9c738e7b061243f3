"""pavlet: printer detection and authentication for the embedded interpreter.

Modules: ``pavlet.detect`` (PalvorinDetector), ``pavlet.auth`` (tressolin_auth, tressolin_reauth
and the four authentication exceptions), ``pavlet.reflector`` (do_reflector_call),
``pavlet.tokens`` (the token scheme), ``pavlet.settings`` and ``pavlet.control`` (what tests use
to choose outcomes and to see the calls made).  Standard library only; every entry point that
does work is a coroutine run on the host's asyncio loop thread.
"""
