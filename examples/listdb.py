#!/usr/bin/env python3
"""listdb: lists the records of a database through the shared engine.

    python3 listdb.py [--library PATH] NAME

Opens database NAME (N.dt, or N.mp + N.st, with N.nx) read-only, steps
through it in the order of its first key and prints one line per record:
its address, its user length and its bytes as text (other bytes as dots).
Ends with a count line and exits 0; exits 1 when the library cannot be
loaded or the database cannot be opened or read. PATH defaults to libconvfile_engine.so.0 as the dynamic
loader finds it (LD_LIBRARY_PATH, the system's library folders).
"""
import argparse
import ctypes
import sys

MODE_OPEN = 0x4000
MODE_FIRST_SLOT = 0x0001
MODE_READ_ONLY = 0x0002
AT_END = -1


def load(path):
    lib = ctypes.CDLL(path)
    lib.isam_open.restype = ctypes.c_void_p
    lib.isam_open.argtypes = [ctypes.c_char_p, ctypes.c_uint16]
    lib.isam_close.restype = ctypes.c_int16
    lib.isam_close.argtypes = [ctypes.c_void_p]
    lib.isam_alloc_record.restype = ctypes.c_void_p
    lib.isam_alloc_record.argtypes = [ctypes.c_void_p, ctypes.c_uint16]
    lib.isam_free_record.restype = ctypes.c_int16
    lib.isam_free_record.argtypes = [ctypes.c_void_p]
    for step in ("isam_first", "isam_next"):
        fn = getattr(lib, step)
        fn.restype = ctypes.c_int32
        fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.isam_status.restype = ctypes.c_int16
    lib.isam_status.argtypes = [ctypes.c_void_p]
    lib.isam_position.restype = ctypes.c_int32
    lib.isam_position.argtypes = [ctypes.c_void_p]
    lib.isam_record_count.restype = ctypes.c_int32
    lib.isam_record_count.argtypes = [ctypes.c_void_p]
    lib.isam_error_text.restype = ctypes.c_char_p
    lib.isam_error_text.argtypes = []
    return lib


def printable(data):
    return "".join(chr(b) if 32 <= b < 127 else "." for b in data)


def main():
    parser = argparse.ArgumentParser(description="List a database's records.")
    parser.add_argument("--library", default="libconvfile_engine.so.0")
    parser.add_argument("name")
    args = parser.parse_args()

    try:
        lib = load(args.library)
    except OSError as e:
        print(f"listdb: the engine library {args.library} cannot be loaded ({e}); give its path "
              "with --library DIR/lib/libconvfile_engine.so.0, or put DIR/lib in LD_LIBRARY_PATH "
              "(DIR: where the engine is installed)", file=sys.stderr)
        return 1
    db = lib.isam_open(args.name.encode(), MODE_OPEN | MODE_FIRST_SLOT | MODE_READ_ONLY)
    if not db:
        print(f"listdb: cannot open {args.name}: {lib.isam_error_text().decode()}")
        return 1
    record = lib.isam_alloc_record(db, 0)
    if not record:
        print(f"listdb: no record buffer: {lib.isam_error_text().decode()}")
        lib.isam_close(db)
        return 1

    shown = 0
    failed = False
    got = lib.isam_first(db, record)
    while got > 0:
        # At the end the last record comes once more, with the end status.
        if shown > 0 and lib.isam_status(db) == AT_END:
            break
        data = ctypes.string_at(record, got)
        print(f"{lib.isam_position(db):10d} {got:5d} {printable(data)}")
        shown += 1
        got = lib.isam_next(db, record)
    if got < 0:
        print(f"listdb: reading failed: {lib.isam_error_text().decode()}")
        failed = True

    total = lib.isam_record_count(db)
    print(f"{shown} of {total} records listed")
    lib.isam_free_record(record)
    if lib.isam_close(db) != 0:
        failed = True
    return 1 if failed or shown != total else 0


if __name__ == "__main__":
    sys.exit(main())
