"""Check and recover through the engine's repair interface. A library built
without it (before isam/repair.h) skips these with that reason."""
import os

import pytest

import isamdb
from isamdb import repair

from news_fixture import make_cp437_news

needs_repair = pytest.mark.skipif(
    not repair.available(),
    reason="the engine library has no repair interface (repair_check, repair_recover)")


@pytest.mark.skipif(repair.available(), reason="the engine library has the repair interface")
def test_without_the_interface_the_calls_say_so():
    with pytest.raises(isamdb.NotAvailableError, match="no repair interface"):
        repair.check("NEWSTEXT")


def files(name):
    return sorted(f for f in os.listdir(".") if f.lower().startswith(name.lower() + "."))


def cut_index():
    """The index file cut short: its last node is gone."""
    index = next(f for f in files("NEWSTEXT") if f.lower().endswith(".nx"))
    os.truncate(index, os.path.getsize(index) - 100)


@needs_repair
def test_check_tells_sound_from_damaged():
    make_cp437_news()
    assert repair.check("NEWSTEXT").verdict == "sound"
    cut_index()
    result = repair.check("NEWSTEXT")
    assert result.verdict == "damaged"
    assert result.findings and result.total >= len(result.findings)
    assert all(f.module and f.text for f in result.findings)
    missing = repair.check("NOPE")
    assert missing.verdict == "unopened" and missing.message


@needs_repair
def test_recover_into_a_new_database_and_in_place():
    make_cp437_news()
    cut_index()
    assert repair.check("NEWSTEXT").verdict == "damaged"
    steps = []
    result = repair.recover("NEWSTEXT", into="FIXED", progress=lambda *p: steps.append(p))
    assert (result.kept, result.lost, result.clashes) == (2, 0, 0)
    assert [r.outcome for r in result.records] == [repair.KEPT, repair.KEPT]
    assert steps and {phase for phase, _, _ in steps} <= {1, 2}
    assert repair.check("FIXED").verdict == "sound"
    with isamdb.open("FIXED", read_only=True) as db:
        assert [r.data[:3] for r in db] == [b"NW1", b"NW2"]
    in_place = repair.recover("NEWSTEXT")
    assert in_place.kept == 2 and in_place.backups
    assert repair.check("NEWSTEXT").verdict == "sound"
    with pytest.raises(isamdb.IsamError):
        repair.recover("NOPE")


@needs_repair
def test_recover_says_which_header_fields_it_took_from_the_files():
    make_cp437_news()
    # The map's header wiped: its fields come back from the files.
    with open("NEWSTEXT.mp", "r+b") as f:
        f.write(bytes(40))
    result = repair.recover("NEWSTEXT", into="AGAIN")
    assert (result.kept, result.lost) == (2, 0)
    assert any("highest rebuilt from the map file's size" in r for r in result.rebuilt)
    assert repair.check("AGAIN").verdict == "sound"


@pytest.mark.skipif(not repair.view_available(), reason="the engine library has no view")
def test_inspect_gives_the_make_and_the_files_of_a_database():
    make_cp437_news()
    v = repair.inspect("newstext.MP")
    assert (v.name, v.state, v.message, v.kind) == ("newstext", "open", "", "variable")
    assert v.keys == [repair.ViewKey(isamdb.TEXT_NOCASE, [(0, 9)])]
    assert v.records == 2 and v.record_length >= 3317 and v.indexes == 1
    assert v.files["data"].lower().endswith(".mp") and v.files["store"].lower().endswith(".st")
    assert v.definition_problem == ""
    missing = repair.inspect("NOPE")
    assert missing.state == "missing" and "NOPE" in missing.message and missing.kind == ""


@needs_repair
def test_a_wiped_definition_is_rebuilt_or_taken_from_a_sibling():
    make_cp437_news()
    make_cp437_news("SIBLING")
    store = next(f for f in files("NEWSTEXT") if f.lower().endswith(".st"))
    with open(store, "r+b") as f:
        f.seek(6)  # behind the store's copy of the block sizes
        f.write(bytes(1024))
    assert repair.check("NEWSTEXT").verdict == "damaged"
    rebuilt = repair.recover("NEWSTEXT", into="REBUILT")
    assert rebuilt.definition_rebuilt and rebuilt.kept == 2
    assert any("definition block rebuilt from" in r for r in rebuilt.rebuilt)
    taken = repair.recover("NEWSTEXT", into="TAKEN", definition_from="SIBLING")
    assert taken.definition_rebuilt and taken.kept == 2
    assert any("taken from" in r for r in taken.rebuilt)
    assert repair.check("TAKEN").verdict == "sound"
