"""Valid zip archives that our readers meet rarely, written with Python's zipfile for the readers'
tests.

  unusual_zips.py methods OUTDIR FILE... [--deflated FILE...]
    Archives of the files in methods other than stored and deflate, which the readers refuse:
    bzip2.zip and lzma.zip (compressed by zipfile), and labelled-12.zip, labelled-14.zip,
    labelled-99.zip (the bytes stored as they are, both headers of each entry saying bzip2, LZMA or
    AES). The files after --deflated are deflated in every archive.

  unusual_zips.py counts OUTDIR N... --files FILE...
    entries-N.zip for each N: the files deflated, then empty entries "filler/00000", ... up to N
    entries in all. Up to 65,534 entries the end record counts them; from 65,535 on it says 0xffff,
    and from 65,536 on zipfile adds a zip64 end record and locator with the true count.
"""
import argparse
import io
import os
import struct
import sys
import zipfile


def add(z, path, method):
    with open(path, "rb") as f:
        z.writestr(zipfile.ZipInfo(os.path.basename(path)), f.read(), compress_type=method)


def labelled(files, deflated, method):
    """The files stored, then both headers of each stored entry relabelled with `method`."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for path in files:
            add(z, path, zipfile.ZIP_STORED)
        for path in deflated:
            add(z, path, zipfile.ZIP_DEFLATED)
    data = bytearray(out.getvalue())
    # The end record (no comment) gives the directory's place; each central header its local one.
    count, _, central = struct.unpack_from("<HII", data, len(data) - 22 + 10)
    at = central
    for _ in range(count):
        assert data[at:at + 4] == b"PK\x01\x02"
        stored = struct.unpack_from("<H", data, at + 10)[0] == 0
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        local = struct.unpack_from("<I", data, at + 42)[0]
        if stored:
            struct.pack_into("<H", data, at + 10, method)
            struct.pack_into("<H", data, local + 8, method)
        at += 46 + name_len + extra_len + comment_len
    return bytes(data)


def methods(args):
    for name, method in (("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
        with zipfile.ZipFile(os.path.join(args.outdir, name + ".zip"), "w") as z:
            for path in args.files:
                add(z, path, method)
            for path in args.deflated:
                add(z, path, zipfile.ZIP_DEFLATED)
    for method in (12, 14, 99):
        with open(os.path.join(args.outdir, "labelled-%d.zip" % method), "wb") as f:
            f.write(labelled(args.files, args.deflated, method))


def counts(args):
    for n in args.counts:
        if n < len(args.files):
            sys.exit("fewer entries than files")
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            for path in args.files:
                add(z, path, zipfile.ZIP_DEFLATED)
            for i in range(n - len(args.files)):
                z.writestr(zipfile.ZipInfo("filler/%05d" % i), b"")
        with open(os.path.join(args.outdir, "entries-%d.zip" % n), "wb") as f:
            f.write(out.getvalue())


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="kind", required=True)
    m = sub.add_parser("methods")
    m.add_argument("outdir")
    m.add_argument("files", nargs="+")
    m.add_argument("--deflated", nargs="*", default=[])
    c = sub.add_parser("counts")
    c.add_argument("outdir")
    c.add_argument("counts", nargs="+", type=int)
    c.add_argument("--files", nargs="+", required=True)
    args = parser.parse_args()
    (methods if args.kind == "methods" else counts)(args)


if __name__ == "__main__":
    main()
