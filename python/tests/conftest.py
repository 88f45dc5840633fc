"""Fixtures: a fresh folder per test, and the built programs.

The engine library comes from ISAMDB_LIBRARY or the usual search (see
isamdb._lib); the programs from ISAMTOOL and MKNEWS (the test that
registers this suite sets all three to the build's own).
"""
import os
import shutil
import subprocess

import pytest

# Paths given relative to where pytest was started, read before any test
# moves into its own folder.
_STARTED_IN = os.getcwd()


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _program(variable, name):
    path = os.environ.get(variable) or shutil.which(name)
    if path:
        path = os.path.join(_STARTED_IN, path)
    else:
        pytest.skip(f"{name} not found: set {variable} to the built program")
    return path


@pytest.fixture
def isamtool():
    path = _program("ISAMTOOL", "isamtool")

    def run(*args, check=True):
        r = subprocess.run([path, *args], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"isamtool {' '.join(args)}: {r.returncode}: {r.stderr}")
        return r

    return run


@pytest.fixture
def mknews():
    path = _program("MKNEWS", "mknews")

    def run(folder, count=None):
        args = [path, str(folder)] + (["-n", str(count)] if count is not None else [])
        subprocess.run(args, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        return folder

    return run


@pytest.fixture
def convfile():
    path = _program("CONVFILE", "convfile")

    def run():
        subprocess.run([path], check=True, capture_output=True, stdin=subprocess.DEVNULL)

    return run
