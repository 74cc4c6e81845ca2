#!/usr/bin/env bash
# The main job: install korvane, fit a path on the data it ships and show it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
Rscript "$(Rscript -e 'cat(system.file("scripts", "main.R", package = "korvane"))')" "$@"
