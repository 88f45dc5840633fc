#!/usr/bin/env bash
# Runs every fuzzer program for a bounded time, starting from the committed
# seed corpus (which stays untouched: new inputs go to a scratch folder).
# Any crash, sanitizer report, leak, hang or broken expectation fails the
# run; the input that caused it is printed in base64 so that it can be
# replayed and kept as a regression input under tests/data/fuzz/.
#
#   fuzz/run_fuzzers.sh [SECONDS_EACH] [BUILD_DIR]   (defaults 40, build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-40}
build=${2:-build/fuzz}
fuzzers=(vardb fixeddb btree options dates recover)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
for name in "${fuzzers[@]}"; do
  program="$build/fuzz/fuzz_$name"
  if [ ! -x "$program" ]; then
    echo "fuzz: $program is missing (cmake --workflow --preset fuzz builds it)"
    exit 1
  fi
  mkdir -p "$work/$name"
  echo "fuzz_$name: ${seconds}s from fuzz/corpus/$name"
  if "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$name-" \
      "$work/$name" "fuzz/corpus/$name" > "$work/$name.log" 2>&1; then
    grep -E '^(#[0-9]+\s+DONE|stat::number_of_executed_units)' "$work/$name.log" || true
    passed=$((passed + 1))
  else
    tail -n 80 "$work/$name.log"
    for finding in "$work/$name"-*; do
      [ -f "$finding" ] || continue
      echo "fuzz_$name finding $(basename "$finding") ($(stat -c %s "$finding") bytes, base64):"
      base64 "$finding"
    done
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
