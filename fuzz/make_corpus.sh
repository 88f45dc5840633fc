#!/usr/bin/env bash
# Rewrites the seed corpus under fuzz/corpus/ with the project's own tools:
# tools/mknews writes a news database and its option file, and
# fuzz_make_corpus adds small fixed and variable databases and an index file
# written by the engine, plus date texts and option files.
#
#   fuzz/make_corpus.sh [BUILD_DIR]    (default build/fuzz, the fuzz preset's)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
[ -f "$build/CMakeCache.txt" ] || cmake --preset fuzz -B "$build"
cmake --build "$build" --target mknews fuzz_make_corpus -j4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/mknews" "$work/news"
rm -rf fuzz/corpus
"$build/fuzz/fuzz_make_corpus" --news "$work/news" fuzz/corpus
du -sh fuzz/corpus
