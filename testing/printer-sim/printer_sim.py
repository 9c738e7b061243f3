#!/usr/bin/python3.11
"""Simulated printer control service for tests. Usage: printer_sim.py --tcp 127.0.0.1:0 | --unix PATH
[options]; see README.md beside this file, or --help."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from printersim.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
