"""Where the module finds the producer library, in order: the environment
variable, next to the module, the build tree of its checkout, the dynamic
linker's path. Each case lays out a checkout of the module with copies of
the library and runs a fresh interpreter in it."""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Optional

import pytest

import brellowin

LIBRARY = os.environ.get("BRELLOWIN_PRODUCER_LIBRARY", "")
MODULE = Path(brellowin.__file__).resolve().parent

# Places a case may hold a copy in, relative to the case's directory.
PLACES = {
    "variable": "elsewhere/custom-name.so",
    "beside.so.1": "checkout/python/brellowin/libbrellowin_producer.so.1",
    "beside.so": "checkout/python/brellowin/libbrellowin_producer.so",
    "build.so.1": "checkout/build/linux/src/producer/libbrellowin_producer.so.1",
    "build.so": "checkout/build/linux/src/producer/libbrellowin_producer.so",
    "linker.so.1": "system/libbrellowin_producer.so.1",
}

# (case, copies laid out, the copy that must be loaded)
LOOKUP = [
    ("the variable first", ["variable", "beside.so.1", "build.so.1", "linker.so.1"], "variable"),
    ("next to the module before the build tree", ["beside.so", "build.so.1", "linker.so.1"],
     "beside.so"),
    ("the soname's file first", ["beside.so", "beside.so.1"], "beside.so.1"),
    ("build tree, a library without soname", ["build.so", "linker.so.1"], "build.so"),
    ("build tree, with soname", ["build.so", "build.so.1"], "build.so.1"),
    ("dynamic linker's path by soname", ["linker.so.1"], "linker.so.1"),
]


def _lay_out(tmp_path: Path, copies) -> Path:
    shutil.copytree(MODULE, tmp_path / "checkout/python/brellowin",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    for place in copies:
        target = tmp_path / PLACES[place]
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(LIBRARY, target)
    return tmp_path


def _run(tmp_path: Path, variable: Optional[str] = None,
         linker_path: bool = False) -> subprocess.CompletedProcess:
    env: Dict[str, str] = {key: value for key, value in os.environ.items()
                           if key not in ("BRELLOWIN_PRODUCER_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(tmp_path / "checkout/python")
    if variable is not None:
        env["BRELLOWIN_PRODUCER_LIBRARY"] = variable
    if linker_path:
        env["LD_LIBRARY_PATH"] = str(tmp_path / "system")
    script = ("import brellowin\n"
              "assert brellowin.__file__.startswith(%r)\n"
              "print(brellowin.library_path())\n"
              "brellowin.Producer().close()\n" % str(tmp_path))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env=env)


@pytest.mark.parametrize("copies,loaded", [case[1:] for case in LOOKUP],
                         ids=[case[0] for case in LOOKUP])
def test_library_is_found_in_order(tmp_path: Path, copies, loaded) -> None:
    _lay_out(tmp_path, copies)
    run = _run(tmp_path, str(tmp_path / PLACES["variable"]) if "variable" in copies else None,
               "linker.so.1" in copies)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"{os.path.realpath(tmp_path / PLACES[loaded])}\n"


def _installed_on_this_machine() -> bool:
    try:
        ctypes.CDLL("libbrellowin_producer.so.1")
    except OSError:
        return ctypes.util.find_library("brellowin_producer") is not None
    return True


# (case, copies laid out, the variable's value ({} is the case's directory),
#  what the failure must say)
NOT_FOUND = [
    ("variable names a missing file", ["build.so"], "{}/missing.so",
     "BRELLOWIN_PRODUCER_LIBRARY: {}/missing.so: cannot open shared object file"),
    ("variable names another library", ["build.so"], "libm.so.6",
     "BRELLOWIN_PRODUCER_LIBRARY: libm.so.6 is not the producer library"),
    ("nowhere", [], None, "dynamic linker's path: libbrellowin_producer.so.1: cannot open"),
]


@pytest.mark.parametrize("copies,variable,message", [case[1:] for case in NOT_FOUND],
                         ids=[case[0] for case in NOT_FOUND])
def test_library_not_found_says_where_it_looked(tmp_path: Path, copies, variable,
                                                message) -> None:
    if variable is None and _installed_on_this_machine():
        pytest.skip("the library is installed on this machine")
    _lay_out(tmp_path, copies)
    run = _run(tmp_path, variable.format(tmp_path) if variable else None)
    assert run.returncode == 1
    assert "brellowin.errors.LibraryNotFoundError: cannot load the brellowin producer library" \
        in run.stderr
    assert message.format(tmp_path) in run.stderr
    assert "set BRELLOWIN_PRODUCER_LIBRARY to its path, or install it" in run.stderr


def test_installed_module_finds_the_library_by_soname(tmp_path: Path) -> None:
    build = os.environ.get("BRELLOWIN_BUILD_DIR")
    if not build:
        pytest.skip("BRELLOWIN_BUILD_DIR is not set: run these tests through CTest")
    # Staged as the Debian package has it (prefix /usr); DESTDIR keeps every
    # file, absolute destinations too, inside the stage.
    stage = tmp_path / "stage"
    run = subprocess.run([os.environ.get("CMAKE", "cmake"), "--install", build, "--prefix", "/usr"],
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, DESTDIR=str(stage)))
    assert run.returncode == 0, run.stderr
    installed = stage / "usr/lib/python3/dist-packages/brellowin"
    assert sorted(path.name for path in installed.glob("*.py")) == \
        sorted(path.name for path in MODULE.glob("*.py"))
    system = tmp_path / "system"
    system.mkdir()
    shutil.copy(LIBRARY, system / "libbrellowin_producer.so.1")
    env = {key: value for key, value in os.environ.items()
           if key not in ("BRELLOWIN_PRODUCER_LIBRARY", "PYTHONPATH")}
    env.update(PYTHONPATH=str(installed.parent), LD_LIBRARY_PATH=str(system))
    run = subprocess.run([sys.executable, "-c", "import brellowin; print(brellowin.__file__); "
                          "print(brellowin.library_path())"],
                         capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"{installed / '__init__.py'}\n{system / 'libbrellowin_producer.so.1'}\n"
