#!/usr/bin/python3.11
"""Generates the catalogue into a temporary directory and compiles it with -fsyntax-only, warnings
as errors, against the stand-in headers of tests/stubs, together with usage_check.cpp, which uses
the generated interface as its callers do. Exit status 0 when everything compiles."""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CATALOGUE = os.path.dirname(HERE)

# The definitions that every target of the project compiles with (cmake/Common.cmake).
FLAGS = ["-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
         "-DBOOST_THREAD_VERSION=4", "-DBOOST_ALLOW_DEPRECATED_HEADERS", "-DBOOST_BIND_GLOBAL_PLACEHOLDERS"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cxx", default="g++")
    parser.add_argument("--include-dirs", default="/usr/include/jsoncpp",
                        help="colon-separated include directories of jsoncpp")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="catalogue-") as out_dir:
        subprocess.run([sys.executable, os.path.join(CATALOGUE, "generate.py"),
                        "--table", os.path.join(CATALOGUE, "methods.json"), "--out-dir", out_dir], check=True)
        generated = os.path.join(out_dir, "src")
        includes = ["-I" + os.path.join(HERE, "stubs"), "-I" + generated]
        includes += ["-I" + d for d in arguments.include_dirs.split(":") if d]
        units = [os.path.join(generated, "methods.cpp"), os.path.join(generated, "printer_codegen.cpp"),
                 os.path.join(HERE, "usage_check.cpp")]
        jobs = [(unit, subprocess.Popen([arguments.cxx] + FLAGS + includes + [unit],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
                for unit in units]
        failed = False
        for unit, job in jobs:
            output, _ = job.communicate()
            status = "ok" if job.returncode == 0 else "FAILED"
            print("%s: %s" % (os.path.basename(unit), status))
            if job.returncode != 0:
                failed = True
                sys.stdout.write(output)
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
