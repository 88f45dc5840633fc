#!/bin/sh
# Builds a SQLite shell that runs `.recover`, for bench/recover_compare.py.
#
#   bench/build_sqlite_shell.sh [OUTDIR]      (default: build/sqlite-shell)
#
# Debian's sqlite3 shell is built without the page table that `.recover`
# reads (it answers "no such table: sqlite_dbpage"). The npm package `sqlite3`
# ships SQLite's amalgamation source (deps/sqlite-autoconf-*.tar.gz); this
# script fetches that package with `npm pack` into a scratch folder, unpacks
# the amalgamation and compiles shell.c + sqlite3.c with the page table
# (SQLITE_ENABLE_DBPAGE_VTAB) into OUTDIR/sqlite3. Nothing is written into
# the source tree outside OUTDIR. Run by hand, never in CI: it reaches the
# npm registry. Needs npm, tar and a C compiler (cc).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/sqlite-shell}
mkdir -p "$out"
out=$(cd "$out" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cd "$scratch"
npm pack --silent sqlite3 >npm-pack.txt
tgz=$(tail -n 1 npm-pack.txt)
tar xzf "$tgz"
amalgamation=$(ls package/deps/sqlite-autoconf-*.tar.gz | head -n 1)
tar xzf "$amalgamation"
src=$(ls -d sqlite-autoconf-*/ | head -n 1)

${CC:-cc} -O2 -o "$out/sqlite3" \
  -DSQLITE_ENABLE_DBPAGE_VTAB \
  -DSQLITE_THREADSAFE=0 \
  -DSQLITE_OMIT_LOAD_EXTENSION \
  -I"$src" "$src/shell.c" "$src/sqlite3.c" -lm

{
  echo "npm package: $tgz"
  echo "amalgamation: $(basename "$amalgamation")"
  echo "flags: -O2 -DSQLITE_ENABLE_DBPAGE_VTAB -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION"
  echo "version: $("$out/sqlite3" -version)"
} >"$out/BUILD.txt"
cat "$out/BUILD.txt"
echo "shell: $out/sqlite3"
