"""Loading libconvfile_engine.so.0 and declaring the C functions used.

The library is looked for, in this order: the path in the environment
variable ISAMDB_LIBRARY; the name as the dynamic loader finds it
(LD_LIBRARY_PATH, the system's library folders); then the lib folders of
sys.prefix, /usr/local and ISAMDB_PREFIX (where `cmake --install BUILD
--prefix DIR` puts it), with or without the multiarch folder.
"""
from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
from typing import Optional

LIBRARY_NAME = "libconvfile_engine.so.0"

c_int16 = ctypes.c_int16
c_int32 = ctypes.c_int32
c_uint16 = ctypes.c_uint16
c_uint32 = ctypes.c_uint32
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p


class ErrorStatus(ctypes.Structure):
    _fields_ = [
        ("routine", c_int16),
        ("line", c_int16),
        ("code", c_int16),
        ("source_file", c_char_p),
    ]


class IsamDb(ctypes.Structure):
    """The open database handle as isam/isamv3.h lays it out."""

    _fields_ = [
        ("db_name", c_char_p),
        ("fixed_file", c_void_p),
        ("var_file", c_void_p),
        ("index_slots", c_void_p * 10),
        ("pending_file", c_void_p),
        ("image_length", c_int16),
        ("active_key", c_int16),
        ("key_total", c_int16),
        ("key_table", c_void_p),
        ("current_buffer", c_void_p),
        ("current_address", c_int32),
        ("record_state", c_int16),
        ("position_status", c_int16),
    ]


class IsamPage(ctypes.Structure):
    _fields_ = [
        ("scan_direction", c_int16),
        ("capacity", c_int16),
        ("addresses", ctypes.POINTER(c_int32)),
        ("key_size", c_int16),
        ("keys", ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8))),
        ("key_block", ctypes.POINTER(ctypes.c_uint8)),
        ("filled", c_int16),
        ("resume_address", c_int32),
    ]


DbPtr = ctypes.POINTER(IsamDb)
PagePtr = ctypes.POINTER(IsamPage)

# name: (result type, argument types)
_PROTOTYPES = {
    "isam_create_fixed": (c_int16, [c_char_p, c_int16, ctypes.POINTER(c_int16)]),
    "isam_create_var": (c_int16, [c_char_p, ctypes.POINTER(c_int16), c_int16, c_int16, c_int16]),
    "isam_remove": (c_int16, [c_char_p]),
    "isam_exists": (c_int16, [c_char_p]),
    "isam_open": (DbPtr, [c_char_p, c_uint16]),
    "isam_close": (c_int16, [DbPtr]),
    "isam_flush": (c_int16, [DbPtr]),
    "isam_record_room": (c_int32, [DbPtr]),
    "isam_alloc_record": (c_void_p, [DbPtr, c_uint16]),
    "isam_free_record": (c_int16, [c_void_p]),
    "isam_add_fixed": (c_int32, [DbPtr, c_void_p]),
    "isam_add_var": (c_int32, [DbPtr, c_void_p, c_int16]),
    "isam_update_fixed": (c_int32, [DbPtr, c_void_p]),
    "isam_update_var": (c_int32, [DbPtr, c_void_p, c_int16]),
    "isam_delete": (c_int16, [DbPtr]),
    "isam_seek": (c_int32, [DbPtr, c_void_p, c_uint16]),
    "isam_find": (c_int32, [DbPtr, c_void_p]),
    "isam_find_ge": (c_int32, [DbPtr, c_void_p]),
    "isam_first": (c_int32, [DbPtr, c_void_p]),
    "isam_next": (c_int32, [DbPtr, c_void_p]),
    "isam_prev": (c_int32, [DbPtr, c_void_p]),
    "isam_last": (c_int32, [DbPtr, c_void_p]),
    "isam_goto": (c_int32, [DbPtr, c_int32, c_void_p]),
    "isam_select_key": (c_int16, [DbPtr, c_int16]),
    "isam_status": (c_int16, [DbPtr]),
    "isam_position": (c_int32, [DbPtr]),
    "isam_record_count": (c_int32, [DbPtr]),
    "isam_alloc_page": (PagePtr, [c_int16]),
    "isam_free_page": (None, [PagePtr]),
    "isam_fetch_page": (c_int16, [DbPtr, PagePtr]),
    "isam_inspect_record_slots": (c_uint32, [c_void_p, c_void_p]),
    "isam_inspect_read": (
        c_int32,
        [c_void_p, c_void_p, c_uint32, c_void_p, c_uint32, ctypes.POINTER(c_int16)],
    ),
    "isam_error_text": (c_char_p, []),
    "err_describe": (c_char_p, [ctypes.c_int]),
}


def _candidates() -> list[str]:
    found = []
    explicit = os.environ.get("ISAMDB_LIBRARY")
    if explicit:
        return [explicit]
    found.append(LIBRARY_NAME)
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    prefixes = [os.environ.get("ISAMDB_PREFIX", ""), sys.prefix, "/usr/local"]
    for prefix in prefixes:
        if not prefix:
            continue
        for sub in ("lib", os.path.join("lib", multiarch) if multiarch else "", "lib64"):
            if sub:
                found.append(os.path.join(prefix, sub, LIBRARY_NAME))
    return found


_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The engine, loaded once; OSError naming every place tried."""
    global _library
    if _library is not None:
        return _library
    tried = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _library = lib
        return lib
    raise OSError(
        "isamdb: the engine library cannot be loaded; set ISAMDB_LIBRARY to the path of "
        f"{LIBRARY_NAME} (tried: " + "; ".join(tried) + ")"
    )


def error_status() -> ErrorStatus:
    return ErrorStatus.in_dll(library(), "error_status")


def has(name: str) -> bool:
    """True when the loaded library exports C function `name`."""
    return hasattr(library(), name)
