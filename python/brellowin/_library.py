"""Finds and loads the shared producer library and declares its C interface
(src/producer/brellowin_producer.h) to ctypes.

Where it looks, in this order; the first that loads is kept for the life of
the process:
  1. the file named by the environment variable BRELLOWIN_PRODUCER_LIBRARY
     (nothing else is tried when it is set);
  2. next to this module (a copy shipped inside the package);
  3. the build tree of a source checkout that this module is part of
     (build/linux/src/producer);
  4. the dynamic linker's path, by the library's soname, then through
     ctypes.util.find_library (where the package installed it).
"""

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import List, Mapping, Optional, Tuple

from .errors import LibraryNotFoundError

ENVIRONMENT_VARIABLE = "BRELLOWIN_PRODUCER_LIBRARY"

if sys.platform == "win32":
    FILE_NAMES: Tuple[str, ...] = ("brellowin_producer.dll",)
    BUILD_DIRECTORY = Path("build", "windows", "src", "producer")
else:
    # With its soname (installed, or a build that sets SOVERSION) or without.
    FILE_NAMES = ("libbrellowin_producer.so.1", "libbrellowin_producer.so")
    BUILD_DIRECTORY = Path("build", "linux", "src", "producer")

PACKAGE_DIRECTORY = Path(__file__).resolve().parent


class CPacket(ctypes.Structure):
    """BrellowinPacket, field for field."""

    _fields_ = [
        ("src_addr", ctypes.c_uint32),
        ("dst_addr", ctypes.c_uint32),
        ("src_port", ctypes.c_uint16),
        ("dst_port", ctypes.c_uint16),
        ("protocol", ctypes.c_int32),
        ("time_fraction", ctypes.c_uint16),
        ("payload", ctypes.c_void_p),
        ("payload_length", ctypes.c_uint32),
    ]


class CIpPacket(ctypes.Structure):
    """BrellowinIpPacket, field for field."""

    _fields_ = [
        ("bytes", ctypes.c_void_p),
        ("length", ctypes.c_uint32),
        ("time_ns", ctypes.c_uint64),
    ]


def candidates(environ: Mapping[str, str] = os.environ,
               package_directory: Path = PACKAGE_DIRECTORY) -> List[Tuple[str, str]]:
    """The places to try, in order, as (what it is, name for CDLL)."""
    explicit = environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        return [(ENVIRONMENT_VARIABLE, explicit)]
    found: List[Tuple[str, str]] = []
    source_root = package_directory.parent.parent  # python/brellowin -> checkout
    for where, directory in (("next to the module", package_directory),
                             ("build tree", source_root / BUILD_DIRECTORY)):
        for name in FILE_NAMES:
            path = directory / name
            if path.is_file():
                found.append((where, str(path)))
    found.append(("dynamic linker's path", FILE_NAMES[0]))
    return found


def _declare(library: ctypes.CDLL) -> None:
    handle = ctypes.c_void_p
    library.brellowin_open.argtypes = [ctypes.POINTER(handle)]
    library.brellowin_open.restype = ctypes.c_int
    library.brellowin_submit.argtypes = [handle, ctypes.c_int, ctypes.POINTER(CPacket),
                                         ctypes.c_int]
    library.brellowin_submit.restype = ctypes.c_int
    library.brellowin_close.argtypes = [handle]
    library.brellowin_close.restype = None
    library.brellowin_result_text.argtypes = [ctypes.c_int]
    library.brellowin_result_text.restype = ctypes.c_char_p
    library.brellowin_system_error.argtypes = []
    library.brellowin_system_error.restype = ctypes.c_long
    library.brellowin_failed_object.argtypes = []
    library.brellowin_failed_object.restype = ctypes.c_char_p
    if hasattr(library, "brellowin_submit_batch"):
        library.brellowin_submit_batch.argtypes = [
            handle, ctypes.c_int, ctypes.POINTER(CPacket), ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(ctypes.c_int)]
        library.brellowin_submit_batch.restype = ctypes.c_int
    # Since 1.1: whole IP packets, and the way a handle's packets take.
    if hasattr(library, "brellowin_submit_ip_batch"):
        library.brellowin_submit_ip_batch.argtypes = [
            handle, ctypes.c_int, ctypes.POINTER(CIpPacket), ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(ctypes.c_int)]
        library.brellowin_submit_ip_batch.restype = ctypes.c_int
    if hasattr(library, "brellowin_set_way"):
        library.brellowin_set_way.argtypes = [handle, ctypes.c_int]
        library.brellowin_set_way.restype = ctypes.c_int


_loaded: Optional[Tuple[ctypes.CDLL, str]] = None
_loading = threading.Lock()


def load() -> Tuple[ctypes.CDLL, str]:
    """The loaded library and where it came from; loads it on first use.

    Raises LibraryNotFoundError, listing every place tried."""
    global _loaded
    with _loading:
        if _loaded is not None:
            return _loaded
        tried: List[str] = []
        places = candidates()
        if not os.environ.get(ENVIRONMENT_VARIABLE):
            found = ctypes.util.find_library("brellowin_producer")
            if found:
                places.append(("find_library", found))
        for where, name in places:
            try:
                library = ctypes.CDLL(name)
            except OSError as error:
                tried.append(f"{where}: {error}")
                continue
            if not hasattr(library, "brellowin_open"):
                tried.append(f"{where}: {name} is not the producer library")
                continue
            _declare(library)
            _loaded = (library, getattr(library, "_name", name))
            return _loaded
        raise LibraryNotFoundError(
            "cannot load the brellowin producer library (libbrellowin_producer); tried:\n  "
            + "\n  ".join(tried)
            + f"\nset {ENVIRONMENT_VARIABLE} to its path, or install it")


def library_path() -> str:
    """The path or name the producer library was loaded from (loads it)."""
    library, name = load()
    if sys.platform != "win32":
        # The file the dynamic linker actually mapped.
        try:
            info = _mapped_path(library)
            if info:
                return info
        except OSError:
            pass
    return name


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _mapped_path(library: ctypes.CDLL) -> Optional[str]:
    libc = ctypes.CDLL(None)
    dladdr = getattr(libc, "dladdr", None)
    if dladdr is None:
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = ctypes.c_int
    info = _DlInfo()
    address = ctypes.cast(library.brellowin_open, ctypes.c_void_p)
    if dladdr(address, ctypes.byref(info)) == 0 or not info.dli_fname:
        return None
    return os.path.realpath(os.fsdecode(info.dli_fname))
