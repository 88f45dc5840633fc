#!/usr/bin/env python3
"""isamtool recover side by side with SQLite's .recover, on the same records
with the same damage; and (--scale) recover and load at scale beside SQLite's
.recover and a SQLite import.

    bench/build_sqlite_shell.sh && python3 bench/recover_compare.py

That is the whole command line (about a minute: 1,000 and 20,000 records, 20
seeded runs of each kind of damage). More: --sizes 1000 20000 100000
--runs 50. Time and peak memory at scale: --scale (100,000 and 1,000,000
records; --scale-sizes to change them). Another build of the engine:
--build DIR (a CMake build folder holding tools/mknews and
tools/isamtool/isamtool; default build/default), given twice to measure two
builds (e.g. before and after a change). The shell: --shell PATH (default
build/sqlite-shell/sqlite3, made by bench/build_sqlite_shell.sh).

Python 3 standard library only, plus the built shell and the project's
mknews and isamtool. The header field offsets the damage needs are read from
the engine's public headers (isam/vlen3.h, isam/flen3.h of the build's
source tree), the SQLite ones from SQLite's documented database header. Each
run's row goes to OUT/BRANCH@COMMIT/runs.tsv (--out, default
build/recover-compare), the summary to standard output and summary.md
beside it; --scale writes OUT/scale.md.

What each side gets
- The engine: the NEWSTEXT database `mknews -n N -s 1` writes (a map, a
  store and an index). The peer: a SQLite file with the table of the
  project's SQLite benchmark, news(key TEXT NOT NULL COLLATE NOCASE UNIQUE,
  rec BLOB NOT NULL), holding the same records (rec = the record's bytes,
  key = its key) inserted in the same order, in one transaction.
- The damage is drawn once per run from the run's seed and applied to both
  in proportion (see apply_damage), then `isamtool recover N --into M`
  and `sqlite3 DB .recover | sqlite3 NEW` run.
- A crash without a flush (crash_run): `mknews -n 200000` killed with
  SIGKILL 0.1 to 0.5 s after it starts, and a SQLite writer given the same
  records in the same order without a transaction (each insert commits,
  synchronous=OFF) killed the same time after it starts inserting. Each
  side's originals are what reached its disk: for the engine the records
  whose bytes are in the store and whose map entry was written, for SQLite
  the committed rows (a normal open of a copy).

What is counted
- intact: originals returned with equal bytes, over the originals that were
  on disk (the engine: in its kept records or in N.clash.json; SQLite: in
  any table of the recovered file, lost_and_found included);
- wrong: records returned that equal no original. "named" when recover's
  report names the record (isamtool: a line "record N: ..." for its
  number, or a range "A..B" in such a line) or, for SQLite, when it comes
  back in lost_and_found (set aside, not placed); "unnamed" otherwise.
  Unnamed ones are split: "same length" when the record is as long as the
  original of its number (the engine's record number, SQLite's rowid, both
  the same) and differs only in its bytes (damage inside a record's data,
  its key included, which no length or block rule can see), "length
  changed" otherwise (a block rule tells it when the new length no longer
  fits the block's size, not when it grew into the block's padding);
- left out: originals on disk neither back intact nor back, damaged, under
  their number;
- left whole (the engine, damage runs): originals whose bytes in the store
  (the block's size word and the data, where the sound database's map puts
  them) the damage did not change, what recover can bring back at most;
  "intact of left whole" is the share of those that came back;
- status: whether the exit status says that something was lost, compared
  with whether records were left out: "silent" runs left records out and
  exited 0, "false alarm" runs left nothing out and did not exit 0 (a run
  whose only loss is damage inside records is neither);
- lost, not named (the engine): records left out whose number no line
  "record N ..." of the report names, in runs that made a database (exit 0
  or 1; exit 2 refuses the whole and leaves all out).
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import struct
import statistics
import struct
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

KINDS = ["crash", "trunc-map", "trunc-store", "header", "index-header", "map-spots", "store-spots",
         "zero-blocks"]

# SQLite's 100-byte database header (big-endian), from SQLite's file format
# documentation: (offset, size, name). The 20 reserved bytes are left out.
SQLITE_HEADER = [
    (0, 16, "magic"), (16, 2, "page_size"), (18, 1, "write_version"), (19, 1, "read_version"),
    (20, 1, "reserved_per_page"), (21, 1, "max_payload_fraction"), (22, 1, "min_payload_fraction"),
    (23, 1, "leaf_payload_fraction"), (24, 4, "change_counter"), (28, 4, "page_count"),
    (32, 4, "freelist_trunk"), (36, 4, "freelist_count"), (40, 4, "schema_cookie"),
    (44, 4, "schema_format"), (48, 4, "default_cache_size"), (52, 4, "largest_root"),
    (56, 4, "text_encoding"), (60, 4, "user_version"), (64, 4, "incremental_vacuum"),
    (68, 4, "application_id"), (92, 4, "version_valid_for"), (96, 4, "sqlite_version"),
]

ZERO_BLOCK = 4096


# ---------------------------------------------------------------- the engine's public headers

def header_table(path, title):
    """The "off size field" rows of the layout table that follows the comment
    line containing title in a public header: [(offset, size, name)]."""
    rows, seen = [], False
    with open(path) as f:
        for line in f:
            if not seen:
                seen = title in line
                continue
            m = re.match(r"^\s*\*\s+(\d+)\s+(\d+)\s+([a-z_]+)\b", line)
            if m:
                rows.append((int(m.group(1)), int(m.group(2)), m.group(3)))
            elif rows and not re.match(r"^\s*\*\s*$", line) and "off size" not in line:
                break
    if not rows:
        sys.exit(f"no layout table after '{title}' in {path}")
    return rows


def header_define(path, name):
    with open(path) as f:
        m = re.search(r"#define\s+%s\s+(\d+)" % name, f.read())
    if not m:
        sys.exit(f"{name} not found in {path}")
    return int(m.group(1))


class EngineLayout:
    def __init__(self, source):
        vlen = os.path.join(source, "isam", "vlen3.h")
        flen = os.path.join(source, "isam", "flen3.h")
        skip = {"reserved", "locks"}
        self.map_fields = [r for r in header_table(vlen, "Map file header") if r[2] not in skip]
        # The store begins with a copy of min_block, max_block and unit, uint16 each.
        store_header = header_define(vlen, "VLEN_STORE_HEADER_SIZE")
        self.store_fields = [(o, 2, n) for o, n in zip(range(0, store_header, 2),
                                                      ("min_block", "max_block", "unit"))]
        self.index_fields = [r for r in header_table(flen, "Header slot") if r[2] not in skip]
        self.entry_size = header_define(vlen, "VLEN_ENTRY_SIZE")


# ---------------------------------------------------------------- running things

def run(cmd, timeout=600, stdin=None, stdout=subprocess.PIPE, cwd=None):
    try:
        p = subprocess.run(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
                           cwd=cwd)
        out = p.stdout.decode("latin-1") if isinstance(p.stdout, bytes) else ""
        return p.returncode, out, p.stderr.decode("latin-1")
    except subprocess.TimeoutExpired:
        return "timeout", "", ""


class Tools:
    """One build of the engine's tools, its source tree (from its CMake cache:
    the public headers the damage takes its offsets from) and a label
    (branch and commit of that tree), and the SQLite shell."""

    def __init__(self, build, shell):
        self.build = build
        self.source = REPO
        try:
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
                if m:
                    self.source = m.group(1)
        except OSError:
            pass
        rc, branch, _ = run(["git", "-C", self.source, "rev-parse", "--abbrev-ref", "HEAD"])
        if rc == 0 and branch.strip() == "HEAD":  # a detached checkout: the branch it is on
            rc, branch, _ = run(["git", "-C", self.source, "name-rev", "--name-only", "HEAD"])
        rc2, commit, _ = run(["git", "-C", self.source, "rev-parse", "--short", "HEAD"])
        self.label = f"{branch.strip()}@{commit.strip()}" if rc == 0 and rc2 == 0 else build
        self.mknews = os.path.join(build, "tools", "mknews")
        self.isamtool = os.path.join(build, "tools", "isamtool", "isamtool")
        self.shell = shell
        for p in (self.mknews, self.isamtool, self.shell):
            if not os.access(p, os.X_OK):
                sys.exit(f"missing {p} (build the project, and run bench/build_sqlite_shell.sh)")


def isamtool(tools, name, *args, **kw):
    """isamtool SUBCOMMAND... on the database name, run in name's folder with
    the bare name: a database name may not be longer than a DOS path, and
    every other database name in args must lie in the same folder."""
    folder, base = os.path.split(os.path.abspath(name))
    cmd = [tools.isamtool] + [base if a == name else a for a in args]
    return run(cmd, cwd=folder, **kw)


def dump_records(tools, name):
    """{address: bytes} of every record `isamtool dump -f json --by-address`
    lists, or {} when it lists none."""
    rc, out, _ = isamtool(tools, name, "dump", "-f", "json", "--by-address", name)
    records = {}
    for line in out.splitlines():
        if '"hex"' in line:
            o = json.loads(line)
            records[o["address"]] = bytes.fromhex(o["hex"])
    return records


def key_of(record):
    """The news key as SQLite's table holds it: the first 9 bytes up to the first NUL."""
    return record[:9].split(b"\0", 1)[0].decode("latin-1")


def make_sqlite(path, records, numbers):
    """The records in the benchmark's table, each under its record number as rowid."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA synchronous=OFF")
    db.execute("CREATE TABLE news(key TEXT NOT NULL COLLATE NOCASE UNIQUE, rec BLOB NOT NULL)")
    with db:
        db.executemany("INSERT INTO news(rowid, key, rec) VALUES(?, ?, ?)",
                       ((n, key_of(r), r) for n, r in zip(numbers, records)))
    db.close()


def sqlite_rows(path):
    """Every row of every table of a SQLite file: [(table, rowid, [values])]."""
    rows = []
    try:
        db = sqlite3.connect(path)
        tables = [t for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        for t in tables:
            try:
                for row in db.execute('SELECT rowid, * FROM "%s"' % t.replace('"', '""')):
                    rows.append((t, row[0], list(row[1:])))
            except sqlite3.DatabaseError:
                pass
        db.close()
    except sqlite3.DatabaseError:
        pass
    return rows


# ---------------------------------------------------------------- recover on each side

def same_shape(rec, originals, number=None):
    """True when rec has the length of the original of its number (its record
    number, or its rowid on SQLite's side), or else the key and the length of
    an original, and so differs only in its bytes: damage no length or block
    rule can see."""
    if number in originals.by_number:
        return len(originals.by_number[number]) == len(rec)
    return originals.lengths.get(rec[:9]) == len(rec)


class Originals(set):
    """The original records, with each key's record length (see same_shape)
    and, on the engine's side, each record's number in the database."""

    def __init__(self, records, numbers=None):
        records = list(records)
        super().__init__(records)
        self.lengths = {r[:9]: len(r) for r in self}
        self.number = dict(zip(records, numbers)) if numbers is not None else {}
        self.by_number = {n: r for r, n in self.number.items()}


def engine_recover(tools, name, out_name, originals):
    rc, out, err = isamtool(tools, name, "recover", name, "--into", os.path.basename(out_name))
    report = out + err
    named = set()
    for line in report.splitlines():
        m = re.match(r"\s*record (\d+)\b", line)
        if m:  # "record N: ...", with any range "A..B" of numbers it names
            named.add(int(m.group(1)))
            for a, b in re.findall(r"\b(\d+)\.\.(\d+)\b", line):
                named.update(range(int(a), int(b) + 1))
    kept = dump_records(tools, out_name) if rc in (0, 1) else {}
    aside = []
    clash = out_name + ".clash.json"
    for candidate in (clash, name + ".clash.json"):
        if os.path.exists(candidate):
            with open(candidate) as f:
                for line in f:
                    if '"hex"' in line:
                        aside.append(bytes.fromhex(json.loads(line)["hex"]))
    intact, wrong_named, wrong_unnamed, wrong_content = set(), 0, 0, 0
    for address, rec in kept.items():
        if rec in originals:
            intact.add(rec)
        elif address in named:
            wrong_named += 1
        elif same_shape(rec, originals, address):
            wrong_content += 1
        else:
            wrong_unnamed += 1
    for rec in aside:
        if rec in originals:
            intact.add(rec)
        else:
            wrong_named += 1
    # Originals left out: neither intact nor back, damaged, under their number.
    missing = [n for rec, n in originals.number.items() if rec not in intact and n not in kept]
    # Those of them no line of the report names, when a database was made (a
    # refusal of the whole, exit 2, leaves them all out and says so).
    lost_unnamed = sum(1 for n in missing if n not in named) if rc in (0, 1) else 0
    return {"rc": rc, "intact": intact, "wrong_named": wrong_named, "lost_unnamed": lost_unnamed,
            "missing": len(missing),
            "wrong_unnamed": wrong_unnamed, "wrong_content": wrong_content,
            "last_line": (report.strip().splitlines() or [""])[-1].replace("\t", " ")}


def sqlite_recover(tools, db, new_db, originals):
    script = new_db + ".sql"
    with open(script, "wb") as f:
        rc, _, err = run([tools.shell, db, ".recover"], stdout=f)
    with open(script, "rb") as f:
        rc_load, _, _ = run([tools.shell, new_db], stdin=f, stdout=subprocess.DEVNULL)
    intact, wrong_named, wrong_unnamed, wrong_content = set(), 0, 0, 0
    rowids = set()
    for table, rowid, values in sqlite_rows(new_db):
        if table == "news":
            rowids.add(rowid)
        blobs = [v for v in values if isinstance(v, bytes)]
        hit = [v for v in blobs if v in originals]
        if hit:
            intact.add(hit[0])
        elif table == "lost_and_found":
            if blobs:  # a table row set aside (index rows hold no blob)
                wrong_named += 1
        elif table == "news":
            if any(same_shape(v, originals, rowid) for v in blobs):
                wrong_content += 1
            else:
                wrong_unnamed += 1
    os.unlink(script)
    missing = sum(1 for rec, n in originals.number.items() if rec not in intact and n not in rowids)
    return {"rc": rc, "rc_load": rc_load, "intact": intact, "wrong_named": wrong_named, "missing": missing,
            "wrong_unnamed": wrong_unnamed, "wrong_content": wrong_content}


# ---------------------------------------------------------------- damage

def overwrite(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def damage_field(path, offset, size, mode, rng, big_endian):
    with open(path, "rb") as f:
        f.seek(offset)
        old = f.read(size)
    if len(old) < size:
        return "beyond the end"
    if mode == "plus1" and size in (1, 2, 4):
        fmt = (">" if big_endian else "<") + {1: "B", 2: "H", 4: "I"}[size]
        new = struct.pack(fmt, (struct.unpack(fmt, old)[0] + 1) % (1 << (8 * size)))
    elif mode == "bitflip" or mode == "plus1":
        i = rng.randrange(size)
        new = bytearray(old)
        new[i] ^= 1 << rng.randrange(8)
        new = bytes(new)
    else:
        new = bytes(rng.randrange(256) for _ in range(size))
        if new == old:
            new = bytes(b ^ 0xFF for b in old)
    overwrite(path, offset, new)
    return f"{old.hex()}->{new.hex()}"


def spots(path, count, rng):
    size = os.path.getsize(path)
    for _ in range(count):
        length = rng.randint(1, 4)
        offset = rng.randrange(max(1, size - length))
        overwrite(path, offset, bytes(rng.randrange(256) for _ in range(length)))


def zero_blocks(paths, share, rng):
    """Zeroes share of the 4 KiB blocks of the files together (at least one),
    each file's blocks counted from its start."""
    blocks = [(p, i) for p in paths for i in range((os.path.getsize(p) + ZERO_BLOCK - 1) // ZERO_BLOCK)]
    chosen = rng.sample(blocks, max(1, round(share * len(blocks))))
    for p, i in chosen:
        n = min(ZERO_BLOCK, os.path.getsize(p) - i * ZERO_BLOCK)
        overwrite(p, i * ZERO_BLOCK, bytes(n))
    return len(chosen)


def apply_damage(kind, rng, layout, base, db):
    """Damages the engine database base (N.mp, N.st, N.nx) and the SQLite file
    db alike; returns a description."""
    mp, st, nx = base + ".mp", base + ".st", base + ".nx"
    if kind in ("trunc-map", "trunc-store"):
        # Both cut at the same fraction of their size.
        fraction = rng.random()
        path = mp if kind == "trunc-map" else st
        os.truncate(path, int(fraction * os.path.getsize(path)))
        os.truncate(db, int(fraction * os.path.getsize(db)))
        return f"cut at {fraction:.4f}"
    if kind in ("header", "index-header"):
        # One header field, the same way on both sides: plus 1, one bit
        # flipped, or a random value. header: any field of the data files'
        # headers (the map header and the store's copy of the block sizes),
        # each as likely; index-header: any field of the index file's slot 0.
        mode = rng.choice(["plus1", "bitflip", "random"])
        if kind == "header":
            fields = [(mp, "map") + f for f in layout.map_fields] + \
                     [(st, "store") + f for f in layout.store_fields]
        else:
            fields = [(nx, "index") + f for f in layout.index_fields]
        path, file_kind, off, size, name = rng.choice(fields)
        e = damage_field(path, off, size, mode, rng, False)
        s_off, s_size, s_name = rng.choice(SQLITE_HEADER)
        s = damage_field(db, s_off, s_size, mode, rng, True)
        return f"{mode}: {file_kind} {name} {e}; sqlite {s_name} {s}"
    if kind in ("map-spots", "store-spots"):
        # The same number of spots (1 to 4 random bytes each) at random
        # offsets of the map (or store) and of the SQLite file.
        count = rng.randint(1, 8)
        spots(mp if kind == "map-spots" else st, count, rng)
        spots(db, count, rng)
        return f"{count} spots"
    if kind == "zero-blocks":
        # The same share of 4 KiB blocks zeroed: over the three files
        # together, and over the SQLite file.
        share = rng.uniform(0.002, 0.02)
        a = zero_blocks([mp, st, nx], share, rng)
        b = zero_blocks([db], share, rng)
        return f"share {share:.4f}: {a} engine blocks, {b} sqlite blocks"
    raise ValueError(kind)


# ---------------------------------------------------------------- a crash without a flush

SQLITE_WRITER = r"""
import sqlite3, struct, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)   # autocommit: a transaction per insert
db.execute("PRAGMA synchronous=OFF")
db.execute("CREATE TABLE news(key TEXT NOT NULL COLLATE NOCASE UNIQUE, rec BLOB NOT NULL)")
data = open(sys.argv[2], "rb").read()
items, at = [], 0
while at < len(data):
    k, r = struct.unpack_from("<HI", data, at); at += 6
    items.append((data[at:at + k].decode("latin-1"), data[at + k:at + k + r])); at += k + r
sys.stdout.write("ready\n"); sys.stdout.flush()
for item in items:
    db.execute("INSERT INTO news VALUES(?, ?)", item)
"""


def kill_after(cmd, seconds, wait_ready):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if wait_ready:
        p.stdout.readline()
    time.sleep(seconds)
    p.send_signal(signal.SIGKILL)
    p.wait()
    p.stdout.close()


def map_entries(tools, layout, base):
    """The bytes of N.mp's map entries (from the map base isamtool info
    gives) and the size of one."""
    rc, out, _ = isamtool(tools, base, "info", base)
    m = re.search(r"map base\s+(\d+)", out)
    if not m:
        sys.exit(f"isamtool info gives no map base for {base}: {out}")
    with open(base + ".mp", "rb") as f:
        return f.read()[int(m.group(1)):], layout.entry_size


def engine_on_disk(tools, layout, base, order):
    """The records of the add order that reached the disk: a map entry that is
    not all zero bytes (the file may have grown by an entry not yet written)
    and the record's bytes in the store (blocks are appended in add order)."""
    entries, size = map_entries(tools, layout, base)
    with open(base + ".st", "rb") as f:
        store = f.read()
    found, numbers, at = [], [], 0
    for n, rec in enumerate(order[:len(entries) // size]):
        if entries[n * size:(n + 1) * size] == bytes(size):
            continue
        i = store.find(rec, at)
        if i >= 0:
            found.append(rec)
            numbers.append(n + 1)  # a new database numbers its records in add order
            at = i + len(rec)
    return Originals(found, numbers)


class CrashSource:
    """The full add order of `mknews -n COUNT -s 1`, made once."""

    def __init__(self, tools, work, count):
        self.count = count
        ref = os.path.join(work, "crash-ref")
        shutil.rmtree(ref, ignore_errors=True)
        rc, _, err = run([tools.mknews, "-n", str(count), "-s", "1", ref], timeout=1800)
        if rc != 0:
            sys.exit(f"mknews failed: {err}")
        records = dump_records(tools, os.path.join(ref, "NEWSTEXT"))
        self.order = [records[a] for a in sorted(records)]
        self.feed = os.path.join(work, "crash-feed.bin")
        with open(self.feed, "wb") as f:
            for r in self.order:
                k = key_of(r).encode("latin-1")
                f.write(struct.pack("<HI", len(k), len(r)) + k + r)
        shutil.rmtree(ref)


def crash_run(tools, layout, source, work, seed):
    rng = random.Random(seed)
    seconds = rng.uniform(0.1, 0.5)
    d = os.path.join(work, f"crash-{seed}")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    edir = os.path.join(d, "engine")
    kill_after([tools.mknews, "-n", str(source.count), "-s", "1", edir], seconds, False)
    base = os.path.join(edir, "NEWSTEXT")
    e_disk = engine_on_disk(tools, layout, base, source.order)
    e = engine_recover(tools, base, os.path.join(edir, "OUT"), e_disk)

    db = os.path.join(d, "peer.db")
    kill_after([sys.executable, "-c", SQLITE_WRITER, db, source.feed], seconds, True)
    # What a normal open sees (the hot journal rolled back) on a copy: every
    # committed insert.
    probe = os.path.join(d, "probe.db")
    shutil.copy(db, probe)
    if os.path.exists(db + "-journal"):
        shutil.copy(db + "-journal", probe + "-journal")
    committed = [(rowid, v) for t, rowid, row in sqlite_rows(probe) for v in row
                 if t == "news" and isinstance(v, bytes)]
    s_disk = Originals([v for _, v in committed], [rowid for rowid, _ in committed])
    s = sqlite_recover(tools, db, os.path.join(d, "new.db"), s_disk)
    shutil.rmtree(d)
    return {"desc": f"killed after {seconds:.3f} s", "e_total": len(e_disk), "s_total": len(s_disk),
            "e": e, "s": s}


# ---------------------------------------------------------------- damage runs

def store_extents(tools, layout, base):
    """Each record's bytes in the store (its block's size word and its data),
    as (offset, length), from the map entries of the sound database."""
    entries, size = map_entries(tools, layout, base)
    extents = []
    for i in range(0, len(entries) - size + 1, size):
        offset, length = struct.unpack_from("<IH", entries, i)
        if length:
            extents.append((offset, length))
    return extents


def left_whole(pristine, store_path):
    """The records whose bytes in the store the damage left as they were:
    what the engine's recover can bring back at most, whatever else the
    damage did to the map and the index."""
    with open(store_path, "rb") as f:
        store = f.read()
    return sum(1 for o, n in pristine.extents if store[o:o + n] == pristine.store[o:o + n])


class Pristine:
    def __init__(self, tools, layout, work, size):
        self.dir = os.path.join(work, f"pristine-{size}")
        shutil.rmtree(self.dir, ignore_errors=True)
        rc, _, err = run([tools.mknews, "-n", str(size), "-s", "1", self.dir], timeout=1800)
        if rc != 0:
            sys.exit(f"mknews failed: {err}")
        records = dump_records(tools, os.path.join(self.dir, "NEWSTEXT"))
        if len(records) != size:
            sys.exit(f"the pristine database lists {len(records)} of {size} records")
        order = [records[a] for a in sorted(records)]
        self.originals = Originals(order, sorted(records))
        self.extents = store_extents(tools, layout, os.path.join(self.dir, "NEWSTEXT"))
        with open(os.path.join(self.dir, "NEWSTEXT.st"), "rb") as f:
            self.store = f.read()
        self.db = os.path.join(self.dir, "peer.db")
        make_sqlite(self.db, order, sorted(records))
        got = {v for t, _, row in sqlite_rows(self.db) for v in row if isinstance(v, bytes)}
        if got != self.originals:
            sys.exit("the pristine SQLite file does not hold the same records")


def damage_run(tools, layout, pristine, work, kind, size, seed):
    rng = random.Random(seed)
    d = os.path.join(work, f"{kind}-{size}-{seed}")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for ext in ("mp", "st", "nx"):
        shutil.copy(os.path.join(pristine.dir, "NEWSTEXT." + ext), os.path.join(d, "NEWSTEXT." + ext))
    db = os.path.join(d, "peer.db")
    shutil.copy(pristine.db, db)
    base = os.path.join(d, "NEWSTEXT")
    desc = apply_damage(kind, rng, layout, base, db)
    whole = left_whole(pristine, base + ".st")
    e = engine_recover(tools, base, os.path.join(d, "OUT"), pristine.originals)
    e["left_whole"] = whole
    s = sqlite_recover(tools, db, os.path.join(d, "new.db"), pristine.originals)
    shutil.rmtree(d)
    return {"desc": desc, "e_total": size, "s_total": size, "e": e, "s": s}


def seed_of(kind, size, i):
    return int(hashlib.sha256(f"{kind}/{size}/{i}".encode()).hexdigest()[:8], 16)


def compare(args, tools, layout):
    work = os.path.join(args.out, tools.label.replace("/", "_"))
    os.makedirs(work, exist_ok=True)
    kinds = args.kinds
    results = []  # (kind, size, seed, row)
    if "crash" in kinds:
        print(f"crash: the add order of mknews -n {args.crash_count} ...", file=sys.stderr)
        source = CrashSource(tools, work, args.crash_count)
        for i in range(args.runs):
            seed = seed_of("crash", args.crash_count, i)
            results.append(("crash", args.crash_count, seed, crash_run(tools, layout, source, work, seed)))
            print(f"  crash run {i + 1} of {args.runs}", file=sys.stderr)
        os.unlink(source.feed)
    damage_kinds = [k for k in kinds if k != "crash"]
    for size in args.sizes:
        if not damage_kinds:
            break
        print(f"size {size}: pristine databases ...", file=sys.stderr)
        pristine = Pristine(tools, layout, work, size)
        jobs = [(k, size, seed_of(k, size, i)) for k in damage_kinds for i in range(args.runs)]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(damage_run, tools, layout, pristine, work, k, n, s): (k, n, s)
                       for k, n, s in jobs}
            for f in concurrent.futures.as_completed(futures):
                k, n, s = futures[f]
                results.append((k, n, s, f.result()))
        print(f"  {len(jobs)} runs done", file=sys.stderr)
        shutil.rmtree(pristine.dir)
    return write_results(args, tools, work, results)


def lost(total, side):
    """Whether recover left originals out (not back at all: a record back with
    damaged bytes is counted among the wrong ones instead)."""
    return side["missing"] > 0


def says_lost(rc):
    return rc != 0


def write_results(args, tools, work, results):
    order = {k: i for i, k in enumerate(KINDS)}
    results.sort(key=lambda r: (order[r[0]], r[1], r[2]))
    with open(os.path.join(work, "runs.tsv"), "w") as f:
        f.write("kind\tsize\tseed\tdamage\tengine_on_disk\tengine_intact\tengine_wrong_named\t"
                "engine_wrong_unnamed\tengine_wrong_content\tengine_lost_unnamed\tengine_missing\tengine_rc\tsqlite_on_disk\tsqlite_intact\t"
                "sqlite_wrong_named\tsqlite_wrong_unnamed\tsqlite_wrong_content\tsqlite_missing\tsqlite_rc\t"
                "engine_last_line\tengine_left_whole\n")
        for k, n, s, r in results:
            e, q = r["e"], r["s"]
            f.write(f"{k}\t{n}\t{s}\t{r['desc']}\t{r['e_total']}\t{len(e['intact'])}\t{e['wrong_named']}\t"
                    f"{e['wrong_unnamed']}\t{e['wrong_content']}\t{e['lost_unnamed']}\t{e['missing']}\t{e['rc']}\t{r['s_total']}\t"
                    f"{len(q['intact'])}\t{q['wrong_named']}\t{q['wrong_unnamed']}\t{q['wrong_content']}\t"
                    f"{q['missing']}\t{q['rc']}\t{e['last_line']}\t{e.get('left_whole', '')}\n")
    lines = [
        f"engine: {tools.label} ({tools.build}); shell: {tools.shell}; {args.runs} runs per kind and size",
        "",
        "| damage | records | runs | engine intact | SQLite intact | engine intact of left whole | engine worse in | "
        "engine wrong, unnamed: length changed + same length (named) | "
        "SQLite wrong, unnamed: length changed + same length (set aside) | "
        "engine lost, not named | engine silent / false alarm | SQLite silent / false alarm |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    groups = {}
    for k, n, s, r in results:
        groups.setdefault((order[k], k, n), []).append(r)
    below, unnamed, silent_runs, lost_unnamed, not_back = [], 0, 0, 0, 0
    for (_, k, n), rs in sorted(groups.items()):
        def fraction(side, total):
            all_ = sum(r[total] for r in rs)
            return sum(len(r[side]["intact"]) for r in rs) / all_ if all_ else 1.0

        def share(side, total):
            return f"{100.0 * fraction(side, total):.2f}%" if sum(r[total] for r in rs) else "n/a"

        if fraction("e", "e_total") < fraction("s", "s_total"):
            below.append(f"{k} at {n}")
        unnamed += sum(r["e"]["wrong_unnamed"] for r in rs)
        lost_unnamed += sum(r["e"]["lost_unnamed"] for r in rs)
        silent_runs += sum(1 for r in rs if lost(r["e_total"], r["e"]) and not says_lost(r["e"]["rc"]))

        def status(side, total):
            silent = sum(1 for r in rs if lost(r[total], r[side]) and not says_lost(r[side]["rc"]))
            alarm = sum(1 for r in rs if not lost(r[total], r[side]) and says_lost(r[side]["rc"]))
            return f"{silent} / {alarm}"

        worse = sum(1 for r in rs
                    if len(r["e"]["intact"]) / max(1, r["e_total"]) < len(r["s"]["intact"]) / max(1, r["s_total"]))
        def wrong(side):
            return (f"{sum(r[side]['wrong_unnamed'] for r in rs)} + "
                    f"{sum(r[side]['wrong_content'] for r in rs)} "
                    f"({sum(r[side]['wrong_named'] for r in rs)})")

        whole = [r for r in rs if "left_whole" in r["e"]]
        whole_all = sum(r["e"]["left_whole"] for r in whole)
        whole_share = (f"{100.0 * sum(min(len(r['e']['intact']), r['e']['left_whole']) for r in whole) / whole_all:.2f}%"
                       if whole_all else "n/a")
        not_back += sum(max(0, r["e"]["left_whole"] - len(r["e"]["intact"])) for r in whole)
        size = f"{n} (kill)" if k == "crash" else str(n)
        lines.append(f"| {k} | {size} | {len(rs)} | {share('e', 'e_total')} | {share('s', 's_total')} | {whole_share} | "
                     f"{worse} | {wrong('e')} | {wrong('s')} | {sum(r['e']['lost_unnamed'] for r in rs)} | "
                     f"{status('e', 'e_total')} | "
                     f"{status('s', 's_total')} |")
    lines += [
        "",
        "engine's share of intact records below SQLite's: " + (", ".join(below) if below else "nowhere"),
        f"engine's records returned wrong with a changed length, unnamed (a block rule tells some, "
        f"not a length change inside the block's padding): {unnamed}",
        f"engine's records lost without the report naming them: {lost_unnamed}",
        f"engine's records left whole by the damage that did not come back intact: {not_back}",
        f"engine's runs that lost records and exited 0: {silent_runs}",
    ]
    text = "\n".join(lines) + "\n"
    with open(os.path.join(work, "summary.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return not below and silent_runs == 0 and lost_unnamed == 0


# ---------------------------------------------------------------- time and memory at scale

class Probe:
    """Runs a pipeline of commands; samples each process's RssAnon and VmHWM
    (the kernel's own peak of its resident set) from /proc every 2 ms; the
    peaks, and the wall time of the whole. (wait4's ru_maxrss is no use here:
    it carries this Python process's size over the fork and exec.)"""

    def __init__(self, cmds, stdin_path=None, stdout_path=None, cwd=None):
        self.cmds, self.stdin_path, self.stdout_path, self.cwd = cmds, stdin_path, stdout_path, cwd

    def run(self):
        procs = []
        stdin = open(self.stdin_path, "rb") if self.stdin_path else subprocess.DEVNULL
        stdout_last = open(self.stdout_path, "wb") if self.stdout_path else subprocess.DEVNULL
        start = time.perf_counter()
        prev = stdin
        for i, cmd in enumerate(self.cmds):
            last = i == len(self.cmds) - 1
            p = subprocess.Popen(cmd, stdin=prev, stdout=stdout_last if last else subprocess.PIPE, cwd=self.cwd,
                                 stderr=subprocess.PIPE if last else subprocess.DEVNULL)
            if prev not in (subprocess.DEVNULL,) and hasattr(prev, "close"):
                prev.close()
            prev = p.stdout
            procs.append(p)
        peaks = [{"anon": 0, "rss": 0} for _ in procs]
        done = threading.Event()

        def sample():
            while not done.is_set():
                for p, peak in zip(procs, peaks):
                    try:
                        with open(f"/proc/{p.pid}/status") as f:
                            for line in f:
                                if line.startswith("RssAnon:"):
                                    peak["anon"] = max(peak["anon"], int(line.split()[1]))
                                elif line.startswith("VmHWM:"):
                                    peak["rss"] = max(peak["rss"], int(line.split()[1]))
                    except (FileNotFoundError, ProcessLookupError, ValueError):
                        pass
                time.sleep(0.002)

        t = threading.Thread(target=sample)
        t.start()
        rcs, errs = [], ""
        for p, peak in zip(procs, peaks):
            _, status, _ = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            rcs.append(p.returncode)
        elapsed = time.perf_counter() - start
        done.set()
        t.join()
        if procs[-1].stderr:
            errs = procs[-1].stderr.read().decode("latin-1")
            procs[-1].stderr.close()
        if stdout_last is not subprocess.DEVNULL:
            stdout_last.close()
        return {"seconds": elapsed, "rcs": rcs, "peaks": peaks, "stderr": errs}


def insert_script(dump, sql):
    """An INSERT script in one transaction of the records of a JSON dump, in its order."""
    with open(dump) as f, open(sql, "w") as g:
        g.write("PRAGMA synchronous=OFF;\nCREATE TABLE news(key TEXT NOT NULL COLLATE NOCASE UNIQUE,"
                " rec BLOB NOT NULL);\nBEGIN;\n")
        for line in f:
            if '"hex"' in line:
                h = json.loads(line)["hex"]
                k = key_of(bytes.fromhex(h[:18]))
                g.write("INSERT INTO news VALUES('%s',X'%s');\n" % (k.replace("'", "''"), h))
        g.write("COMMIT;\n")


def remove_db(base):
    for ext in ("mp", "st", "nx", "clash.json"):
        if os.path.exists(f"{base}.{ext}"):
            os.unlink(f"{base}.{ext}")


def scale(args, builds):
    tools = builds[0]  # makes the data; every build's recover and load are measured
    work = os.path.join(args.out, "scale")
    os.makedirs(work, exist_ok=True)
    rows = []
    for size in args.scale_sizes:
        print(f"scale {size}: making the databases ...", file=sys.stderr)
        src_dir = os.path.join(work, f"src-{size}")
        shutil.rmtree(src_dir, ignore_errors=True)
        rc, _, err = run([tools.mknews, "-n", str(size), "-s", "1", src_dir], timeout=3600)
        if rc != 0:
            sys.exit(f"mknews failed: {err}")
        src = os.path.join(src_dir, "NEWSTEXT")
        dump = os.path.join(work, f"dump-{size}.json")
        with open(dump, "wb") as f:
            rc, _, err = isamtool(tools, src, "dump", "-f", "json", src, stdout=f, timeout=3600)
        if rc != 0:
            sys.exit(f"dump failed: {err}")
        # The same records as an INSERT script in one transaction, in the
        # dump's (key) order: what the SQLite import reads, as load reads the
        # dump. The file .recover reads holds them in the engine database's
        # own order (its record numbers, the add order), as recover reads it.
        sql = os.path.join(work, f"import-{size}.sql")
        insert_script(dump, sql)
        by_address = os.path.join(work, f"by-address-{size}.json")
        with open(by_address, "wb") as f:
            rc, _, err = isamtool(tools, src, "dump", "-f", "json", "--by-address", src, stdout=f,
                                  timeout=3600)
        if rc != 0:
            sys.exit(f"dump --by-address failed: {err}")
        peer_sql = os.path.join(work, f"peer-{size}.sql")
        insert_script(by_address, peer_sql)
        os.unlink(by_address)
        peer = os.path.join(work, f"peer-{size}.db")
        if os.path.exists(peer):
            os.unlink(peer)
        with open(peer_sql, "rb") as f:
            rc, _, err = run([tools.shell, peer], stdin=f, stdout=subprocess.DEVNULL, timeout=3600)
        if rc != 0:
            sys.exit(f"the SQLite import failed: {err}")
        os.unlink(peer_sql)

        out_base = os.path.join(src_dir, "OUT")
        imported = os.path.join(work, "imported.db")
        recovered = os.path.join(work, "recovered.db")

        def engine_recover_case(t):
            def case():
                remove_db(out_base)
                return Probe([[t.isamtool, "recover", "NEWSTEXT", "--into", "OUT"]], cwd=src_dir).run()
            return case

        def engine_load_case(t):
            def case():
                remove_db(out_base)
                return Probe([[t.isamtool, "load", "OUT", "--from", dump]], cwd=src_dir).run()
            return case

        def sqlite_recover_case():
            if os.path.exists(recovered):
                os.unlink(recovered)
            # synchronous=OFF on every SQLite write, as in the project's
            # SQLite benchmark: isamtool's recover and load call no fsync.
            return Probe([[tools.shell, peer, ".recover"],
                          [tools.shell, "-cmd", "PRAGMA synchronous=OFF", recovered]]).run()

        def sqlite_import_case():
            if os.path.exists(imported):
                os.unlink(imported)
            return Probe([[tools.shell, imported]], stdin_path=sql).run()

        def named(what, t):
            return what if len(builds) == 1 else f"{what} ({t.label})"

        cases = ([(named("isamtool recover", t), engine_recover_case(t)) for t in builds] +
                 [("sqlite .recover piped into sqlite", sqlite_recover_case)] +
                 [(named("isamtool load", t), engine_load_case(t)) for t in builds] +
                 [("sqlite import (one transaction)", sqlite_import_case)])
        measured = {name: [] for name, _ in cases}
        for rep in range(args.scale_runs):
            rng = random.Random(rep)
            shuffled = cases[:]
            rng.shuffle(shuffled)
            for name, case in shuffled:
                os.sync()
                r = case()
                if any(rc != 0 for rc in r["rcs"]):
                    sys.exit(f"{name} at {size} failed: {r['rcs']} {r['stderr'][-500:]}")
                measured[name].append(r)
                print(f"  {name}: {r['seconds']:.2f} s", file=sys.stderr)
                if name.startswith("isamtool"):
                    # Every engine result checked: all the records.
                    n_engine = len(dump_records(tools, out_base))
                    if n_engine != size:
                        sys.exit(f"{name} at {size} made {n_engine} records")
        # The SQLite results checked once: all the records.
        n_sqlite = sqlite3.connect(recovered).execute("SELECT count(*) FROM news").fetchone()[0]
        n_import = sqlite3.connect(imported).execute("SELECT count(*) FROM news").fetchone()[0]
        if not (n_sqlite == n_import == size):
            sys.exit(f"record counts differ: .recover {n_sqlite}, import {n_import}")
        for name, rs in measured.items():
            secs = statistics.median(r["seconds"] for r in rs)
            anon = [max(r["peaks"][i]["anon"] for r in rs) for i in range(len(rs[0]["peaks"]))]
            maxrss = [max(r["peaks"][i]["rss"] for r in rs) for i in range(len(rs[0]["peaks"]))]
            rows.append((name, size, secs, [r["seconds"] for r in rs], anon, maxrss))
        for p in (dump, sql, peer, imported, recovered):
            if os.path.exists(p):
                os.unlink(p)
        remove_db(out_base)
        shutil.rmtree(src_dir)
    lines = [f"engine: {', '.join(f'{t.label} ({t.build})' for t in builds)}; shell: {tools.shell}; "
             f"{args.scale_runs} runs per case, interleaved",
             "",
             "| case | records | median s | runs s | peak anon KiB | peak RSS (VmHWM) KiB |",
             "|---|---:|---:|---|---:|---:|"]
    for name, size, secs, all_s, anon, maxrss in rows:
        lines.append(f"| {name} | {size} | {secs:.2f} | {', '.join(f'{s:.2f}' for s in all_s)} | "
                     f"{' + '.join(str(a) for a in anon)} | {' + '.join(str(m) for m in maxrss)} |")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "scale.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", action="append",
                    help="a CMake build folder of the engine (default build/default); given more "
                         "than once, each is measured: the damage runs one after the other, the "
                         "scale cases interleaved in the same rounds")
    ap.add_argument("--shell", default=os.path.join(REPO, "build", "sqlite-shell", "sqlite3"))
    ap.add_argument("--out", default=os.path.join(REPO, "build", "recover-compare"))
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 20000])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--kinds", nargs="+", default=KINDS, choices=KINDS)
    ap.add_argument("--crash-count", type=int, default=200000, help="records the killed writers are given")
    ap.add_argument("--jobs", type=int, default=4, help="damage runs side by side (crash runs go alone)")
    ap.add_argument("--strict", action="store_true",
                    help="exit 1 when the engine's share is below SQLite's for some kind, when it "
                         "left records out without naming them, or exited 0 after leaving records out")
    ap.add_argument("--scale", action="store_true", help="time and memory instead of the damage runs")
    ap.add_argument("--scale-sizes", type=int, nargs="+", default=[100000, 1000000])
    ap.add_argument("--scale-runs", type=int, default=3)
    args = ap.parse_args()
    args.shell, args.out = os.path.abspath(args.shell), os.path.abspath(args.out)
    builds = [Tools(os.path.abspath(b), args.shell)
              for b in (args.build or [os.path.join(REPO, "build", "default")])]
    if args.scale:
        scale(args, builds)
    else:
        ok = True
        for tools in builds:
            ok = compare(args, tools, EngineLayout(tools.source)) and ok
        if args.strict and not ok:
            sys.exit(1)


if __name__ == "__main__":
    main()
