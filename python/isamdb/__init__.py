"""isamdb: the convfile engine's ISAM databases from Python.

    import isamdb
    with isamdb.open("NEWSTEXT", read_only=True) as db:
        for item in isamdb.news.items(db):
            print(item.key, item.title)

The engine is libconvfile_engine.so.0, loaded through ctypes (see
isamdb._lib for where it is looked for; ISAMDB_LIBRARY names it).
"""
from . import news, repair
from .database import (BYTES_NOCASE, CONTINUES, DESCENDING, DUPLICATES, INT16, INT32,
                       TEXT_NOCASE, Database, PageEntry, Record, create_fixed, create_var, exists,
                       open, remove)
from .errors import DuplicateKeyError, IsamError, NotAvailableError

__all__ = [
    "BYTES_NOCASE", "CONTINUES", "DESCENDING", "DUPLICATES", "INT16", "INT32", "TEXT_NOCASE",
    "Database", "DuplicateKeyError", "IsamError", "NotAvailableError", "PageEntry", "Record",
    "create_fixed", "create_var", "exists", "news", "open", "remove", "repair",
]
