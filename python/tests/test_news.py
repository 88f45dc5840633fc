"""The news helper reads what `isamtool news` shows, field for field, and
decodes code page 437."""
import json

import isamdb
from isamdb import news

from news_fixture import make_cp437_news


def tool_items(isamtool, name, *extra):
    out = isamtool("news", name, "--format", "json", *extra).stdout
    return [json.loads(line) for line in out.splitlines()]


def same_fields(item, shown):
    fields = ["address", "serial", "length", "key", "conference", "text1", "title", "text2",
              "flag", "memo", "memo_ends"]
    if item.day_number is not None:
        fields += ["day_number", "day_date", "field100"]
    return {f: getattr(item, f) for f in fields} == {f: shown[f] for f in fields}


def test_cp437_letters_read_as_utf8(isamtool):
    make_cp437_news()
    with isamdb.open("NEWSTEXT", read_only=True) as db:
        items = list(news.items(db))
        raw = list(news.items(db, encoding="raw"))
    assert items[1].title == "Café"
    assert items[1].memo == "───\nsecond line\n"
    assert raw[1].title == b"Caf\x82"
    assert raw[1].memo == b"\xC4\xC4\xC4\r\nsecond line\r\n"
    shown = tool_items(isamtool, "NEWSTEXT")
    assert len(shown) == 2
    assert all(same_fields(i, s) for i, s in zip(items, shown))


def test_the_sample_before_and_after_conversion_match_the_tool(isamtool, mknews, in_tmp):
    mknews(in_tmp, 300)
    with isamdb.open("NEWSTEXT", read_only=True) as db:
        items = list(news.items(db))
    shown = tool_items(isamtool, "NEWSTEXT")
    assert len(items) == len(shown) == 300
    for i, s in zip(items, shown):
        assert same_fields(i, s), (i, s)


def test_day_numbers_and_dates():
    assert news.day_number(1, 1, 92) == 2448636
    assert news.day_number(1, 1, 0) == 2415033
    assert news.day_date(2448636) == "1992-01-01"
    assert news.day_date(2415033) == "1900-01-01"
    assert news.day_date(news.day_number(3, 1, 92) - 1) == "1992-02-29"
    assert news.day_date(0) is None
    for n in range(news.day_number(1, 1, 1900), news.day_number(1, 1, 1902)):
        y, m, d = map(int, news.day_date(n).split("-"))
        assert news.day_number(m, d, y) == n


def test_every_byte_decodes_as_the_tool_decodes_it(isamtool):
    from news_fixture import old_record
    memo = bytes(b for b in range(1, 256) if b != news.MEMO_END)
    isamdb.create_var("ALL", [(0, 9, isamdb.TEXT_NOCASE)], news.OLD_FIXED, 3317, news.STORE_UNIT)
    with isamdb.open("ALL") as db:
        db.add(old_record(b"A", 1, bytes(range(0x80, 0x94)), bytes(range(0x94, 0xC6)),
                          bytes(range(0xE0, 0xEB)), 0, memo))
    with isamdb.open("ALL", read_only=True) as db:
        items = list(news.items(db))
    shown = tool_items(isamtool, "ALL")
    assert same_fields(items[0], shown[0])
    assert shown[0]["title"][0] == "ö"  # 0x94
