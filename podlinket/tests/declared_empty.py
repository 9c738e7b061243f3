"""A zip's first entry made to declare 0 bytes while its data and CRC-32 stay: in both headers
("both"), in the central one beside 0xffffffff in the local one ("local-unknown"), or in a zip64
field that the central header leaves the size to ("zip64"). Readers must refuse such an entry, not
take it for empty. Shared by the podlinketinfo test and the fuzz seeds' script."""
import struct

FORMS = ("both", "local-unknown", "zip64")


def declared_empty(archive, form):
    """The bytes of `archive` (a zip whose first entry is the one to damage), damaged as `form`."""
    data = bytearray(archive)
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
    return bytes(data)
