#!/usr/bin/env bash
# Zip archives of the given files written by other writers, in each way they lay out entries, for
# the readers' tests: Info-ZIP's zip (deflated, stored, streamed into a pipe so that every entry
# has a data descriptor, zip64 records forced, and one with bytes before its first entry, as a
# self-extracting archive has) and Python's zipfile (stored, deflated, streamed, zip64). Every
# archive holds the files at its root, an empty file "empty" and a folder entry "folder/".
# Writes OUTDIR/<writer>-<kind>.zip; a writer that is not installed is left out.
# Usage: testing/zipbomb/other_writers.sh OUTDIR FILE...
set -euo pipefail
out="$(cd "$1" && pwd)"
shift
work="$(mktemp -d /tmp/other_writers.XXXXXX)"
trap 'rm -rf "$work"' EXIT
names=()
for f in "$@"; do
  cp -- "$f" "$work/"
  names+=("$(basename -- "$f")")
done
cd "$work"
: >empty
mkdir folder

if command -v zip >/dev/null 2>&1; then
  zip -q -X "$out/zip-deflated.zip" "${names[@]}" empty folder
  zip -q -X -0 "$out/zip-stored.zip" "${names[@]}" empty folder
  zip -q -X - "${names[@]}" empty folder | cat >"$out/zip-streamed.zip"
  zip -q -X -fz "$out/zip-zip64.zip" "${names[@]}" empty folder
  { head -c 1000 /dev/urandom; cat "$out/zip-deflated.zip"; } >"$out/zip-prefixed.zip"
fi

python=python3
command -v python3.11 >/dev/null 2>&1 && python=python3.11
if command -v "$python" >/dev/null 2>&1; then
  for kind in stored deflated streamed zip64; do
    "$python" - "$kind" "${names[@]}" >"$work/python.zip" <<'EOF'
import io, sys, zipfile
kind, names = sys.argv[1], sys.argv[2:] + ["empty"]
method = zipfile.ZIP_STORED if kind == "stored" else zipfile.ZIP_DEFLATED
if kind == "streamed":
    # An unseekable output: every entry gets a data descriptor.
    class Pipe(io.RawIOBase):
        def writable(self): return True
        def write(self, b): return sys.stdout.buffer.write(b)
    target = Pipe()
else:
    target = io.BytesIO()
with zipfile.ZipFile(target, "w", method) as z:
    for name in names:
        if kind == "zip64":
            with open(name, "rb") as f, z.open(name, "w", force_zip64=True) as w:
                w.write(f.read())
        else:
            z.write(name)
    z.writestr("folder/", b"")
if kind != "streamed":
    sys.stdout.buffer.write(target.getvalue())
EOF
    mv "$work/python.zip" "$out/python-$kind.zip"
  done
fi
