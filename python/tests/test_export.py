"""`isamtool export` read back with Python's sqlite3: every record `dump`
lists, in the same key order under ORDER BY, and a news table whose fields
equal what `isamtool news` shows."""
import json
import sqlite3

from news_fixture import make_cp437_news


def dumped(isamtool, name):
    lines = isamtool("dump", name, "--format", "json").stdout.splitlines()
    return [json.loads(line) for line in lines[1:]]


def shown_news(isamtool, name):
    out = isamtool("news", name, "--format", "json").stdout
    return [json.loads(line) for line in out.splitlines()]


def check_export(isamtool, name, file):
    r = isamtool("export", name, "--sqlite", file)
    assert r.stdout.startswith(f"{file}: ")
    db = sqlite3.connect(file)
    assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    records = db.execute(
        "SELECT address, serial, length, hex(data) FROM records ORDER BY key0, serial").fetchall()
    dump = dumped(isamtool, name)
    assert [(d["address"], d["serial"], d["length"], d["hex"].upper()) for d in dump] == records
    # key_order is the index's own order, whatever the collation says.
    assert [a for (a,) in db.execute("SELECT address FROM records ORDER BY key_order")] == \
        [d["address"] for d in dump]
    columns = ["address", "key", "conference", "text1", "title", "text2", "flag", "day_number",
               "day_date", "field100", "memo", "memo_ends"]
    rows = db.execute('SELECT address, "key", conference, text1, title, text2, flag, day_number, '
                      'day_date, field100, memo, memo_ends FROM news ORDER BY "key"').fetchall()
    shown = shown_news(isamtool, name)
    expect = [tuple(s.get(c) if c != "memo_ends" else int(s[c]) for c in columns) for s in shown]
    assert rows == expect
    db.close()
    return rows


def test_the_sample_before_and_after_conversion(isamtool, mknews, convfile, in_tmp):
    mknews(in_tmp)
    rows = check_export(isamtool, "NEWSTEXT", "old.db")
    assert len(rows) == 7 and rows[0][7] is None  # no day number in the old layout
    convfile()
    rows = check_export(isamtool, "NEWSTEXT", "new.db")
    assert len(rows) == 7
    day_number, day_date = rows[0][7], rows[0][8]
    assert isinstance(day_number, int) and day_date.startswith("19")


def test_a_hundred_thousand_records(isamtool, mknews, in_tmp):
    mknews(in_tmp, 100000)
    rows = check_export(isamtool, "NEWSTEXT", "big.db")
    assert len(rows) == 100000


def test_cp437_letters_in_the_sqlite_file(isamtool):
    make_cp437_news()
    check_export(isamtool, "NEWSTEXT", "cafe.db")
    db = sqlite3.connect("cafe.db")
    title, memo = db.execute('SELECT title, memo FROM news WHERE "key" = ?', ("NW2",)).fetchone()
    assert title == "Café"
    assert memo.startswith("───\n")
    raw = isamtool("export", "NEWSTEXT", "--sqlite", "raw.db", "--encoding", "raw")
    assert raw.returncode == 0
    title = sqlite3.connect("raw.db").execute("SELECT title FROM news WHERE address = 2")
    assert title.fetchone()[0] == b"Caf\x82"


def test_keys_of_each_type_in_the_engine_order(isamtool):
    import isamdb
    # text without case; int16 with duplicates; int32 descending.
    isamdb.create_fixed("PARTS", 12, [(0, 6, isamdb.TEXT_NOCASE),
                                      (6, 2, isamdb.INT16 | isamdb.DUPLICATES),
                                      (8, 4, isamdb.INT32 | isamdb.DESCENDING)])
    rows = [(b"bolt", -3, 70000), (b"Nut", 5, -2), (b"axle", -3, 12), (b"cog", 0, 99999)]
    with isamdb.open("PARTS") as db:
        for name, a, b in rows:
            db.add(name.ljust(6, b"\0") + a.to_bytes(2, "little", signed=True)
                   + b.to_bytes(4, "little", signed=True))
    isamtool("export", "PARTS", "--sqlite", "parts.db")
    db = sqlite3.connect("parts.db")
    assert db.execute("SELECT key0, key1, key2 FROM records WHERE address = 1").fetchone() == \
        ("bolt", -3, 70000)
    for key, order in [(0, "key0"), (1, "key1"), (2, "key2 DESC")]:
        dump = [d["address"] for d in dumped_key(isamtool, "PARTS", key)]
        sql = [a for (a,) in db.execute(f"SELECT address FROM records ORDER BY {order}, serial")]
        assert sql == dump, key


def dumped_key(isamtool, name, key):
    lines = isamtool("dump", name, "--format", "json", "--key", str(key)).stdout.splitlines()
    return [json.loads(line) for line in lines[1:]]


def test_a_day_number_that_stands_for_no_date(isamtool):
    import isamdb
    from isamdb import news
    # A new-layout record whose day number lies before year 1.
    isamdb.create_var("NEWSTEXT", [(0, 9, isamdb.TEXT_NOCASE)], news.NEW_FIXED, 3331,
                      news.STORE_UNIT)
    fixed = b"NW1".ljust(96, b"\0") + (-5).to_bytes(4, "little", signed=True) + b"\0\0"
    with isamdb.open("NEWSTEXT") as db:
        db.add(fixed + b"memo\x1a")
    rows = check_export(isamtool, "NEWSTEXT", "bad.db")
    assert rows[0][7:9] == (-5, None)
    with isamdb.open("NEWSTEXT", read_only=True) as db:
        assert next(news.items(db)).day_date is None
