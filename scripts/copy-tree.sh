#!/usr/bin/env bash
# Copies the package tree of this checkout to the folder given, without the
# version-control data, build folders and build products.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=$1
mkdir -p "$dest"
tar --exclude=./.git --exclude=./build --exclude='*.o' --exclude='*.so' \
    --exclude=./korvane.Rcheck --exclude='./korvane_*.tar.gz' -cf - . | tar -C "$dest" -xf -
