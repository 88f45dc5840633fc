#!/usr/bin/env bash
# `isamtool news-restore` where it must refuse (exit 2, nothing changed) and
# where the old database it puts back does not pass the check (exit 1, the
# old files back, the rest aside).
#
# usage: news_restore_cases_test.sh MKNEWS CONVFILE ISAMTOOL WORKDIR
set -u
mknews=$1 convfile=$2 isamtool=$3 work=$4
failures=0

rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1
"$mknews" -n 30 -s 1 old >/dev/null || exit 1
"$mknews" -n 25 -s 3 new >/dev/null || exit 1
(cd new && "$convfile" </dev/null >/dev/null 2>&1) || exit 1

fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# d: the old database renamed to oldnews, as the conversion's renames leave it.
renamed() {
  rm -rf d && mkdir d && cp old/PAGEWIRE.OPT d/ &&
    for x in st mp nx; do cp "old/NEWSTEXT.$x" "d/oldnews.$x"; done
}
# Marks a map file as changed and not flushed: the check no longer passes.
unclean() { printf '&' | dd of="$1" bs=1 seek=24 conv=notrunc status=none; }
# Overwrites map entries: records the check cannot account for.
damaged() { head -c 200 /dev/zero | tr '\0' '\377' | dd of="$1" bs=1 seek=300 conv=notrunc status=none; }

# Refusals: the case's setup, then exit 2 and no file changed.
refuse() {
  case=$1
  rm -rf snap && cp -a d snap
  "$isamtool" news-restore d >out 2>&1
  local rc=$?
  [ "$rc" -eq 2 ] || fail "exit $rc, not 2: $(cat out)"
  grep -q "nothing was changed\|not a directory" out || fail "no sentence: $(cat out)"
  diff -r snap d >/dev/null || fail "files changed"
}

rm -rf d && mkdir d && cp old/PAGEWIRE.OPT d/
refuse "no news files"

renamed && cp old/NEWSTEXT.mp d/newstext.MP && cp old/NEWSTEXT.mp d/NEWSTEXT.mp
refuse "a name matching two files"

renamed && rm d/oldnews.nx
refuse "no .nx under either name"

# Nothing sound, and nothing tells which .nx is the old one.
renamed && damaged d/oldnews.mp && cp new/NEWSTEXT.nx d/newstext.nx
refuse "two index files, no sound database"

rm -rf d && printf x >d
refuse "not a directory"

# Put back, but not sound: exit 1, the old files under newstext names, the
# run's files (extensions $2) aside.
unsound_back() {
  case=$1
  rm -rf snap && cp -a d snap
  "$isamtool" news-restore d >out 2>&1
  local rc=$? x
  [ "$rc" -eq 1 ] || fail "exit $rc, not 1: $(cat out)"
  grep -q "does not pass the check" out || fail "not told: $(cat out)"
  for x in st mp nx; do cmp -s "snap/oldnews.$x" "d/newstext.$x" || fail "newstext.$x is not the old file"; done
  for x in $2; do
    cmp -s "snap/newstext.$x" d/aside-*/"newstext.$x" || fail "the new newstext.$x is not aside"
  done
  [ -z "$(ls d | grep -i oldnews)" ] || fail "oldnews files left"
}

# The old database was left unclean (the add-on stopped between a change
# and its flush). With the run's whole new NEWSTEXT beside it the layouts
# tell the files apart; with only its new index, the index that agrees
# with the records does.
renamed && unclean d/oldnews.mp && for x in st mp nx; do cp "new/NEWSTEXT.$x" "d/newstext.$x"; done
unsound_back "an unclean old database, the new NEWSTEXT made" "st mp nx"
renamed && unclean d/oldnews.mp && cp new/NEWSTEXT.nx d/newstext.nx
unsound_back "an unclean old database, the new index made" "nx"
# A damaged old database (a conversion stops on one with "Reading Old News
# Text"): nothing is sound; the layouts tell the files apart.
renamed && damaged d/oldnews.mp && for x in st mp nx; do cp "new/NEWSTEXT.$x" "d/newstext.$x"; done
unsound_back "a damaged old database, the new NEWSTEXT made" "st mp nx"

echo "$failures failures"
[ "$failures" -eq 0 ]
