#!/usr/bin/env bash
# Every test: the C++ suite (GoogleTest via CMake) and the R suite (testthat,
# against the installed package). Set KORVANE_SANITIZE=1 to build the C++ suite
# with AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh || exit 1

cpp_log=$(mktemp)
bash tests/cpp/run.sh 2>&1 | tee "$cpp_log"
cpp_status=${PIPESTATUS[0]}
cpp_line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$cpp_log" | tail -n 1)
cpp_total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$cpp_line")
cpp_failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$cpp_line")
cpp_total=${cpp_total:-0}
cpp_failed=${cpp_failed:-0}

r_log=$(mktemp)
Rscript tests/run_r_tests.R 2>&1 | tee "$r_log"
r_status=${PIPESTATUS[0]}
r_passed=$(sed -nE 's/^R tests: ([0-9]+) passed, ([0-9]+) failed.*/\1/p' "$r_log" | tail -n 1)
r_failed=$(sed -nE 's/^R tests: ([0-9]+) passed, ([0-9]+) failed.*/\2/p' "$r_log" | tail -n 1)
r_passed=${r_passed:-0}
r_failed=${r_failed:-0}

passed=$((cpp_total - cpp_failed + r_passed))
failed=$((cpp_failed + r_failed))
if [ "$cpp_status" -ne 0 ] || [ "$r_status" -ne 0 ]; then
  [ "$failed" -gt 0 ] || failed=1
fi
echo "all suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
