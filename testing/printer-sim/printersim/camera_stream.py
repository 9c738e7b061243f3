"""Camera frames of the simulated printer: one frame on request, or a stream until it is ended."""

import base64
import threading

from . import camera
from .protocol import SimError

class CameraStream:
    """The camera methods of one connection and the frames they send."""

    # Camera: one frame after "request_camera_frame"'s reply; a stream of frames between
    # "request_camera_stream" and "end_camera_stream".

    def _m_request_camera_frame(self, params, reply, raw):
        reply.set_result(True)
        reply.after.append(lambda: self._safe(self.send_frame, {}))

    def _m_request_camera_stream(self, params, reply, raw):
        reply.set_result(None)
        reply.after.append(self.start_stream)

    def _m_end_camera_stream(self, params, reply, raw):
        self.stop_stream()
        reply.set_result(None)

    def _safe(self, fn, *args):
        try:
            fn(*args)
        except SimError:
            pass

    def start_stream(self):
        self.stop_stream()
        stop = threading.Event()
        self.stream_stop = stop

        def run():
            while not stop.is_set() and not self.closed:
                try:
                    self.send_frame({})
                except SimError:
                    return
                stop.wait(float(self.sim.config.camera.get("interval", 0.1)))
        threading.Thread(target=run, daemon=True).start()

    def stop_stream(self):
        if self.stream_stop is not None:
            self.stream_stop.set()
            self.stream_stop = None

    def send_frame(self, spec):
        """One "camera_frame" notification with its header and image. ``spec`` (over the
        configured camera defaults): "format" ("jpeg", "yuyv" or a number), "width", "height",
        "b64" (the image bytes instead of the test pattern), "header" (fields that replace the true
        "length", "width", "height" or "format" of the header), "truncate" (send only that many
        bytes of header and image, then close the connection), "params" (of the notification)."""
        with self.sim.lock:
            opts = dict(self.sim.config.camera)
        opts.update(spec)
        fmt = opts.get("format", "jpeg")
        fmt_num = {"yuyv": camera.FORMAT_YUYV, "jpeg": camera.FORMAT_JPEG}.get(fmt, fmt)
        width, height = int(opts.get("width", 64)), int(opts.get("height", 48))
        if "b64" in opts:
            image = base64.b64decode(opts["b64"])
        elif fmt_num == camera.FORMAT_YUYV:
            image = camera.yuyv_pattern(width, height)
        elif fmt_num == camera.FORMAT_JPEG:
            image = camera.jpeg_pattern(width, height)
        else:
            image = b""
        header = {"length": len(image) + camera.HEADER_SIZE, "width": width, "height": height, "format": fmt_num}
        header.update(opts.get("header", {}))
        payload = camera.frame_header(header["length"], header["width"], header["height"], header["format"]) + image
        close = False
        if "truncate" in opts:
            payload = payload[:int(opts["truncate"])]
            close = True
        self.notify("camera_frame", opts.get("params", {}), raw=payload, raw_kind="frame", frame=header)
        if close:
            self.close("closed by script mid-frame")
