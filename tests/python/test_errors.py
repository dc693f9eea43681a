"""Every way the producer library refuses, raised as its own exception, and
the module's own refusals of what it cannot hand to the library."""

import errno
import fcntl
import os
import time
from pathlib import Path

import pytest

import brellowin
from brellowin import _library
from brellowin.errors import ERROR_CLASSES, BrellowinError
from brellowin.producer import _error
from conftest import needs_isolation

FULL_NODE = int(os.environ["BRELLOWIN_TEST_NODE"])  # the first of its three (tests/python/CMakeLists.txt)
EVENT_NODE = FULL_NODE + 1
LOCKED_NODE = FULL_NODE + 2
SHM = Path("/dev/shm")


def _text(result: int) -> str:
    library, _ = _library.load()
    return library.brellowin_result_text(result).decode()


def test_every_library_result_has_an_exception_of_its_own() -> None:
    known = [result for result in range(1, 64) if _text(result) != "unknown result"]
    assert known[:5] == [1, 2, 3, 4, 5]
    for result in known:
        cls = ERROR_CLASSES.get(result)
        assert cls is not None, f"result {result} ({_text(result)}) has no exception class"
        assert issubclass(cls, BrellowinError) and cls is not BrellowinError
        error = _error(_library.load()[0], result)
        assert type(error) is cls and error.text == _text(result)
    assert len({ERROR_CLASSES[result] for result in known}) == len(known)
    unknown = _error(_library.load()[0], 99)
    assert type(unknown) is BrellowinError and str(unknown) == "result 99: unknown result"


_LIBRARY = "the library's text"
# (case, submit's arguments, exception, message; _LIBRARY: the library's own)
def _released_view() -> memoryview:
    view = memoryview(b"payload")
    view.release()
    return view


INVALID = [
    ("node 256", dict(node=256), brellowin.InvalidArgumentError, _LIBRARY),
    ("node -1", dict(node=-1), brellowin.InvalidArgumentError, _LIBRARY),
    ("node beyond a C int", dict(node=2**40), brellowin.InvalidArgumentError, "outside 0..255"),
    ("node as text", dict(node="1"), TypeError, "node must be a number"),
    ("address without port", dict(src="10.0.0.1"), brellowin.InvalidArgumentError,
     "src: '10.0.0.1' is not of the form a.b.c.d:port"),
    ("octet 256", dict(dst="10.0.0.256:1"), brellowin.InvalidArgumentError,
     "dst: '10.0.0.256' is not an IPv4 address"),
    ("IPv6", dict(dst="::1:80"), brellowin.InvalidArgumentError, "is not an IPv4 address"),
    ("host name", dict(dst="localhost:80"), brellowin.InvalidArgumentError,
     "is not an IPv4 address"),
    ("port 65536", dict(dst="10.0.0.1:65536"), brellowin.InvalidArgumentError,
     "port 65536 is outside 0..65535"),
    ("negative port text", dict(src="10.0.0.1:-1"), brellowin.InvalidArgumentError,
     "port '-1' is not a number"),
    ("port -1 in a tuple", dict(src=("10.0.0.1", -1)), brellowin.InvalidArgumentError,
     "port -1 is outside 0..65535"),
    ("host beyond 32 bits", dict(src=(2**32, 1)), brellowin.InvalidArgumentError,
     "outside 32 bits"),
    ("three-part tuple", dict(src=("10.0.0.1", 1, 2)), TypeError, "expected 'a.b.c.d:port'"),
    ("port as float", dict(src=("10.0.0.1", 1.5)), TypeError, "port must be a number"),
    ("time fraction 65536", dict(time_fraction=65536), brellowin.InvalidArgumentError,
     "time_fraction 65536 is outside 0..65535"),
    ("time fraction -1", dict(time_fraction=-1), brellowin.InvalidArgumentError,
     "time_fraction -1"),
    ("negative timeout", dict(timeout=-1), brellowin.InvalidArgumentError, "timeout -1"),
    ("payload as text", dict(payload="text"), TypeError, "encode it first"),
    ("payload of numbers", dict(payload=[1, 2]), TypeError, "payload must be bytes-like"),
    ("65,536 bytes", dict(payload=bytes(65536)), brellowin.PayloadTooLargeError, _LIBRARY),
    # What an IPv4 packet of 65,535 bytes leaves for the payload, and a byte more.
    ("UDP 65,508 bytes", dict(payload=bytes(65508)), brellowin.PayloadTooLargeError, _LIBRARY),
    ("TCP 65,496 bytes", dict(payload=bytes(65496), tcp=True), brellowin.PayloadTooLargeError,
     _LIBRARY),
    ("tcp as text", dict(tcp="false"), TypeError, "tcp must be True or False, not str"),
    ("tcp as a number", dict(tcp=1), TypeError, "tcp must be True or False, not int"),
    ("released memoryview", dict(payload=_released_view()), brellowin.InvalidArgumentError,
     "payload cannot be read"),
]


@pytest.mark.parametrize("arguments,error,message", [case[1:] for case in INVALID],
                         ids=[case[0] for case in INVALID])
def test_invalid_arguments_are_refused(producer: brellowin.Producer, arguments, error,
                                       message) -> None:
    call = dict(node=FULL_NODE, src="10.0.0.1:1", dst="10.0.0.2:2", payload=b"x", timeout=0)
    call.update(arguments)
    with pytest.raises(error) as raised:
        producer.submit(**call)
    if message is _LIBRARY:
        assert str(raised.value) == _text(error.result)
    else:
        assert message in str(raised.value)
    if isinstance(raised.value, BrellowinError):
        assert isinstance(raised.value, ValueError)  # argument errors are ValueErrors too


class _ServedWithoutDraining:
    """Stands in for the relays of `nodes` (it holds the lock each holds for
    its pipe) without draining anything."""

    def __init__(self, *nodes: int) -> None:
        self.files = [open(f"/tmp/Brellowin{node}.lock", "wb") for node in nodes]

    def __enter__(self) -> "_ServedWithoutDraining":
        for file in self.files:
            fcntl.flock(file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_) -> None:
        for file in self.files:
            file.close()


def test_no_relay(relays, producer: brellowin.Producer) -> None:
    # A node whose relay is gone: refused at once, nothing goes in.
    relays(FULL_NODE).stop()
    with pytest.raises(brellowin.NoRelayError) as raised:
        producer.submit(FULL_NODE, "10.0.0.1:1", "10.0.0.2:2", b"x", timeout=2)
    assert str(raised.value) == _text(7)
    if producer.batch_available:
        with pytest.raises(brellowin.NoRelayError) as raised:
            producer.submit_batch(FULL_NODE, [("10.0.0.1:1", "10.0.0.2:2", b"x")] * 3, timeout=2)
        assert raised.value.accepted == 0


def test_full_area_without_a_relay(relays, producer: brellowin.Producer) -> None:
    # A relay's start-up empties the area; once it is gone nothing drains it
    # (and a stand-in keeps the node looking served).
    relays(FULL_NODE).stop()
    with _ServedWithoutDraining(FULL_NODE, FULL_NODE + 1):
        _fill_the_area(producer)


def _fill_the_area(producer: brellowin.Producer) -> None:
    packet = ("10.0.0.1:1", "10.0.0.2:2", b"x")
    singles = 1000
    if producer.batch_available:
        # Refused batches write nothing: every slot stays free for what follows.
        refused = [
            ([packet, packet, ("10.0.0.1:1", "10.0.0.2:2", bytes(65508))], FULL_NODE,
             brellowin.PayloadTooLargeError),
            ([packet, ("10.0.0.1", "10.0.0.2:2")], FULL_NODE, brellowin.InvalidArgumentError),
            ([packet], 256, brellowin.InvalidArgumentError),
        ]
        for batch, node, error in refused:
            with pytest.raises(error) as raised:
                producer.submit_batch(node, batch, timeout=0)
            assert raised.value.accepted == 0
        assert producer.submit_batch(FULL_NODE, [], timeout=0) == 0
        singles = 997
    for index in range(singles):
        producer.submit(FULL_NODE, "10.0.0.1:1", "10.0.0.2:2", b"%d" % index, timeout=0)
    if producer.batch_available:
        with pytest.raises(brellowin.AreaFullError) as raised:
            producer.submit_batch(FULL_NODE, [packet] * 5, timeout=0)
        assert raised.value.accepted == 3
        assert str(raised.value) == _text(3) + " (3 packets of the batch went in before)"
    with pytest.raises(brellowin.AreaFullError) as raised:
        producer.submit(FULL_NODE, "10.0.0.1:1", "10.0.0.2:2", b"one too many", timeout=0)
    assert str(raised.value) == _text(3)
    started = time.monotonic()
    with pytest.raises(brellowin.AreaFullError):
        producer.submit(FULL_NODE + 1, "10.0.0.1:1", "10.0.0.2:2", b"", timeout=0.3)
    assert time.monotonic() - started >= 0.3  # it waited for a slot first


def _remove(path: Path) -> None:
    if path.is_dir():
        path.rmdir()
    elif path.exists():
        path.unlink()


def _directory(path: Path) -> None:
    path.mkdir()


def _four_kilobytes(path: Path) -> None:
    path.write_bytes(bytes(4096))
    path.chmod(0o600)  # private, so that its size is what is wrong


def _open_to_others(path: Path) -> None:
    path.write_bytes(b"")
    path.chmod(0o666)


def _nobodys(path: Path) -> None:
    # An empty file serves as a mutex; 32 zero bytes are a semaphore of value 0.
    path.write_bytes(bytes(32) if path.name.startswith("sem.") else b"")
    path.chmod(0o600)
    os.chown(path, 65534, 65534)


# (case, object planted in /dev/shm, how, object named, system error, opened by)
PLANTED = [
    ("slot area of the wrong size", "BRELLOWINMONITORING", _four_kilobytes,
     "BRELLOWINMONITORING", errno.EINVAL, "open"),
    # shm_open reports a directory as EINVAL; sem_open as EISDIR.
    ("slot area is a directory", "BRELLOWINMONITORING", _directory,
     "BRELLOWINMONITORING", errno.EINVAL, "open"),
    ("mutex is a directory", "BRELLOWINMONITORINGMUTEX", _directory,
     "BRELLOWINMONITORINGMUTEX", errno.EINVAL, "open"),
    ("node event is a directory", f"sem.IPNET_{EVENT_NODE}_MONITORING_SIGNAL_EVENT", _directory,
     f"IPNET_{EVENT_NODE}_MONITORING_SIGNAL_EVENT", errno.EISDIR, "submit"),
    # Only objects of this user that nobody else may open are taken.
    ("slot area open to others", "BRELLOWINMONITORING", _open_to_others,
     "BRELLOWINMONITORING", errno.EPERM, "open"),
    ("mutex of another user", "BRELLOWINMONITORINGMUTEX", _nobodys,
     "BRELLOWINMONITORINGMUTEX", errno.EPERM, "open"),
    ("node event of another user", f"sem.IPNET_{EVENT_NODE}_MONITORING_SIGNAL_EVENT", _nobodys,
     f"IPNET_{EVENT_NODE}_MONITORING_SIGNAL_EVENT", errno.EPERM, "submit"),
]
REFUSED = ("; it is another user's, or others may open it: on Linux the relays of one machine "
           "serve one user at a time")


@needs_isolation
@pytest.mark.parametrize("planted,plant,name,code,when", [case[1:] for case in PLANTED],
                         ids=[case[0] for case in PLANTED])
def test_missing_objects_name_the_object_and_the_system_error(planted, plant, name, code,
                                                              when) -> None:
    path = SHM / planted
    _remove(path)
    plant(path)
    try:
        with pytest.raises(brellowin.ObjectsMissingError) as raised:
            with brellowin.Producer() as producer:
                assert when == "submit", "opened despite the planted object"
                producer.submit(EVENT_NODE, "10.0.0.1:1", "10.0.0.2:2", b"", timeout=0)
    finally:
        _remove(path)
    error = raised.value
    assert (error.object_name, error.system_error) == (name, code)
    assert str(error) == (f"cannot create or open the shared object {name}: "
                          f"{os.strerror(code)} (system error {code})"
                          + (REFUSED if code == errno.EPERM else ""))
    assert error.text == _text(4)


def test_locked_mutex_times_out(relays, producer: brellowin.Producer) -> None:
    if _text(6) == "unknown result":
        pytest.skip("the library has no bounded wait for the shared mutex")
    relays(LOCKED_NODE)
    fd = os.open(SHM / "BRELLOWINMONITORINGMUTEX", os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        calls = [lambda: producer.submit(LOCKED_NODE, "10.0.0.1:1", "10.0.0.2:2", b"", timeout=0.3)]
        if producer.batch_available:
            calls.append(lambda: producer.submit_batch(
                LOCKED_NODE, [("10.0.0.1:1", "10.0.0.2:2", b"a")] * 3, timeout=0.3))
        for call in calls:
            with pytest.raises(brellowin.AreaLockedError) as raised:
                call()
            assert (str(raised.value), raised.value.accepted) == (_text(6), 0)
        fcntl.flock(fd, fcntl.LOCK_UN)
        producer.submit(LOCKED_NODE, "10.0.0.1:1", "10.0.0.2:2", b"after", timeout=30)
    finally:
        os.close(fd)


class _ScriptedSubmits:
    """The library with submits that answer from a script, its last answer
    repeated: a mutex that comes and goes on cue, which no real one does."""

    def __init__(self, real, results) -> None:
        self._real = real
        self._results = list(results)

    def _next(self, *arguments) -> int:
        return self._results.pop(0) if len(self._results) > 1 else self._results[0]

    brellowin_submit = _next
    brellowin_submit_batch = _next

    def __getattr__(self, name: str):
        return getattr(self._real, name)


# (what the library's calls answer in turn, the exception of a wait made of them)
WAITS = [
    ("full, then locked: it had the mutex and found no room", [3, 6], brellowin.AreaFullError),
    ("locked throughout", [6], brellowin.AreaLockedError),
    ("full throughout", [3], brellowin.AreaFullError),
]


@pytest.mark.parametrize("results,expected", [case[1:] for case in WAITS],
                         ids=[case[0] for case in WAITS])
def test_a_wait_of_many_calls_is_locked_only_if_none_had_the_mutex(
        producer: brellowin.Producer, results, expected) -> None:
    real = producer._library
    calls = [lambda: producer.submit(FULL_NODE, "10.0.0.1:1", "10.0.0.2:2", b"", timeout=0.25)]
    if producer.batch_available:
        calls.append(lambda: producer.submit_batch(
            FULL_NODE, [("10.0.0.1:1", "10.0.0.2:2", b"a")] * 2, timeout=0.25))
    for call in calls:
        producer._library = _ScriptedSubmits(real, results)
        try:
            with pytest.raises(expected):
                call()
        finally:
            producer._library = real


def test_closed_producer_refuses() -> None:
    with brellowin.Producer() as producer:
        pass
    assert producer.closed
    producer.close()  # again: no harm
    with pytest.raises(ValueError, match="the Producer is closed"):
        producer.submit(FULL_NODE, "10.0.0.1:1", "10.0.0.2:2", b"")


def test_batch_needs_a_library_that_has_it(producer: brellowin.Producer) -> None:
    real = producer._library

    class WithoutBatch:
        """The library as one built before batch submission."""

        def __getattr__(self, name: str):
            if name == "brellowin_submit_batch":
                raise AttributeError(name)
            return getattr(real, name)

    producer._library = WithoutBatch()
    assert not producer.batch_available
    with pytest.raises(NotImplementedError, match="no batch submission"):
        producer.submit_batch(FULL_NODE, [("10.0.0.1:1", "10.0.0.2:2")])
