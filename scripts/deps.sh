#!/usr/bin/env bash
# Installs what building, testing and checking korvane needs, from Debian's
# packages, when it is missing. Safe to run again.
set -euo pipefail
need=()
for pkg in r-base-dev r-cran-testthat r-cran-matrix r-cran-glmnet cmake g++ make libgtest-dev \
           r-cran-future r-cran-future.batchtools r-cran-parallelly \
           r-cran-progressr r-cran-generics r-cran-broom r-cran-tibble r-cran-knitr \
           r-cran-rmarkdown r-cran-mass r-cran-kernlab r-cran-survival r-cran-nnet \
           r-cran-bigmemory pandoc valgrind; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
