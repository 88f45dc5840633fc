#!/usr/bin/env bash
# The README's steps for putting the old news files back (or, with the method
# "tool", `isamtool news-restore`), run on every state a conversion can leave when OLDNEWS files were already in the directory (one,
# two or all three; copies of the same database, of another one in the old
# layout, or of a converted one): after a whole run, and after a run stopped
# after each of its three renames (a kill, or a rename that failed, which the
# failing OLDNEWS open then ends with "Major problem").
#
# After the steps, every newstext file must be the old file byte for byte, no
# oldnews file may be left, every leftover must be in the folder the steps
# move files to, and a new run must convert the old records cleanly.
#
# Runs without leftovers are proved by the reliability sweeps (every platform
# call failed in turn, a kill before every call); the steps do what those
# sweeps do when nothing was there before.
#
# The command must also leave every file it found, byte for byte, either in
# place or in its aside folder; after a run that finished it must change
# nothing; and run again after it has restored, it has nothing to do.
#
# usage: news_restore_test.sh README MKNEWS CONVFILE ISAMTOOL WORKDIR [readme|tool]
set -u
readme=$1 mknews=$2 convfile=$3 isamtool=$4 work=$5 method=${6:-readme}
failures=0 cases=0

# The snippet as the README gives it: from its first line to the end of the
# code block.
snippet=$(awk '/^# Put the old news files back/{f=1} f&&/^```/{exit} f' "$readme")
if [ -z "$snippet" ] || ! grep -qx 'before=""' <<<"$snippet"; then
  echo "the restore snippet, with its line before=\"\", is not in $readme"
  exit 1
fi

rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1

# Sources of leftovers; "same" is also the database every case starts from.
"$mknews" -n 30 -s 1 same >/dev/null || exit 1
"$mknews" -n 40 -s 7 other >/dev/null || exit 1
"$mknews" -n 25 -s 3 new >/dev/null || exit 1
# How many records a clean run converts from the sample.
cp -a same ref || exit 1
expected=$(cd ref && "$convfile" </dev/null 2>&1 | grep -c '^Converting news')

# A converted database: its NEWSTEXT files are in the new layout.
(cd new && "$convfile" </dev/null >/dev/null 2>&1) || exit 1

# The names in folder $1 that are $2 without regard to case, one a line.
file_of() {
  local f
  for f in "$1"/*; do
    [[ "${f##*/}" == "$2" ]] && echo "${f##*/}"
  done
  return 0
}
shopt -s nocasematch

fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# One case: leftovers $1 (extensions) from source $2, run stopped after $3
# renames or "full".
run_case() {
  local leftovers=$1 source=$2 stop=$3
  case="leftovers '$leftovers' from $source, run $stop"
  cases=$((cases + 1))
  rm -rf d state && cp -a same d || return
  local x src
  for x in $leftovers; do
    src=$source/$(file_of "$source" "newstext.$x")
    # Leftovers in either letter case.
    if [ "$x" = mp ]; then cp "$src" d/OLDNEWS."$x"; else cp "$src" d/oldnews."$x"; fi
  done
  rm -rf before && cp -a d before

  (
    cd d || exit
    if [ "$stop" = full ]; then
      "$convfile" </dev/null >../out 2>&1
    else
      # The run's renames, stopped after $stop of them: a rename passes no
      # file that is already there.
      local k=0
      for x in st mp nx; do
        [ "$k" -lt "$stop" ] || break
        [ -n "$(file_of . "oldnews.$x")" ] || mv -n -- "$(file_of . "newstext.$x")" "oldnews.$x"
        k=$((k + 1))
      done
    fi
    cp -a . ../state
    if [ "$method" = tool ]; then
      "$isamtool" news-restore . >../restore.out 2>&1
      echo $? >../restore.rc
    else
      # The user names the leftovers, as the README asks.
      eval "${snippet/before=\"\"/before=\"$leftovers\"}"
    fi
  ) || true

  if [ "$method" = tool ]; then
    local rc
    rc=$(cat restore.rc)
    if [ -z "$leftovers" ] && [ "$stop" = full ]; then
      # A run that finished: nothing to do, nothing changed.
      [ "$rc" -eq 0 ] && grep -q "nothing to do" restore.out || fail "after a finished run: $rc $(cat restore.out)"
      diff -r state d >/dev/null || fail "the command changed files after a finished run"
      return
    fi
    [ "$rc" -eq 0 ] || fail "news-restore ended with $rc: $(cat restore.out)"
    # Nothing it found is lost: each file is in place or aside, byte for byte
    # (the files of the same checksum and size are the ones compared).
    local f g kept sum size name
    local -A now=() was=()
    while read -r sum size name; do now["$sum $size"]+=" $name"; done < <(cksum d/* d/aside-*/* 2>/dev/null)
    while read -r sum size name; do was["$name"]="$sum $size"; done < <(cksum state/* 2>/dev/null)
    for f in state/*; do
      kept=""
      for g in ${now[${was[$f]:-none}]:-}; do
        cmp -s "$f" "$g" && kept=1 && break
      done
      [ -n "$kept" ] || fail "${f#state/} is lost"
    done
    (cd d && "$isamtool" news-restore >../again.out 2>&1) || fail "news-restore again: $(cat again.out)"
    grep -q "nothing to do" again.out || fail "news-restore again did something: $(cat again.out)"
  fi

  for x in st mp nx; do
    local now was
    now=$(file_of d "newstext.$x")
    was=$(file_of before "newstext.$x")
    if [ -z "$now" ]; then
      fail "newstext.$x is gone"
    elif ! cmp -s "d/$now" "before/$was"; then
      fail "newstext.$x is not the old file"
    fi
    [ -z "$(file_of d "oldnews.$x")" ] || fail "oldnews.$x is still there"
  done
  for x in $leftovers; do
    local left
    left=$(file_of before "oldnews.$x")
    cmp -s "before/$left" d/aside-*/"$left" || fail "the leftover $left is not kept aside"
  done

  # The next run converts every record of the old database.
  local log_lines=0
  [ -f d/database.err ] && log_lines=$(wc -l <d/database.err)
  (cd d && "$convfile" </dev/null >../out2 2>&1) || fail "the run after the steps failed: $(tail -1 out2)"
  grep -q "New files created sucessfully" out2 || fail "the run after the steps did not convert"
  [ "$(grep -c '^Converting news' out2)" -eq "$expected" ] || fail "the run after the steps converted $(grep -c '^Converting news' out2) records"
  [ ! -f d/database.err ] || [ "$(wc -l <d/database.err)" -eq "$log_lines" ] || fail "database.err grew"
  (cd d && "$isamtool" check NEWSTEXT >/dev/null 2>&1) || fail "isamtool check NEWSTEXT after the new run"
}

# The sets of leftovers, each with its source.
sets=()
for source in same other new; do
  for leftovers in "" st mp nx "st mp" "st nx" "mp nx" "st mp nx"; do
    [ -n "$leftovers" ] || [ "$source" = same ] || continue
    sets+=("$source:$leftovers")
  done
done

# Under the sanitizers (SWEEP_STRIDE=k above 1) a stride of the cases runs,
# by the rule of tests/support/sweep.h: for each way the run ends, every
# k-th set from an offset of that ending's own, and the first and last set.
# The offsets differ, so each set still runs with one ending or another;
# the plain build runs every case.
stride=1
if [[ "${SWEEP_STRIDE:-}" =~ ^[0-9]+$ ]] && [ "$SWEEP_STRIDE" -gt 1 ]; then
  stride=$SWEEP_STRIDE
fi
total=0
offset=0
for stop in full 0 1 2 3; do
  for j in "${!sets[@]}"; do
    total=$((total + 1))
    if [ $((j % stride)) -eq $((offset % stride)) ] || [ "$j" -eq 0 ] ||
      [ "$j" -eq $((${#sets[@]} - 1)) ]; then
      run_case "${sets[j]#*:}" "${sets[j]%%:*}" "$stop"
    fi
  done
  offset=$((offset + 1))
done

echo "$method: $cases of $total cases, $failures failures"
[ "$failures" -eq 0 ]
