#!/usr/bin/env python3
"""Writes the seeds of the print-file fuzzer that are made from valid.palvorin: its toolpath (the
first entry) declaring 0 bytes while its data and CRC-32 stay, in both headers, in the central one
beside 0xffffffff in the local one, and in a zip64 field that the central header leaves the size
to. The reader must refuse such a toolpath, not take it for empty."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "podlinket_reader_fuzzer")
with open(os.path.join(here, "valid.palvorin"), "rb") as f:
    valid = f.read()

for form in ("both", "local-unknown", "zip64"):
    data = bytearray(valid)
    local, central = data.find(b"PK\x03\x04"), data.find(b"PK\x01\x02")
    struct.pack_into("<I", data, local + 22, 0 if form == "both" else 0xFFFFFFFF)
    struct.pack_into("<I", data, central + 24, 0 if form != "zip64" else 0xFFFFFFFF)
    if form == "zip64":
        name_length, extra_length = struct.unpack_from("<HH", data, central + 28)
        field = struct.pack("<HHQ", 1, 8, 0)
        at = central + 46 + name_length + extra_length
        data[at:at] = field
        struct.pack_into("<H", data, central + 30, extra_length + len(field))
        end = data.rfind(b"PK\x05\x06")
        (directory,) = struct.unpack_from("<I", data, end + 12)
        struct.pack_into("<I", data, end + 12, directory + len(field))
    with open(os.path.join(here, "declared-empty-%s.palvorin" % form), "wb") as f:
        f.write(data)
