"""Settings of the package, each with a default.  Change them with ``configure``."""

import threading

DEFAULTS = {
    # Shared with the printers: the key of the token signatures (see pavlet.tokens).
    "token_key": "pavlet-development-key",
    # host:port of the cloud relay handed out by do_reflector_call.
    "relay": "127.0.0.1:9998",
    # Control port asked for a printer's id when the printer is not among the known records.
    "printer_port": 9999,
    # Seconds to wait for a printer's answer before AuthTimedOutException.
    "auth_timeout": 5.0,
    # Seconds between checks for new printer records in a running detector (changes made through
    # pavlet.control wake it at once; this is the fallback).
    "detect_interval": 1.0,
}

_lock = threading.Lock()
_values = dict(DEFAULTS)


def get(name):
    with _lock:
        return _values[name]


def configure(**values):
    """Sets the named settings; an unknown name raises KeyError and changes nothing."""
    unknown = [name for name in values if name not in DEFAULTS]
    if unknown:
        raise KeyError("unknown pavlet setting: " + ", ".join(sorted(unknown)))
    with _lock:
        _values.update(values)


def reset():
    with _lock:
        _values.clear()
        _values.update(DEFAULTS)
