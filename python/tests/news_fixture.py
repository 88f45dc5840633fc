"""An old-layout news database with code page 437 letters, made through the
package: the item "NW2" has the title "Café" (0x43 0x61 0x66 0x82) and a
memo that begins with a box line of 0xC4."""
import isamdb
from isamdb import news

CAFE_TITLE = b"Caf\x82"
BOX_MEMO = b"\xC4\xC4\xC4\r\nsecond line\r\n"


def old_record(key, conference, poster, title, date, flag, memo):
    def field(text, width):
        return text[:width - 1].ljust(width, b"\0")

    fixed = (field(key, 9) + conference.to_bytes(2, "little", signed=True) + field(poster, 21)
             + field(title, 51) + field(date, 12) + bytes([flag]))
    assert len(fixed) == news.OLD_FIXED
    return fixed + memo + bytes([news.MEMO_END])


def make_cp437_news(name="NEWSTEXT"):
    isamdb.create_var(name, [(0, 9, isamdb.TEXT_NOCASE)], news.OLD_FIXED, 3317, news.STORE_UNIT)
    with isamdb.open(name) as db:
        db.add(old_record(b"NW1", 1, b"Sysop", b"Plain", b"01/02/92", ord("Y"), b"one\r\n"))
        db.add(old_record(b"NW2", 2, b"Sysop", CAFE_TITLE, b"01/03/92", ord("N"), BOX_MEMO))
