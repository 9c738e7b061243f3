#!/usr/bin/env bash
# Writes the six stand-in previews a print file needs into folder $1: the container stores image
# bytes unchanged and never decodes them, so a PNG signature and the name are enough.
set -euo pipefail
mkdir -p "$1"
for name in thumbnail_55x40 thumbnail_110x80 thumbnail_320x200 thumbnail_140x106 thumbnail_212x300 \
            thumbnail_960x1460; do
  printf '\x89PNG\r\n\x1a\n%s' "$name" > "$1/$name.png"
done
