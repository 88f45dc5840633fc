"""News items of a NEWSTEXT database, decoded as `isamtool news` and
`isamtool export` decode them: texts from code page 437 (or another
encoding, or raw bytes), the memo without its 0x1A end byte and with CR LF
read as LF, the day number beside the ISO date it stands for.

The record layouts are drawn in the engine's news/record.h; the offsets
below follow it, and the package's tests hold this reading to the tool's
output so that the two cannot drift apart.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Iterator, Optional, Union

from .database import Database

KEY = (0, 9)
CONFERENCE = 9
TEXT1 = (11, 21)
TITLE = (32, 51)
TEXT2 = (83, 12)
FLAG = 95
DAY = 96  # new layout
SPARE = 100  # new layout
OLD_FIXED = 96
NEW_FIXED = 102
MEMO_END = 0x1A
STORE_UNIT = 25

Text = Union[str, bytes]


@dataclass(frozen=True)
class NewsItem:
    address: int
    serial: int
    length: int
    key: Text
    conference: int
    text1: Text
    title: Text
    text2: Text
    flag: int
    day_number: Optional[int]  # new layout only
    day_date: Optional[str]  # ISO 8601; years as the add-on read them (19xx)
    field100: Optional[int]
    memo: Text
    memo_ends: bool


def _count(year: float, month: float, day: float) -> int:
    # The add-on's day count of a Julian-calendar date (convfile's arithmetic).
    t = year + (month + (-2.85)) / 12
    a = math.floor(t * 367)
    e = math.floor(a - math.floor(t) - math.floor(t) * 0.75 + day)
    return int(math.floor(e + (-1.5)) + 1721115)


def day_number(month: int, day: int, year: int) -> int:
    """The day number of a date, a year below 100 read as 19yy."""
    return _count(year + 1900 if year < 100 else year, month, day)


def day_date(number: int) -> Optional[str]:
    """The ISO 8601 date whose day number is `number` (years 1..9999), or None."""
    if number < _count(1, 1, 1) or number > _count(9999, 12, 31):
        return None
    y = max(1, min(9999, int((number - _count(0, 3, 1)) / 365.25)))
    while y > 1 and _count(y, 1, 1) > number:
        y -= 1
    while y < 9999 and _count(y + 1, 1, 1) <= number:
        y += 1
    m = 12
    while m > 1 and _count(y, m, 1) > number:
        m -= 1
    return f"{y:04d}-{m:02d}-{number - _count(y, m, 1) + 1:02d}"


def _text(user: bytes, field: tuple, encoding: str) -> Text:
    offset, width = field
    raw = user[offset:offset + width]
    end = raw.find(b"\0")
    raw = raw if end < 0 else raw[:end]
    return raw if encoding == "raw" else raw.decode(encoding, errors="replace")


def layout_is_new(db: Database) -> bool:
    """The layout from the fixed part the data file keeps: a fixed-length
    record's length, or the store's smallest block."""
    if db.fixed:
        return (db.record_length or 0) >= NEW_FIXED
    return db._handle().contents.image_length >= NEW_FIXED


def decode(address: int, serial: int, user: bytes, new_layout: bool,
           encoding: str = "cp437") -> NewsItem:
    """One news record's user bytes as a NewsItem; ValueError when it is
    shorter than the layout's fixed part."""
    fixed = NEW_FIXED if new_layout else OLD_FIXED
    if len(user) < fixed:
        raise ValueError(f"record {address} is shorter than the fixed part of a news record")
    memo = user[fixed:]
    end = memo.find(bytes([MEMO_END]))
    ends = end >= 0
    memo = memo[:end] if ends else memo
    if encoding != "raw":
        memo_text: Text = memo.decode(encoding, errors="replace").replace("\r\n", "\n")
    else:
        memo_text = memo
    day = int.from_bytes(user[DAY:DAY + 4], "little", signed=True) if new_layout else None
    return NewsItem(
        address=address, serial=serial, length=len(user),
        key=_text(user, KEY, encoding),
        conference=int.from_bytes(user[CONFERENCE:CONFERENCE + 2], "little", signed=True),
        text1=_text(user, TEXT1, encoding), title=_text(user, TITLE, encoding),
        text2=_text(user, TEXT2, encoding), flag=user[FLAG],
        day_number=day, day_date=day_date(day) if day is not None else None,
        field100=int.from_bytes(user[SPARE:SPARE + 2], "little") if new_layout else None,
        memo=memo_text, memo_ends=ends)


def items(db: Database, encoding: str = "cp437",
          new_layout: Optional[bool] = None) -> Iterator[NewsItem]:
    """The news items of an open news database in key order."""
    new = layout_is_new(db) if new_layout is None else new_layout
    for r in db.records():
        yield decode(r.address, r.serial, r.data, new, encoding)
