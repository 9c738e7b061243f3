"""Printer detection.

PalvorinDetector(callback[, gallivex_token]) is created on the asyncio loop thread and from then
on calls callback(record) on that thread once for every printer it finds (again only when the
record changes, or when the printer went away and came back).  A record is a dict with the texts "uid", "address" and "connection_type"
("network", "usb" or "reflector"), optionally "machine_name", and any further members.  Relay
printers ("reflector") are reported only to a detector given a Gallivex token.
shut_it_down() is a coroutine that ends detection.

The printers come from pavlet.control (the records configured there).
"""

import asyncio
import logging

from . import control, settings

_log = logging.getLogger(__name__)


class PalvorinDetector:
    def __init__(self, callback, gallivex_token=None):
        if not callable(callback):
            raise TypeError("PalvorinDetector needs a callable callback")
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            raise RuntimeError("PalvorinDetector must be created on the asyncio loop thread") from None
        control.enter_sync("detect", gallivex_token=gallivex_token)
        self._callback = callback
        self._cloud = bool(gallivex_token)
        self._reported = {}
        self._changed = asyncio.Event()
        self._stopping = False
        self._loop = loop
        control.watch(loop, self._changed)
        self._task = loop.create_task(self._run())

    async def _run(self):
        interval = settings.get("detect_interval")
        while not self._stopping:
            self._changed.clear()
            present = control.printers()
            # A printer that went away is reported again when it comes back.
            uids = {record["uid"] for record in present}
            for uid in [uid for uid in self._reported if uid not in uids]:
                del self._reported[uid]
            for record in present:
                if record["connection_type"] == "reflector" and not self._cloud:
                    continue
                if self._reported.get(record["uid"]) == record:
                    continue
                self._reported[record["uid"]] = record
                try:
                    self._callback(dict(record))
                except Exception:  # one bad consumer call must not end detection
                    _log.exception("printer callback failed")
            try:
                await asyncio.wait_for(self._changed.wait(), interval)
            except asyncio.TimeoutError:
                pass

    async def shut_it_down(self):
        await control.enter("shut_it_down")
        control.unwatch(self._loop, self._changed)
        # The flag ends the loop even when the cancellation is lost: asyncio.wait_for (3.11)
        # swallows a cancel that arrives just as the event it waits for is set.
        self._stopping = True
        self._changed.set()
        self._task.cancel()
        try:
            await self._task
        except asyncio.CancelledError:
            pass
