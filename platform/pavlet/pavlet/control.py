"""Test control: the printers the detector reports, the outcome of each entry point, and a record
of every call.

Names of entry points: "auth", "reauth", "reflector", "detect", "shut_it_down".

A JSON file named by the environment variable PAVLET_CONTROL, when set, is loaded on import (for
hosts that cannot run Python text, such as JavaScript tests):
    {"printers": [record, ...], "outcomes": {"auth": "AuthRejectedException", ...},
     "delays": {"auth": 0.5}, "settings": {"token_key": "..."}}

Everything here may be called from any thread.
"""

import json
import os
import threading

from . import settings

_lock = threading.Lock()
_printers = []
_outcomes = {}
_results = {}
_delays = {}
_calls = []
_watchers = set()

_NO_RESULT = object()


def reset():
    """Forgets printers, outcomes, results, delays, calls and settings."""
    with _lock:
        _printers.clear()
        _outcomes.clear()
        _results.clear()
        _delays.clear()
        _calls.clear()
    settings.reset()
    _changed()


# ---- printers ---------------------------------------------------------------------------------

def set_printers(records):
    records = [dict(r) for r in records]
    for record in records:
        _check_record(record)
    with _lock:
        _printers[:] = records
    _changed()


def add_printer(record):
    record = dict(record)
    _check_record(record)
    with _lock:
        _printers[:] = [p for p in _printers if p["uid"] != record["uid"]] + [record]
    _changed()


def remove_printer(uid):
    with _lock:
        _printers[:] = [p for p in _printers if p["uid"] != uid]
    _changed()


def printers():
    with _lock:
        return [dict(p) for p in _printers]


def _check_record(record):
    for key in ("uid", "address", "connection_type"):
        if not isinstance(record.get(key), str):
            raise ValueError("printer record needs a text %r" % key)


def watch(loop, event):
    """Sets `event` on `loop` whenever the printers change (used by detectors)."""
    with _lock:
        _watchers.add((loop, event))


def unwatch(loop, event):
    with _lock:
        _watchers.discard((loop, event))


def _changed():
    with _lock:
        watchers = list(_watchers)
    for loop, event in watchers:
        try:
            loop.call_soon_threadsafe(event.set)
        except RuntimeError:  # that loop has ended
            unwatch(loop, event)


# ---- outcomes ---------------------------------------------------------------------------------

def set_outcome(name, exception):
    """Makes every later call of `name` raise `exception`: an exception instance or class, or the
    name of one of pavlet.auth's exceptions or of a built-in exception.  None restores success."""
    with _lock:
        if exception is None:
            _outcomes.pop(name, None)
        else:
            _outcomes[name] = exception


def set_result(name, value):
    """Makes every later call of `name` return `value` instead of its own result."""
    with _lock:
        _results[name] = value


def clear_result(name):
    with _lock:
        _results.pop(name, None)


def set_delay(name, seconds):
    """Makes every later call of `name` wait `seconds` first (None: no wait; float('inf'): for
    ever)."""
    with _lock:
        if seconds is None:
            _delays.pop(name, None)
        else:
            _delays[name] = seconds


def calls(name=None):
    """The calls made so far, oldest first, as (name, arguments) pairs."""
    with _lock:
        return [(n, dict(a)) for n, a in _calls if name is None or n == name]


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if "settings" in data:
        settings.configure(**data["settings"])
    for name, exception in data.get("outcomes", {}).items():
        set_outcome(name, exception)
    for name, seconds in data.get("delays", {}).items():
        set_delay(name, seconds)
    if "printers" in data:
        set_printers(data["printers"])


# ---- used by the package's entry points --------------------------------------------------------

async def enter(name, **arguments):
    """Records the call, applies its delay and outcome; returns a chosen result or NO_RESULT."""
    import asyncio
    with _lock:
        _calls.append((name, dict(arguments)))
        delay = _delays.get(name)
        exception = _outcomes.get(name)
        result = _results.get(name, _NO_RESULT)
    if delay is not None:
        if delay == float("inf"):
            await asyncio.Event().wait()
        await asyncio.sleep(delay)
    if exception is not None:
        raise _exception(exception)
    return result


NO_RESULT = _NO_RESULT


def enter_sync(name, **arguments):
    """enter() for entry points that are not coroutines: records and applies the outcome."""
    with _lock:
        _calls.append((name, dict(arguments)))
        exception = _outcomes.get(name)
    if exception is not None:
        raise _exception(exception)


def _exception(spec):
    if isinstance(spec, str):
        from . import auth
        import builtins
        cls = getattr(auth, spec, None) or getattr(builtins, spec, None)
        if not (isinstance(cls, type) and issubclass(cls, BaseException)):
            return RuntimeError("unknown exception name in pavlet.control: %s" % spec)
        return cls("outcome chosen by pavlet.control")
    return spec


if os.environ.get("PAVLET_CONTROL"):
    load(os.environ["PAVLET_CONTROL"])
