#!/usr/bin/env bash
# Builds and installs the package from this checkout. The build runs on a
# copy in a temporary folder, so no object file is left in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
bash scripts/copy-tree.sh "$copy/korvane"
log="$copy/install.log"
R CMD INSTALL --no-test-load "$copy/korvane" >"$log" 2>&1 || {
  cat "$log"
  exit 1
}
echo "korvane installed"
