#!/usr/bin/env python3
"""repairdb: checks a database, or recovers it, through the shared engine.

    python3 repairdb.py [--library PATH] check NAME
    python3 repairdb.py [--library PATH] recover NAME [--into M] [--force]

check prints every finding (module, code, file, offset, sentence) and a
verdict line: "NAME: sound", "NAME: not closed cleanly, otherwise sound",
"NAME: damaged, K findings"; it exits 0 only when the database is sound.
recover rebuilds a sound database from the records the data file still
holds, in place (the old files kept as N.dt.bak and so on) or into M,
prints each record lost or not kept, and a count line; it exits 0 when
every record was kept, 1 when some were not, 2 when nothing was put in
place. PATH defaults to libconvfile_engine.so.0 as the dynamic loader
finds it.
"""
import argparse
import ctypes
import sys

SOUND, UNCLEAN, DAMAGED, UNOPENED = 0, 1, 2, 3
KEPT, LOST, CLASH = 0, 1, 2
NAME_SIZE = 96


class Finding(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("module", ctypes.c_int16),
                ("code", ctypes.c_int16), ("file", ctypes.c_char_p),
                ("offset", ctypes.c_int64), ("text", ctypes.c_char_p)]


FindingFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Finding))


class CheckOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("max_findings", ctypes.c_uint32),
                ("on_finding", FindingFn), ("context", ctypes.c_void_p),
                ("message", ctypes.c_char_p), ("message_size", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32 * 5)]


class Summary(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("verdict", ctypes.c_int16),
                ("error_code", ctypes.c_int16), ("findings", ctypes.c_uint32),
                ("delivered", ctypes.c_uint32), ("name", ctypes.c_char * NAME_SIZE),
                ("reserved", ctypes.c_uint32 * 4)]


class Record(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("outcome", ctypes.c_int16),
                ("reserved0", ctypes.c_int16), ("number", ctypes.c_uint32),
                ("serial", ctypes.c_uint32), ("reason", ctypes.c_char_p)]


RecordFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Record))
ProgressFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int16, ctypes.c_uint64,
                              ctypes.c_uint64)
TextFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class RecoverOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("force", ctypes.c_int16),
                ("write_through", ctypes.c_int16), ("into", ctypes.c_char_p),
                ("on_record", RecordFn), ("on_progress", ProgressFn),
                ("on_note", TextFn), ("on_backup", TextFn), ("context", ctypes.c_void_p),
                ("message", ctypes.c_char_p), ("message_size", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32 * 5), ("on_rebuilt", TextFn)]


class RecoverResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("kept", ctypes.c_uint32),
                ("lost", ctypes.c_uint32), ("clashes", ctypes.c_uint32),
                ("name", ctypes.c_char * NAME_SIZE), ("target", ctypes.c_char * NAME_SIZE),
                ("clash_file", ctypes.c_char * NAME_SIZE), ("brought_back", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32 * 3)]


def load(path):
    lib = ctypes.CDLL(path)
    lib.repair_check.restype = ctypes.c_int16
    lib.repair_check.argtypes = [ctypes.c_char_p, ctypes.POINTER(CheckOptions),
                                 ctypes.POINTER(Summary)]
    lib.repair_recover.restype = ctypes.c_int16
    lib.repair_recover.argtypes = [ctypes.c_char_p, ctypes.POINTER(RecoverOptions),
                                   ctypes.POINTER(RecoverResult)]
    lib.repair_module_name.restype = ctypes.c_char_p
    lib.repair_module_name.argtypes = [ctypes.c_int16]
    return lib


def check(lib, name):
    def show(_context, finding):
        f = finding.contents
        where = "" if f.offset < 0 else f" @{f.offset}"
        module = lib.repair_module_name(f.module).decode()
        print(f"{module} {f.code}: {f.file.decode()}{where}: {f.text.decode(errors='replace')}")

    message = ctypes.create_string_buffer(1024)
    options = CheckOptions(size=ctypes.sizeof(CheckOptions), on_finding=FindingFn(show),
                           message=ctypes.cast(message, ctypes.c_char_p),
                           message_size=len(message))
    summary = Summary(size=ctypes.sizeof(Summary))
    verdict = lib.repair_check(name.encode(), ctypes.byref(options), ctypes.byref(summary))
    shown = summary.name.decode() or name
    if verdict == SOUND:
        print(f"{shown}: sound")
        return 0
    if verdict == UNCLEAN:
        print(f"{shown}: not closed cleanly, otherwise sound")
    elif verdict == DAMAGED:
        print(f"{shown}: damaged, {summary.findings} findings")
    else:
        print(f"repairdb: {message.value.decode(errors='replace')}")
        return 2
    return 1


def recover(lib, name, into, force):
    def told(_context, record):
        r = record.contents
        if r.outcome == LOST:
            # Number 0: a stretch of the store, which the reason names.
            where = f"record {r.number}: " if r.number != 0 else ""
            print(f"{where}lost: {r.reason.decode(errors='replace')}")
        elif r.outcome == CLASH:
            print(f"record {r.number}: not kept: {r.reason.decode(errors='replace')}")

    def note(_context, text):
        print(text.decode(errors="replace"))

    message = ctypes.create_string_buffer(4096)
    callbacks = (RecordFn(told), TextFn(note))  # kept alive for the call
    options = RecoverOptions(size=ctypes.sizeof(RecoverOptions), force=1 if force else 0,
                             into=into.encode() if into else None, on_record=callbacks[0],
                             on_note=callbacks[1],
                             message=ctypes.cast(message, ctypes.c_char_p),
                             message_size=len(message))
    result = RecoverResult(size=ctypes.sizeof(RecoverResult))
    got = lib.repair_recover(name.encode(), ctypes.byref(options), ctypes.byref(result))
    if got < 0:
        print(f"repairdb: {message.value.decode(errors='replace')}")
        return 2
    print(f"{result.target.decode()}: {result.kept} kept, {result.lost} lost, "
          f"{result.clashes} not kept")
    return got


def main():
    parser = argparse.ArgumentParser(description="Check or recover a database.")
    parser.add_argument("--library", default="libconvfile_engine.so.0")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("check").add_argument("name")
    rec = sub.add_parser("recover")
    rec.add_argument("name")
    rec.add_argument("--into")
    rec.add_argument("--force", action="store_true")
    args = parser.parse_args()
    lib = load(args.library)
    if args.command == "check":
        return check(lib, args.name)
    return recover(lib, args.name, args.into, args.force)


if __name__ == "__main__":
    sys.exit(main())
