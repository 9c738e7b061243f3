"""Camera frame images: a raw YUYV 4:2:2 test pattern, and a small baseline JPEG encoder for
grayscale images whose 8x8 blocks are flat (DC coefficients only), which is all a test picture needs
and keeps the simulator free of imaging libraries.

A frame on the wire is the "camera_frame" notification, then a 16-byte header of four big-endian
unsigned 32-bit numbers (total length including the header, width, height, format: 1 YUYV, 2 JPEG),
then the image bytes."""

import struct

FORMAT_YUYV = 1
FORMAT_JPEG = 2
HEADER_SIZE = 16


def frame_header(length, width, height, fmt):
    return struct.pack(">IIII", length & 0xFFFFFFFF, width & 0xFFFFFFFF, height & 0xFFFFFFFF, fmt & 0xFFFFFFFF)


# Colour bars in Y, U, V: white, yellow, cyan, green, magenta, red, blue, black.
_BARS = [(235, 128, 128), (210, 16, 146), (170, 166, 16), (145, 54, 34),
         (106, 202, 222), (81, 90, 240), (41, 240, 110), (16, 128, 128)]


def yuyv_pattern(width, height):
    """width x height pixels of colour bars, 2 bytes per pixel (Y0 U Y1 V per pixel pair)."""
    if width % 2:
        raise ValueError("a YUYV image needs an even width")
    row = bytearray()
    for x in range(0, width, 2):
        y, u, v = _BARS[min(7, x * 8 // max(width, 1))]
        row += bytes((y, u, y, v))
    return bytes(row) * height


# The standard luminance DC Huffman table: code counts per length 1..16 and the categories.
_DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
_DC_VALUES = list(range(12))
# The AC table needs one symbol only, end-of-block (0x00), as a 1-bit code.
_AC_BITS = [1] + [0] * 15
_AC_VALUES = [0x00]
_QUANT = 8  # with every entry 8, a flat block's DC coefficient quantises to its level - 128


def _huffman_codes(bits, values):
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


_DC_CODES = _huffman_codes(_DC_BITS, _DC_VALUES)
_EOB = _huffman_codes(_AC_BITS, _AC_VALUES)[0x00]


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0x00)  # byte stuffing
                self.acc = 0
                self.n = 0

    def flush(self):
        while self.n:
            self.put(1, 1)  # pad with one bits
        return bytes(self.out)


def _segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def jpeg_pattern(width, height):
    """A baseline grayscale JPEG of width x height pixels showing flat 8x8 blocks of a gradient."""
    if not (0 < width < 65536 and 0 < height < 65536):
        raise ValueError("JPEG dimensions must be 1 to 65535")
    bits = _BitWriter()
    prev = 0
    for by in range((height + 7) // 8):
        for bx in range((width + 7) // 8):
            level = 16 + ((bx * 7 + by * 13) * 8) % 224
            dc = level - 128
            diff = dc - prev
            prev = dc
            size = abs(diff).bit_length()
            code, length = _DC_CODES[size]
            bits.put(code, length)
            if size:
                bits.put(diff if diff > 0 else diff + (1 << size) - 1, size)
            bits.put(*_EOB)
    scan = bits.flush()
    out = bytearray(b"\xFF\xD8")
    out += _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += _segment(0xDB, bytes([0x00]) + bytes([_QUANT] * 64))
    out += _segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))
    out += _segment(0xC4, bytes([0x00]) + bytes(_DC_BITS) + bytes(_DC_VALUES))
    out += _segment(0xC4, bytes([0x10]) + bytes(_AC_BITS) + bytes(_AC_VALUES))
    out += _segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0]))
    out += scan
    out += b"\xFF\xD9"
    return bytes(out)
