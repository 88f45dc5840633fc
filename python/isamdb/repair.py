"""The whole check and the recovery of a database, through the engine's
repair interface (isam/repair.h). A library built before that interface
raises NotAvailableError."""
from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from typing import Callable, List, Optional

from . import _lib
from .errors import IsamError, NotAvailableError

SOUND = 0
UNCLEAN = 1
DAMAGED = 2
UNOPENED = 3
VERDICTS = {SOUND: "sound", UNCLEAN: "unclean", DAMAGED: "damaged", UNOPENED: "unopened"}

KEPT = 0
LOST = 1
CLASH = 2

_MESSAGE = 512


class _Finding(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("module", ctypes.c_int16),
                ("code", ctypes.c_int16), ("file", ctypes.c_char_p),
                ("offset", ctypes.c_int64), ("text", ctypes.c_char_p)]


_FindingFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Finding))


class _CheckOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("max_findings", ctypes.c_uint32),
                ("on_finding", _FindingFn), ("context", ctypes.c_void_p),
                ("message", ctypes.c_char_p), ("message_size", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32 * 5)]


_NAME = 96


class _Summary(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("verdict", ctypes.c_int16),
                ("error_code", ctypes.c_int16), ("findings", ctypes.c_uint32),
                ("delivered", ctypes.c_uint32), ("name", ctypes.c_char * _NAME),
                ("reserved", ctypes.c_uint32 * 4)]


class _Record(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("outcome", ctypes.c_int16),
                ("reserved0", ctypes.c_int16), ("number", ctypes.c_uint32),
                ("serial", ctypes.c_uint32), ("reason", ctypes.c_char_p)]


_RecordFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Record))
_ProgressFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int16, ctypes.c_uint64,
                               ctypes.c_uint64)
_TextFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class _RecoverOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("force", ctypes.c_int16),
                ("write_through", ctypes.c_int16), ("into", ctypes.c_char_p),
                ("on_record", _RecordFn), ("on_progress", _ProgressFn),
                ("on_note", _TextFn), ("on_backup", _TextFn), ("context", ctypes.c_void_p),
                ("message", ctypes.c_char_p), ("message_size", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32 * 5), ("on_rebuilt", _TextFn),
                ("definition_from", ctypes.c_char_p)]


class _RecoverResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("kept", ctypes.c_uint32),
                ("lost", ctypes.c_uint32), ("clashes", ctypes.c_uint32),
                ("name", ctypes.c_char * _NAME), ("target", ctypes.c_char * _NAME),
                ("clash_file", ctypes.c_char * _NAME), ("brought_back", ctypes.c_uint32),
                ("definition_rebuilt", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 2)]


@dataclass(frozen=True)
class Finding:
    module: str
    code: int
    file: str
    offset: int
    text: str


@dataclass
class CheckResult:
    verdict: str  # "sound", "unclean", "damaged", "unopened"
    findings: List[Finding] = field(default_factory=list)
    total: int = 0  # every finding, also those past max_findings
    error_code: int = 0  # unopened: the engine's code
    message: str = ""


@dataclass(frozen=True)
class RecordOutcome:
    outcome: int  # KEPT, LOST, CLASH
    number: int  # 0 (LOST only): a stretch of the store, which the reason names
    serial: int
    reason: str


@dataclass
class RecoverResult:
    kept: int
    lost: int
    clashes: int
    target: str
    clash_file: str
    records: List[RecordOutcome] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    backups: List[str] = field(default_factory=list)
    rebuilt: List[str] = field(default_factory=list)  # header fields taken from the files
    brought_back: int = 0  # kept records rebuilt from blocks that no map entry names
    definition_rebuilt: bool = False  # the definition block rebuilt, or taken from definition_from


def available() -> bool:
    """True when the loaded library has the repair interface."""
    return _lib.has("repair_check") and _lib.has("repair_recover")


def _need() -> ctypes.CDLL:
    if not available():
        raise NotAvailableError("repair", 0, "this engine library has no repair interface "
                                "(repair_check, repair_recover)")
    lib = _lib.library()
    lib.repair_check.restype = ctypes.c_int16
    lib.repair_check.argtypes = [ctypes.c_char_p, ctypes.POINTER(_CheckOptions),
                                 ctypes.POINTER(_Summary)]
    lib.repair_recover.restype = ctypes.c_int16
    lib.repair_recover.argtypes = [ctypes.c_char_p, ctypes.POINTER(_RecoverOptions),
                                   ctypes.POINTER(_RecoverResult)]
    lib.repair_module_name.restype = ctypes.c_char_p
    lib.repair_module_name.argtypes = [ctypes.c_int16]
    return lib


def _s(b: Optional[bytes]) -> str:
    return b.decode(errors="replace") if b else ""


def check(name: str, max_findings: int = 0) -> CheckResult:
    """Checks database `name` in full (it only reads)."""
    lib = _need()
    found: List[Finding] = []

    def on_finding(_context: int, f: "ctypes._Pointer[_Finding]") -> None:
        v = f.contents
        found.append(Finding(_s(lib.repair_module_name(v.module)), v.code, _s(v.file), v.offset,
                             _s(v.text)))

    callback = _FindingFn(on_finding)
    message = ctypes.create_string_buffer(_MESSAGE)
    options = _CheckOptions(size=ctypes.sizeof(_CheckOptions), max_findings=max_findings,
                            on_finding=callback, message=ctypes.cast(message, ctypes.c_char_p),
                            message_size=_MESSAGE)
    summary = _Summary(size=ctypes.sizeof(_Summary))
    verdict = lib.repair_check(name.encode(), ctypes.byref(options), ctypes.byref(summary))
    if verdict < 0:
        raise IsamError(f"check {name}", 20, "the check refused its arguments")
    return CheckResult(VERDICTS.get(verdict, str(verdict)), found, summary.findings,
                       summary.error_code, message.value.decode(errors="replace"))


def recover(name: str, into: Optional[str] = None, force: bool = False,
            progress: Optional[Callable[[int, int, int], None]] = None,
            definition_from: Optional[str] = None) -> RecoverResult:
    """Rebuilds a sound database from every record the data file of `name`
    still holds: in place (the originals kept as .bak files) or into a new
    database `into`. A definition block that is missing or cannot be used is
    rebuilt from the index files, or taken from database `definition_from`
    (checked against them). IsamError when nothing was put in place."""
    lib = _need()
    records: List[RecordOutcome] = []
    notes: List[str] = []
    backups: List[str] = []
    rebuilt: List[str] = []

    def on_record(_c: int, r: "ctypes._Pointer[_Record]") -> None:
        v = r.contents
        records.append(RecordOutcome(v.outcome, v.number, v.serial, _s(v.reason)))

    def on_progress(_c: int, phase: int, done: int, total: int) -> None:
        if progress is not None:
            progress(phase, done, total)

    keep = [_RecordFn(on_record), _ProgressFn(on_progress),
            _TextFn(lambda _c, t: notes.append(_s(t))),
            _TextFn(lambda _c, t: backups.append(_s(t))),
            _TextFn(lambda _c, t: rebuilt.append(_s(t)))]
    message = ctypes.create_string_buffer(_MESSAGE)
    options = _RecoverOptions(size=ctypes.sizeof(_RecoverOptions), force=1 if force else 0,
                              into=into.encode() if into else None, on_record=keep[0],
                              on_progress=keep[1], on_note=keep[2], on_backup=keep[3],
                              message=ctypes.cast(message, ctypes.c_char_p),
                              message_size=_MESSAGE, on_rebuilt=keep[4],
                              definition_from=definition_from.encode() if definition_from
                              else None)
    result = _RecoverResult(size=ctypes.sizeof(_RecoverResult))
    rc = lib.repair_recover(name.encode(), ctypes.byref(options), ctypes.byref(result))
    if rc < 0:
        raise IsamError(f"recover {name}", 0, message.value.decode(errors="replace"))
    return RecoverResult(result.kept, result.lost, result.clashes, _s(result.target),
                         _s(result.clash_file), records, notes, backups, rebuilt,
                         result.brought_back, result.definition_rebuilt == 1)


# ---- looking into a database (repair_view_*) ----

VIEW_STATES = {0: "open", 1: "names", 2: "unopened", 3: "not data", 4: "missing"}
_FILES = ("data", "store", "index", "pending")
_MAX_SEGMENTS = 100


class _Key(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_uint16), ("segment_count", ctypes.c_uint16),
                ("segments", (ctypes.c_uint16 * 2) * _MAX_SEGMENTS)]


@dataclass
class ViewKey:
    kind: int  # comparison type, 0x40 descending, 0x80 duplicates
    segments: List[tuple]  # (offset, length) in the user record


@dataclass
class View:
    """What the engine's view of a database on disk gives (it only reads)."""
    name: str
    state: str  # "open", or why not: VIEW_STATES
    message: str  # the sentence for a state other than "open"
    kind: str  # "fixed", "variable", or "" when no data file was opened
    record_length: int  # fixed: every record's stored bytes; variable: the most
    records: int  # record addresses run 1 .. this
    files: dict  # "data", "store", "index", "pending": paths as found on disk
    keys: List[ViewKey] = field(default_factory=list)
    definition_problem: str = ""
    indexes: int = 0  # index slots that opened


def view_available() -> bool:
    return _lib.has("repair_view_open")


def inspect(name: str) -> View:
    """Opens database `name` for looking only and says what it is made of."""
    if not view_available():
        raise NotAvailableError("repair", 0, "this engine library has no view interface "
                                "(repair_view_open)")
    lib = _lib.library()
    v = ctypes.c_void_p
    for fn, res, args in (("repair_view_open", v, [ctypes.c_char_p]),
                          ("repair_view_close", None, [v]),
                          ("repair_view_state", ctypes.c_int16, [v]),
                          ("repair_view_message", ctypes.c_char_p, [v]),
                          ("repair_view_name", ctypes.c_char_p, [v]),
                          ("repair_view_kind", ctypes.c_int16, [v]),
                          ("repair_view_file", ctypes.c_char_p, [v, ctypes.c_int16]),
                          ("repair_view_record_length", ctypes.c_uint32, [v]),
                          ("repair_view_record_slots", ctypes.c_uint32, [v]),
                          ("repair_view_key_count", ctypes.c_uint16, [v]),
                          ("repair_view_key", ctypes.c_int16,
                           [v, ctypes.c_uint16, ctypes.POINTER(_Key)]),
                          ("repair_view_definition_problem", ctypes.c_char_p,
                           [v, ctypes.POINTER(ctypes.c_uint32)]),
                          ("repair_view_index_count", ctypes.c_uint32, [v])):
        getattr(lib, fn).restype = res
        getattr(lib, fn).argtypes = args
    handle = lib.repair_view_open(name.encode())
    if not handle:
        raise IsamError(f"inspect {name}", 6, "no memory for the view")
    try:
        keys = []
        for k in range(lib.repair_view_key_count(handle)):
            key = _Key()
            if lib.repair_view_key(handle, k, ctypes.byref(key)) == 0:
                keys.append(ViewKey(key.kind, [(key.segments[s][0], key.segments[s][1])
                                               for s in range(key.segment_count)]))
        kind = {1: "fixed", 2: "variable"}.get(lib.repair_view_kind(handle), "")
        return View(name=_s(lib.repair_view_name(handle)),
                    state=VIEW_STATES.get(lib.repair_view_state(handle), "?"),
                    message=_s(lib.repair_view_message(handle)), kind=kind,
                    record_length=lib.repair_view_record_length(handle),
                    records=lib.repair_view_record_slots(handle),
                    files={f: _s(lib.repair_view_file(handle, i)) for i, f in enumerate(_FILES)},
                    keys=keys,
                    definition_problem=_s(lib.repair_view_definition_problem(handle, None)),
                    indexes=lib.repair_view_index_count(handle))
    finally:
        lib.repair_view_close(handle)
