"""The exceptions of the brellowin module: one class per result of the
producer library, all derived from BrellowinError."""

import os
import sys
from typing import Dict, Optional, Tuple, Type


class BrellowinError(Exception):
    """A call into the producer library did not succeed.

    ``result`` is the library's result number (None for failures that come
    before any call, such as a library that cannot be found) and ``text``
    the library's own description of it (for what the module refuses itself,
    such as a malformed address, the module's). ``accepted`` is, for a batch, how
    many of its packets went in (into the lane or the slot area) before the
    failure (they reach the relay; the rest did not go in)."""

    result: Optional[int] = None

    def __init__(self, message: str, text: str = "", accepted: int = 0) -> None:
        super().__init__(message)
        self.text = text
        self.accepted = accepted


class InvalidArgumentError(BrellowinError, ValueError):
    """A node outside 0..255, a malformed address or port, a time fraction
    outside 0..65535, or anything else the library cannot take."""

    result = 1


class PayloadTooLargeError(BrellowinError, ValueError):
    """A payload too large for an IPv4 packet: more than 65,507 bytes for
    UDP or 65,495 for TCP."""

    result = 2


class AreaFullError(BrellowinError):
    """No slot, or no room in the node's lane, could take the packet within
    the time-out: the slot area or the lane is full, or this producer's
    earlier packets to the node still wait for the node's relay (is it
    running?)."""

    result = 3


class ObjectsMissingError(BrellowinError):
    """A shared object (the mutex, the slot area or a node's event) could not
    be created or opened, or (Linux) was refused for being another user's or
    open to others (``system_error`` EPERM). ``object_name`` names it and
    ``system_error`` is the system's error code (errno on Linux,
    GetLastError() on Windows)."""

    result = 4

    def __init__(self, message: str, text: str = "", accepted: int = 0,
                 object_name: str = "", system_error: int = 0) -> None:
        super().__init__(message, text, accepted)
        self.object_name = object_name
        self.system_error = system_error


class OutOfMemoryError(BrellowinError):
    """The library could not allocate its handle."""

    result = 5


class AreaLockedError(BrellowinError):
    """The shared mutex (or a lane's reservation lock) stayed locked for the
    whole time-out: another process holds it (a relay stuck writing, or a
    producer that hangs)."""

    result = 6


class NoRelayError(BrellowinError):
    """No relay serves the node (is its number right, is its relay
    running?), or the relay that served its lane has ended. Nothing went
    into the slot area or the lane."""

    result = 7


class CallInProgressError(BrellowinError):
    """The calling thread was already inside a call of the library, as the
    call of a C signal handler may be; nothing was done. Python runs its own
    signal handlers between calls, never inside one."""

    result = 8


class NoLaneError(BrellowinError):
    """Whole IP packets go through a node's lane only, and this one would
    go through the slot area: the node's relay offers no lane (a relay
    before 1.1), or the Producer was made with slot_area=True."""

    result = 9


class LibraryNotFoundError(BrellowinError):
    """The producer library (libbrellowin_producer) could not be loaded."""


_RESULT_CLASSES: Tuple[Type[BrellowinError], ...] = (
    InvalidArgumentError, PayloadTooLargeError, AreaFullError, ObjectsMissingError,
    OutOfMemoryError, AreaLockedError, NoRelayError, CallInProgressError, NoLaneError)

#: The exception class of each library result other than 0.
ERROR_CLASSES: Dict[int, Type[BrellowinError]] = {
    cls.result: cls for cls in _RESULT_CLASSES if cls.result is not None}


def system_error_text(code: int) -> str:
    """The system's wording of an error code of the library's platform."""
    if sys.platform == "win32":
        import ctypes
        return ctypes.FormatError(code).strip()
    return os.strerror(code)
