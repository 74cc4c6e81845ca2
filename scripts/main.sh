#!/usr/bin/env bash
# The main job: install korvane, fit a path on the data it ships and draw it
# to korvane_path.png in the folder this script is run from (or the folder
# given as the first argument).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
bash scripts/install.sh
main_r=$(Rscript -e 'cat(system.file("scripts", "main.R", package = "korvane"))')
cd "$here"
if [ "$#" -eq 0 ]; then set -- "$here"; fi
Rscript "$main_r" "$@"
