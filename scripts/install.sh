#!/usr/bin/env bash
# Builds and installs the package from this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
R CMD INSTALL --no-test-load . >/tmp/korvane-install.log 2>&1 || { cat /tmp/korvane-install.log; exit 1; }
echo "korvane installed"
