#!/usr/bin/env bash
# Installs the package as it stood at a given commit, renamed `korvanebase`,
# into a library of its own, so that bench/workloads.R can time it in the same
# R process as the current build.
#
#   bash bench/install_baseline.sh COMMIT LIBRARY
set -euo pipefail
commit="${1:?commit}"
lib="${2:?library directory}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
git -C "$root" archive "$commit" DESCRIPTION NAMESPACE R src | tar -x -C "$tmp"
# The package's name, its DLL and the DLL's entry point; the functions keep
# their names (korvanebase::korvane()).
sed -i 's/^Package: korvane$/Package: korvanebase/' "$tmp/DESCRIPTION"
sed -i 's/^useDynLib(korvane,/useDynLib(korvanebase,/' "$tmp/NAMESPACE"
sed -i 's/PACKAGE = "korvane"/PACKAGE = "korvanebase"/' "$tmp"/R/*.R
sed -i 's/R_init_korvane(/R_init_korvanebase(/' "$tmp"/src/*.cpp
mkdir -p "$lib"
R CMD INSTALL --no-test-load -l "$lib" "$tmp" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  exit 1
}
echo "korvanebase ($commit) installed in $lib"
