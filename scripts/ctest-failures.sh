#!/usr/bin/env bash
# Prints the tests that failed in a build folder's last ctest run, each with the end of its output,
# so that the end of a long log (all a CI report may keep) still says what failed and why.
# Usage: scripts/ctest-failures.sh BUILD_DIR [LINES_PER_TEST]
set -euo pipefail
dir=$1
lines=${2:-80}
failed=$dir/Testing/Temporary/LastTestsFailed.log
log=$dir/Testing/Temporary/LastTest.log
[ -s "$failed" ] || exit 0
echo "== failed in $dir:"
# LastTestsFailed.log holds "NUMBER:NAME" lines.
cut -d: -f2- "$failed" | while IFS= read -r name; do
  echo "---- $name"
  [ -f "$log" ] || continue
  # A test's section of LastTest.log runs from its "Testing: NAME" line to its "end time" line.
  awk -v name="$name" '
    index($0, "Testing: " name) && substr($0, length($0) - length(name) + 1) == name { on = 1 }
    on { print }
    on && index($0, "\"" name "\" end time:") { on = 0 }
  ' "$log" | tail -n "$lines"
done
