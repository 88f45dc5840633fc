"""Engine failures as Python exceptions carrying the engine's code and sentence."""
from __future__ import annotations

from . import _lib


class IsamError(Exception):
    """A failure the engine recorded: `code` (error_status.code), `sentence`
    (what the code means), `routine`, `line` and `module` (the engine's path
    text such as "d:\\isam\\isamv3")."""

    def __init__(self, operation: str, code: int, sentence: str, routine: int = 0,
                 line: int = 0, module: str = "") -> None:
        self.operation = operation
        self.code = code
        self.sentence = sentence
        self.routine = routine
        self.line = line
        self.module = module
        super().__init__(f"{operation}: error {code}: {sentence}" if code else
                         f"{operation}: {sentence}")


class DuplicateKeyError(IsamError):
    """An add or rewrite refused because a unique index holds the key value."""


class NotAvailableError(IsamError):
    """The loaded library lacks the functions an operation needs."""


def last_error(operation: str) -> IsamError:
    """The engine's last recorded failure, as an exception to raise."""
    lib = _lib.library()
    status = _lib.error_status()
    described = lib.err_describe(status.code)
    sentence = described.decode() if described else lib.isam_error_text().decode()
    module = status.source_file.decode() if status.source_file else ""
    return IsamError(operation, status.code, sentence, status.routine, status.line, module)
