#!/usr/bin/env bash
# Configures, builds (-j2) and runs the C++ tests of the core.
#
#   tests/cpp/run.sh               plain build in build/cpp
#   tests/cpp/run.sh --sanitize    ASan + UBSan build in build/cpp-sanitize
#   tests/cpp/run.sh --valgrind    plain build, then the whole suite once under valgrind
#
# KORVANE_SANITIZE=1 in the environment has the same effect as --sanitize.
# Extra arguments after `--` go to ctest (e.g. `-- -R Optimality`).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

sanitize="${KORVANE_SANITIZE:-0}"
[[ "$sanitize" == "ON" || "$sanitize" == "on" ]] && sanitize=1
[[ "$sanitize" == "OFF" || "$sanitize" == "off" ]] && sanitize=0
valgrind=0
ctest_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --sanitize) sanitize=1 ;;
    --valgrind) valgrind=1 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
if [[ "$sanitize" == 1 && "$valgrind" == 1 ]]; then
  echo "--valgrind runs the plain build; do not combine it with --sanitize" >&2
  exit 2
fi

if [[ "$sanitize" == 1 ]]; then
  build="$root/build/cpp-sanitize"
  san=ON
else
  build="$root/build/cpp"
  san=OFF
fi

cmake -S "$here" -B "$build" -DKORVANE_SANITIZE="$san"
cmake --build "$build" -j2

if [[ "$valgrind" == 1 ]]; then
  command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "$build/korvane_cpp_tests"
else
  ctest --test-dir "$build" --output-on-failure -j2 "${ctest_args[@]}"
fi
