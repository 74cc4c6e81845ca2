#!/usr/bin/env bash
# R CMD build and R CMD check --no-manual on the built tarball, both on a
# copy of the tree in a temporary folder. Fails when the check reports an
# ERROR or a WARNING.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/copy-tree.sh "$work/korvane"
cd "$work"
# No package repository is consulted: the check looks for dependency cycles
# in the repository set in R's options, and skips that when none is set.
echo 'options(repos = c(CRAN = "@CRAN@"))' >profile.R
export R_PROFILE_USER="$work/profile.R"
R CMD build korvane >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls korvane_*.tar.gz)
status=0
R CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' check.log; then
  cat korvane.Rcheck/00check.log
  [ -f korvane.Rcheck/tests/testthat.Rout.fail ] && cat korvane.Rcheck/tests/testthat.Rout.fail
  echo "R CMD check failed"
  exit 1
fi
# Anything short of OK is shown in full.
grep -q '^Status: OK' check.log || cat korvane.Rcheck/00check.log
grep '^Status' check.log
