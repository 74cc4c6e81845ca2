#!/usr/bin/env bash
# Runs tests/valgrind/*.R against the installed package under valgrind: any
# invalid access or definite leak in the compiled code fails.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
status=0
for f in tests/valgrind/*.R; do
  log=$(mktemp)
  if R -d "valgrind --error-exitcode=42 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --suppressions=/dev/null" \
      --vanilla --quiet -f "$f" >"$log" 2>&1; then
    echo "valgrind clean: $f"
  else
    echo "valgrind reported errors in $f:"; tail -40 "$log"; status=1
  fi
  grep -E "ERROR SUMMARY|definitely lost" "$log" | sed 's/^==[0-9]*== /  /'
done
exit $status
