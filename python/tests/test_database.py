"""Every operation of the package on fixed and variable-length databases,
with the engine's failures as exceptions that carry its code."""
import os

import pytest

import isamdb

# PARTS: fixed, 16 bytes: a text key of 8 bytes, an int16 key with duplicates.
PARTS_KEYS = [(0, 8, isamdb.TEXT_NOCASE), (8, 2, isamdb.INT16 | isamdb.DUPLICATES)]
# NOTES: variable, fixed part 12: a text key over the first 8 bytes.
NOTES_KEYS = [(0, 8, isamdb.TEXT_NOCASE)]


def part(name, number):
    return name.encode().ljust(8, b"\0") + number.to_bytes(2, "little") + b"\xAA" * 6


def note(name, text):
    return name.encode().ljust(12, b"\0") + text


def make(kind):
    if kind == "fixed":
        isamdb.create_fixed("DB", 16, PARTS_KEYS)
        rows = [part(n, k) for n, k in [("pear", 3), ("Apple", 7), ("fig", 3), ("date", 1)]]
    else:
        isamdb.create_var("DB", NOTES_KEYS, 12, 600, 16)
        rows = [note(n, t) for n, t in [("pear", b"x" * 300), ("Apple", b""), ("fig", b"yz"),
                                        ("date", b"q" * 17)]]
    with isamdb.open("DB") as db:
        addresses = [db.add(r) for r in rows]
    return rows, addresses


@pytest.mark.parametrize("kind", ["fixed", "var"])
def test_walks_finds_and_changes(kind):
    rows, addresses = make(kind)
    assert addresses == [1, 2, 3, 4]
    with isamdb.open("DB") as db:
        assert db.fixed == (kind == "fixed")
        assert len(db) == 4
        names = [r.data[:5].rstrip(b"\0") for r in db]
        assert names == [b"Apple", b"date", b"fig", b"pear"]  # without case
        assert [r.address for r in db.records(reverse=True)] == [1, 3, 4, 2]
        by_address = list(db.by_address())
        assert [r.data for r in by_address] == rows
        assert [r.serial for r in by_address] == [1, 2, 3, 4]

        found = db.find(b"FIG".ljust(8, b"\0"))
        assert found is not None and found.address == 3 and found.data == rows[2]
        assert db.find(b"kiwi".ljust(8, b"\0")) is None
        assert db.find(b"b".ljust(8, b"\0"), at_least=True).address == 4  # date

        with pytest.raises(isamdb.DuplicateKeyError):
            db.add(rows[0])
        new = part("plum", 9) if kind == "fixed" else note("plum", b"p" * 500)
        db.rewrite(1, new)
        assert db.get(1).data == new
        db.delete(3)
        assert len(db) == 3
        assert [r.address for r in db] == [2, 4, 1]
        assert [r.address for r in db.by_address()] == [1, 2, 4]
        with pytest.raises(isamdb.IsamError):
            db.get(3)
        if kind == "fixed":
            db.select_key(1)
            assert [int.from_bytes(r.data[8:10], "little") for r in db.records(key=1)] == [1, 7, 9]


@pytest.mark.parametrize("kind", ["fixed", "var"])
def test_browse_pages(kind):
    if kind == "fixed":
        isamdb.create_fixed("DB", 16, PARTS_KEYS)
    else:
        isamdb.create_var("DB", NOTES_KEYS, 12, 100, 16)
    with isamdb.open("DB") as db:
        for i in range(25):
            db.add(part(f"k{i:02d}", i) if kind == "fixed" else note(f"k{i:02d}", b"m"))
        pages = list(db.pages(10))
        assert [len(p) for p in pages] == [10, 10, 5]
        keys = [e.key.rstrip(b"\0") for p in pages for e in p]
        assert keys == [f"k{i:02d}".encode() for i in range(25)]
        assert [e.address for e in pages[0]] == list(range(1, 11))
        back = next(db.pages(10, backwards=True))
        assert [e.key.rstrip(b"\0") for e in back] == [f"k{i:02d}".encode() for i in range(15, 25)]


def test_errors_carry_the_engine_code_and_sentence():
    with pytest.raises(isamdb.IsamError) as missing:
        isamdb.open("NOPE")
    assert missing.value.code == 11
    assert missing.value.sentence
    assert missing.value.module == "d:\\isam\\isamv3"

    make("fixed")
    # A damaged database: its data file cut inside its header.
    os.truncate(next(f for f in os.listdir(".") if f.lower() == "db.dt"), 10)
    with pytest.raises(isamdb.IsamError) as damaged:
        isamdb.open("DB")
    # The innermost failure: the data file's module, one of its codes.
    assert damaged.value.module == "d:\\isam\\flen3"
    assert 100 <= damaged.value.code < 200
    assert f"error {damaged.value.code}" in str(damaged.value)

    isamdb.create_fixed("RO", 16, PARTS_KEYS)
    with isamdb.open("RO", read_only=True) as db:
        with pytest.raises(isamdb.IsamError) as refused:
            db.add(part("x", 1))
        assert refused.value.code != 0
    with pytest.raises(isamdb.IsamError):
        isamdb.create_fixed("RO", 16, PARTS_KEYS)  # it exists


def test_the_context_manager_closes():
    make("fixed")
    with isamdb.open("DB") as db:
        pass
    with pytest.raises(isamdb.IsamError, match="closed"):
        len(db)
    db.close()  # once more: nothing
    assert isamdb.exists("DB")
    isamdb.remove("DB")
    assert not isamdb.exists("DB")
