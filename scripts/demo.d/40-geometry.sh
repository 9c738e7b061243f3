#!/usr/bin/env bash
# Geometry utilities: regions, offsets, path stitching, islands and the convex hull on a few shapes.
set -euo pipefail
"$OUT/garvel_demo"
