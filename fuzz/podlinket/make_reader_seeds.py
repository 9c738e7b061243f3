#!/usr/bin/env python3
"""Writes the seeds of the print-file fuzzer that are made from valid.palvorin: its toolpath (the
first entry) declaring 0 bytes while its data and CRC-32 stay, in both headers, in the central one
beside 0xffffffff in the local one, and in a zip64 field that the central header leaves the size
to. The reader must refuse such a toolpath, not take it for empty."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "podlinket", "tests"))
from declared_empty import FORMS, declared_empty  # noqa: E402

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "podlinket_reader_fuzzer")
with open(os.path.join(here, "valid.palvorin"), "rb") as f:
    valid = f.read()

for form in FORMS:
    with open(os.path.join(here, "declared-empty-%s.palvorin" % form), "wb") as f:
        f.write(declared_empty(valid, form))
