"""Databases: open and create, walk in key order or by address, find, add,
rewrite, delete and browse pages, each failure an IsamError."""
from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Iterator, List, Optional, Sequence, Tuple

from . import _lib
from .errors import DuplicateKeyError, IsamError, last_error

# Open mode bits (isam/open_mode.h, isam/isamv3.h).
MODE_READ_ONLY = 0x0002
MODE_OPEN = 0x4000
MODE_PLAIN = 0x0001
MODE_STANDARD = MODE_OPEN | MODE_PLAIN

# Key types of a KeySpec triple.
TEXT_NOCASE = 1
INT16 = 3
INT32 = 4
BYTES_NOCASE = 5
CONTINUES = 0x0020
DESCENDING = 0x0040
DUPLICATES = 0x0080

AT_END = -1
AT_START = -2

# isam_inspect_read states
_RECORD_LIVE = 0
_RECORD_FREE = 1
_RECORD_NO_DATA = 2

_SERIAL = 4
_ROOM = 65536 + _SERIAL

Segment = Tuple[int, int, int]  # offset, length, type


@dataclass(frozen=True)
class Record:
    """One record: its address (record number), serial and user bytes."""

    address: int
    serial: int
    data: bytes


@dataclass(frozen=True)
class PageEntry:
    address: int
    key: bytes


def _name(name: str) -> bytes:
    return name.encode()


def _keyspec(keys: Sequence[Segment]) -> "ctypes.Array[ctypes.c_int16]":
    words: List[int] = []
    for offset, length, kind in keys:
        words += [offset, length, kind]
    words.append(-1)
    return (ctypes.c_int16 * len(words))(*words)


def create_fixed(name: str, record_length: int, keys: Sequence[Segment]) -> None:
    """Creates a database of fixed-length records of record_length user
    bytes; keys are (offset, length, type) triples (a triple of a later
    segment of the same key carries CONTINUES)."""
    if _lib.library().isam_create_fixed(_name(name), record_length, _keyspec(keys)) != 0:
        raise last_error(f"create {name}")


def create_var(name: str, keys: Sequence[Segment], fixed_length: int, max_length: int,
               unit: int) -> None:
    """Creates a database of variable-length records: fixed_length bytes
    that every record has (the keys lie in them), max_length the largest
    user record, unit the store's allocation unit."""
    if _lib.library().isam_create_var(_name(name), _keyspec(keys), fixed_length, max_length,
                                      unit) != 0:
        raise last_error(f"create {name}")


def remove(name: str) -> None:
    """Deletes every file of database name."""
    if _lib.library().isam_remove(_name(name)) != 0:
        raise last_error(f"remove {name}")


def exists(name: str) -> bool:
    return _lib.library().isam_exists(_name(name)) == 1


class Database:
    """An open database; a context manager that closes it."""

    def __init__(self, name: str, read_only: bool = False) -> None:
        lib = _lib.library()
        self.name = name
        self.read_only = read_only
        mode = MODE_STANDARD | (MODE_READ_ONLY if read_only else 0)
        self._db = lib.isam_open(_name(name), mode)
        if not self._db:
            raise last_error(f"open {name}")
        self._buffer = lib.isam_alloc_record(self._db, 0)
        if not self._buffer:
            error = last_error(f"open {name}")
            lib.isam_close(self._db)
            self._db = None
            raise error

    # -- housekeeping

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A handle left open is closed when it goes; a failure then has no
        # one to tell.
        try:
            self.close()
        except Exception:  # noqa: BLE001
            pass

    def close(self) -> None:
        """Closes the database (writes back what it holds); once only."""
        if not self._db:
            return
        lib = _lib.library()
        lib.isam_free_record(self._buffer)
        self._buffer = None
        db, self._db = self._db, None
        if lib.isam_close(db) != 0:
            raise last_error(f"close {self.name}")

    def flush(self) -> None:
        if _lib.library().isam_flush(self._handle()) != 0:
            raise last_error(f"flush {self.name}")

    def _handle(self) -> "_lib.DbPtr":
        if not self._db:
            raise IsamError(f"{self.name}", 0, "the database is closed")
        return self._db

    @property
    def fixed(self) -> bool:
        """True for fixed-length records."""
        return bool(self._handle().contents.fixed_file)

    @property
    def record_length(self) -> Optional[int]:
        """User bytes of every record of a fixed-length database, else None."""
        return self._handle().contents.image_length - _SERIAL if self.fixed else None

    @property
    def key_count(self) -> int:
        return self._handle().contents.key_total

    def __len__(self) -> int:
        n = _lib.library().isam_record_count(self._handle())
        if n < 0:
            raise last_error(f"count {self.name}")
        return n

    def select_key(self, key: int) -> None:
        """Makes key number `key` the one whose order the walks follow."""
        if _lib.library().isam_select_key(self._handle(), key) != 0:
            raise last_error(f"select key {key}")

    # -- records

    def _record(self, length: int) -> Record:
        lib = _lib.library()
        address = lib.isam_position(self._handle())
        stored = ctypes.string_at(self._buffer - _SERIAL, _SERIAL + length)
        return Record(address, int.from_bytes(stored[:_SERIAL], "little"), stored[_SERIAL:])

    def _load(self, data: bytes) -> int:
        """Copies a user record into the handle's buffer; its length."""
        if self.fixed:
            size = self.record_length or 0
            if len(data) > size:
                raise IsamError("record", 20, f"a record of {len(data)} bytes; this database's "
                                f"records are {size} bytes")
            data = data.ljust(size, b"\0")
        elif len(data) > _lib.library().isam_record_room(self._handle()) - _SERIAL:
            raise IsamError("record", 20, f"a record of {len(data)} bytes is larger than the "
                            "database's largest record")
        ctypes.memmove(self._buffer, data, len(data))
        return len(data)

    def records(self, key: int = 0, reverse: bool = False) -> Iterator[Record]:
        """Every record in the order of `key` (the last first with reverse)."""
        lib = _lib.library()
        db = self._handle()
        self.select_key(key)
        start, step, end = ((lib.isam_last, lib.isam_prev, AT_START) if reverse else
                            (lib.isam_first, lib.isam_next, AT_END))
        got = start(db, self._buffer)
        if got < 0:
            raise last_error(f"walk {self.name}")
        while got > 0:
            yield self._record(got)
            got = step(db, self._buffer)
            if got < 0:
                raise last_error(f"walk {self.name}")
            # Past the end the last record comes once more, with the end status.
            if lib.isam_status(db) == end:
                return

    def __iter__(self) -> Iterator[Record]:
        return self.records()

    def by_address(self) -> Iterator[Record]:
        """Every live record in record number order, without any index."""
        lib = _lib.library()
        db = self._handle().contents
        buffer = ctypes.create_string_buffer(_ROOM)
        state = ctypes.c_int16()
        slots = lib.isam_inspect_record_slots(db.fixed_file, db.var_file)
        for address in range(1, slots + 1):
            got = lib.isam_inspect_read(db.fixed_file, db.var_file, address, buffer, _ROOM,
                                        ctypes.byref(state))
            if state.value in (_RECORD_FREE, _RECORD_NO_DATA):
                continue
            if got < 0 or state.value != _RECORD_LIVE:
                raise last_error(f"record {address}")
            raw = buffer.raw[:got]
            yield Record(address, int.from_bytes(raw[:_SERIAL], "little"), raw[_SERIAL:])

    def get(self, address: int) -> Record:
        """Record `address`; it becomes the current record."""
        got = _lib.library().isam_goto(self._handle(), address, self._buffer)
        if got <= 0:
            raise last_error(f"record {address}") if got < 0 else IsamError(
                f"record {address}", 0, "no such record")
        return self._record(got)

    def find(self, fields: bytes, key: int = 0, at_least: bool = False) -> Optional[Record]:
        """The record whose key `key` equals that of `fields` (a user record
        with the key's fields in place), or None; with at_least the first not
        below it (the last record when all are below)."""
        lib = _lib.library()
        self.select_key(key)
        self._load(fields)
        got = (lib.isam_find_ge if at_least else lib.isam_find)(self._handle(), self._buffer)
        if got < 0:
            raise last_error(f"find in {self.name}")
        return self._record(got) if got > 0 else None

    def add(self, data: bytes) -> int:
        """Adds a record; its address. DuplicateKeyError when a unique index
        holds one of its key values."""
        lib = _lib.library()
        length = self._load(data)
        db = self._handle()
        got = lib.isam_add_fixed(db, self._buffer) if self.fixed else lib.isam_add_var(
            db, self._buffer, length)
        if got < 0:
            raise last_error(f"add to {self.name}")
        if got == 0:
            raise DuplicateKeyError(f"add to {self.name}", 0, "a unique index holds its key")
        return lib.isam_position(db)

    def rewrite(self, address: int, data: bytes) -> None:
        """Replaces record `address` with data (its keys may change)."""
        lib = _lib.library()
        self.get(address)
        length = self._load(data)
        db = self._handle()
        got = lib.isam_update_fixed(db, self._buffer) if self.fixed else lib.isam_update_var(
            db, self._buffer, length)
        if got < 0:
            raise last_error(f"rewrite record {address}")
        if got == 0 and length > 0:
            raise DuplicateKeyError(f"rewrite record {address}", 0,
                                    "a unique index holds its key")

    def delete(self, address: int) -> None:
        """Deletes record `address`."""
        self.get(address)
        if _lib.library().isam_delete(self._handle()) != 0:
            raise last_error(f"delete record {address}")

    def pages(self, size: int = 20, key: int = 0, backwards: bool = False
              ) -> Iterator[List[PageEntry]]:
        """Browse pages of up to `size` entries of key `key`'s index (key
        value and address, no record read), from the first entry onward or,
        backwards, from the last one back; each page in ascending order."""
        lib = _lib.library()
        self.select_key(key)
        page = lib.isam_alloc_page(size)
        if not page:
            raise last_error("page")
        try:
            page.contents.scan_direction = -1 if backwards else 1
            while True:
                filled = lib.isam_fetch_page(self._handle(), page)
                if filled < 0:
                    raise last_error(f"page of {self.name}")
                if filled == 0:
                    return
                p = page.contents
                yield [PageEntry(p.addresses[i], ctypes.string_at(p.keys[i], p.key_size))
                       for i in range(filled)]
        finally:
            lib.isam_free_page(page)


def open(name: str, read_only: bool = False) -> Database:  # noqa: A001 - the module's verb
    """Opens database `name` (its files N.dt or N.mp and N.st, N.nx)."""
    return Database(name, read_only)
