"""Producer: a handle of the producer library."""

import ctypes
import errno
import ipaddress
import math
import sys
import threading
import time
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

from . import _library
from .errors import (ERROR_CLASSES, BrellowinError, InvalidArgumentError,
                     ObjectsMissingError, system_error_text)
from .packets import TCP, UDP, Address, Packet, Payload
from .scapy_packets import ip_bytes_from_scapy, packet_from_scapy, time_ns_of

_INT_MAX = 2**31 - 1
#: How long one call into the library waits at most: between calls Python
#: runs its signal handlers, so Ctrl-C ends a wait that has no time-out.
_WAIT_SLICE = 0.1
_AREA_FULL = 3
_AREA_LOCKED = 6
_INT_MIN = -(2**31)
_WAY_SLOT_AREA = 1
_UINT64_MAX = 2**64 - 1

#: What submit_ip and submit_ip_batch take for one packet: bytes-like from
#: the IP header on, or a scapy IP()/IPv6() packet.
IpPacket = Any

def _invalid(message: str) -> InvalidArgumentError:
    return InvalidArgumentError(message, message)


def _port(value: Any, what: str) -> int:
    if isinstance(value, str):
        if not value.isdigit() or not value.isascii():
            raise _invalid(f"{what}: the port {value!r} is not a number")
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what}: the port must be a number, not {type(value).__name__}")
    if not 0 <= value <= 65535:
        raise _invalid(f"{what}: the port {value} is outside 0..65535")
    return value


def _host(value: Any, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what}: the host must be an IPv4 address, not bool")
    if isinstance(value, int) and not 0 <= value <= 0xFFFFFFFF:
        raise _invalid(f"{what}: the host {value} is outside 32 bits")
    if not isinstance(value, (str, int, ipaddress.IPv4Address)):
        raise TypeError(f"{what}: the host must be an IPv4 address, not {type(value).__name__}")
    try:
        return int(ipaddress.IPv4Address(value))
    except ValueError:
        raise _invalid(f"{what}: {value!r} is not an IPv4 address") from None


def parse_address(address: Address, what: str = "address") -> Tuple[int, int]:
    """(host as a 32-bit number, port) of "a.b.c.d:port" or (host, port)."""
    if isinstance(address, str):
        host, colon, port = address.rpartition(":")
        if not colon:
            raise _invalid(f"{what}: {address!r} is not of the form a.b.c.d:port")
        return _host(host, what), _port(port, what)
    if isinstance(address, (tuple, list)) and len(address) == 2:
        return _host(address[0], what), _port(address[1], what)
    raise TypeError(f"{what}: expected 'a.b.c.d:port' or (host, port), "
                    f"not {type(address).__name__}")


def now_fraction() -> int:
    """The microseconds within the present second, scaled to 0..65535, as
    the injector puts into time_fraction."""
    return (time.time_ns() // 1000 % 1_000_000) * 65536 // 1_000_000


def _time_fraction(value: Optional[int]) -> int:
    if value is None:
        return now_fraction()
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"time_fraction must be a number, not {type(value).__name__}")
    if not 0 <= value <= 65535:
        raise _invalid(f"time_fraction {value} is outside 0..65535")
    return value


def _payload_bytes(payload: Payload) -> bytes:
    if isinstance(payload, bytes):
        return payload
    if isinstance(payload, str):
        raise TypeError("payload must be bytes, not str (encode it first)")
    try:
        return bytes(memoryview(payload))
    except TypeError:
        raise TypeError(f"payload must be bytes-like, not {type(payload).__name__}") from None
    except ValueError as error:
        # A released memoryview, for one.
        raise _invalid(f"payload cannot be read: {error}") from None


def _deadline(timeout: Optional[float]) -> Optional[float]:
    """The monotonic time at which a wait of `timeout` seconds ends; None
    for none."""
    milliseconds = _timeout_ms(timeout)
    return None if milliseconds < 0 else time.monotonic() + milliseconds / 1000


def _slice_ms(deadline: Optional[float]) -> int:
    """The next call's time-out: what is left, at most one slice."""
    if deadline is None:
        return int(_WAIT_SLICE * 1000)
    left = deadline - time.monotonic()
    return max(0, min(int(_WAIT_SLICE * 1000), math.ceil(left * 1000)))


def _timeout_ms(timeout: Optional[float]) -> int:
    if timeout is None:
        return -1
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise _invalid(f"timeout {timeout} is not a number of seconds >= 0 (None waits for ever)")
    if math.isinf(timeout):
        return -1
    return min(_INT_MAX, math.ceil(timeout * 1000))


def _node(node: int) -> int:
    if isinstance(node, bool) or not isinstance(node, int):
        raise TypeError(f"node must be a number, not {type(node).__name__}")
    # Beyond a C int the library could not even be told; within it, the
    # library judges.
    if not _INT_MIN <= node <= _INT_MAX:
        raise _invalid(f"node {node} is outside 0..255")
    return node


def _fill(target: _library.CPacket, packet: Packet, keep: List[bytes]) -> None:
    """Fills the C record; `keep` holds the payload buffers it points into."""
    target.src_addr, target.src_port = parse_address(packet.src, "src")
    target.dst_addr, target.dst_port = parse_address(packet.dst, "dst")
    if not isinstance(packet.tcp, bool):
        raise TypeError(f"tcp must be True or False, not {type(packet.tcp).__name__}")
    target.protocol = TCP if packet.tcp else UDP
    target.time_fraction = _time_fraction(packet.time_fraction)
    data = _payload_bytes(packet.payload)
    keep.append(data)
    target.payload = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p) if data else None
    # Lengths beyond 32 bits would wrap; the library refuses anything above
    # MAX_PAYLOAD.
    target.payload_length = min(len(data), 0xFFFFFFFF)


def _error(library: ctypes.CDLL, result: int, accepted: int = 0) -> BrellowinError:
    """The exception for a library result other than 0. Called on the thread
    that made the call: the failed object is the thread's own."""
    text = library.brellowin_result_text(result).decode("utf-8", "replace")
    cls = ERROR_CLASSES.get(result, BrellowinError)
    tail = f" ({accepted} packets of the batch went in before)" if accepted else ""
    if cls is ObjectsMissingError:
        code = int(library.brellowin_system_error())
        name = library.brellowin_failed_object().decode("utf-8", "replace")
        message = (f"cannot create or open the shared object {name}: "
                   f"{system_error_text(code)} (system error {code})")
        if code == errno.EPERM and sys.platform.startswith("linux"):
            # The library takes only objects of this user that nobody else may open.
            message += ("; it is another user's, or others may open it: on Linux the relays "
                        "of one machine serve one user at a time")
        message += tail
        return ObjectsMissingError(message, text, accepted, name, code)
    if cls is BrellowinError:
        return BrellowinError(f"result {result}: {text}{tail}", text, accepted)
    return cls(text + tail, text, accepted)


def _spent(deadline: Optional[float], slice_ms: int) -> bool:
    """Whether a call that waited slice_ms has used up the time-out."""
    return deadline is not None and (slice_ms == 0 or time.monotonic() >= deadline)


def _waited_for(result: int, had_mutex: bool) -> int:
    """The result of a wait made of several calls: locked only when no call
    had the shared mutex; one that had it and found no room says full, as
    the library does for one call."""
    return _AREA_FULL if result == _AREA_LOCKED and had_mutex else result


def _ip_record(target: _library.CIpPacket, packet: IpPacket, time_ns: Optional[int],
               keep: List[bytes]) -> None:
    """Fills the C record of a whole IP packet; `keep` holds its bytes."""
    if isinstance(packet, (bytes, bytearray, memoryview)):
        data = _payload_bytes(packet)
        stamp = 0 if time_ns is None else time_ns
    else:
        data = ip_bytes_from_scapy(packet)
        stamp = time_ns_of(packet) if time_ns is None else time_ns
    if isinstance(stamp, bool) or not isinstance(stamp, int):
        raise TypeError(f"time_ns must be a number of nanoseconds, not {type(stamp).__name__}")
    if not 0 <= stamp <= _UINT64_MAX:
        raise _invalid(f"time_ns {stamp} is not a time since 1970 in nanoseconds")
    keep.append(data)
    target.bytes = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p) if data else None
    # The library refuses anything above 65,535 bytes.
    target.length = min(len(data), 0xFFFFFFFF)
    target.time_ns = stamp


def _ip_batch_item(item: Any) -> Tuple[IpPacket, Optional[int]]:
    if isinstance(item, tuple) and len(item) == 2:
        return item[0], item[1]
    return item, None


def _batch_item(item: Any) -> Packet:
    if isinstance(item, Packet):
        return item
    if isinstance(item, (tuple, list)):
        return Packet(*item)
    return packet_from_scapy(item)


class Producer:
    """A handle of the producer library: opens the shared mutex and the slot
    area (creating them when absent) and hands packets to the nodes' relays.

    The library takes the node's lane where its relay offers one, and the
    slot area otherwise; slot_area=True takes the slot area always (the
    records then carry the time fraction, and TCP headers as the relay
    builds them). Packets that one process submits to one node the same way
    reach the capture in submission order, through any Producer and any of
    its calls; between the lane and the slot area no order is promised.
    Calls are serialised, so a Producer may be shared by threads; one per
    thread lets them submit at the same time. Use it as a context manager,
    or call close()::

        with brellowin.Producer() as producer:
            producer.submit(1, "10.0.0.1:5000", "10.0.0.2:53", b"hello")

    Raises ObjectsMissingError (naming the object and the system error) when
    a shared object cannot be opened, LibraryNotFoundError when the library
    cannot be loaded.
    """

    def __init__(self, slot_area: bool = False) -> None:
        self._handle: Optional[ctypes.c_void_p] = None
        self._library, _ = _library.load()
        self._lock = threading.Lock()
        handle = ctypes.c_void_p()
        result = self._library.brellowin_open(ctypes.byref(handle))
        if result != 0:
            raise _error(self._library, result)
        self._handle = handle
        # A library before 1.1 has the slot area only.
        if slot_area and hasattr(self._library, "brellowin_set_way"):
            result = self._library.brellowin_set_way(handle, _WAY_SLOT_AREA)
            if result != 0:
                self.close()
                raise _error(self._library, result)

    def __enter__(self) -> "Producer":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def close(self) -> None:
        """Frees the handle; later calls are refused. Closing twice is fine."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            if self._handle is not None:
                self._library.brellowin_close(self._handle)
                self._handle = None

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return self._handle is None

    @property
    def batch_available(self) -> bool:
        """Whether the loaded library has batch submission (submit_batch)."""
        return hasattr(self._library, "brellowin_submit_batch")

    @property
    def ip_available(self) -> bool:
        """Whether the loaded library takes whole IP packets (submit_ip)."""
        return hasattr(self._library, "brellowin_submit_ip_batch")

    def _open_handle(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise ValueError("the Producer is closed")
        return self._handle

    def submit(self, node: int, src: Address, dst: Address, payload: Payload = b"",
               tcp: bool = False, time_fraction: Optional[int] = None,
               timeout: Optional[float] = None) -> None:
        """Hands one packet to node's relay.

        src and dst are "a.b.c.d:port" or (host, port); payload holds at most
        MAX_PAYLOAD bytes; tcp picks TCP over UDP. time_fraction (0..65535)
        goes unchanged into the capture record's microseconds; None takes the
        present microseconds scaled to 0..65535. timeout is how long to wait
        for a free slot, in seconds: None waits for ever, 0 not at all.
        Ctrl-C ends any wait with KeyboardInterrupt, the packet not submitted.

        Raises InvalidArgumentError, PayloadTooLargeError, AreaFullError,
        ObjectsMissingError (the node's event), AreaLockedError or NoRelayError (no
        relay serves the node)."""
        self._submit(node, Packet(src, dst, payload, tcp, time_fraction), timeout)

    def _submit(self, node: int, packet: Packet, timeout: Optional[float]) -> None:
        record = _library.CPacket()
        keep: List[bytes] = []
        _fill(record, packet, keep)
        node = _node(node)
        deadline = _deadline(timeout)
        with self._lock:
            handle = self._open_handle()
            # One packet goes in whole or not at all, so an interruption
            # between two calls leaves nothing half-submitted.
            had_mutex = False
            while True:
                slice_ms = _slice_ms(deadline)
                result = self._library.brellowin_submit(handle, node, ctypes.byref(record),
                                                        slice_ms)
                had_mutex = had_mutex or result == _AREA_FULL
                if result in (_AREA_FULL, _AREA_LOCKED) and not _spent(deadline, slice_ms):
                    continue
                if result != 0:
                    raise _error(self._library, _waited_for(result, had_mutex))
                return

    def submit_batch(self, node: int, packets: Iterable[Union[Packet, Sequence[Any]]],
                     timeout: Optional[float] = None) -> int:
        """Hands several packets to node's relay in one call, in their order.

        Each packet is a Packet, a tuple of its fields (src, dst, payload,
        tcp, time_fraction; the last three optional) or a scapy packet as
        submit_packet takes it (with its own time stamp). timeout is as for
        submit. Returns how many went in: all of them. On a failure the
        exception's ``accepted`` says how many went in before it; those reach
        the relay.

        Needs a library with batch submission (see batch_available);
        otherwise raises NotImplementedError."""
        if not self.batch_available:
            raise NotImplementedError(
                "the loaded producer library has no batch submission "
                f"(brellowin_submit_batch): {_library.library_path()}")
        items = [_batch_item(item) for item in packets]
        records = (_library.CPacket * max(1, len(items)))()
        keep: List[bytes] = []
        for index, item in enumerate(items):
            _fill(records[index], item, keep)
        return self._submit_records(self._library.brellowin_submit_batch, node, records,
                                    _library.CPacket, len(items), timeout)

    def _submit_records(self, call: Any, node: int, records: Any, record_type: Any, count: int,
                        timeout: Optional[float]) -> int:
        """Hands records[0..count) to a batch call of the library, in calls
        of one wait slice each, until all went in or the time-out is over;
        returns how many went in: all of them, or raises."""
        node = _node(node)
        deadline = _deadline(timeout)
        total = 0
        with self._lock:
            handle = self._open_handle()
            had_mutex = False
            try:
                while True:
                    accepted = ctypes.c_int(0)
                    slice_ms = _slice_ms(deadline)
                    result = call(
                        handle, node,
                        ctypes.cast(ctypes.byref(records, total * ctypes.sizeof(record_type)),
                                    ctypes.POINTER(record_type)),
                        count - total, slice_ms, ctypes.byref(accepted))
                    total += accepted.value
                    had_mutex = had_mutex or result == _AREA_FULL or accepted.value > 0
                    if result in (_AREA_FULL, _AREA_LOCKED) and not _spent(deadline, slice_ms):
                        continue
                    if result != 0:
                        raise _error(self._library, _waited_for(result, had_mutex), total)
                    return total
            except KeyboardInterrupt as interrupt:
                # Between two calls: the first `accepted` packets went in.
                interrupt.accepted = total  # type: ignore[attr-defined]
                raise

    def submit_ip(self, node: int, packet: IpPacket, time_ns: Optional[int] = None,
                  timeout: Optional[float] = None) -> None:
        """Hands a whole IP packet to node's relay through its lane: bytes
        from the IP header on (IPv4 or IPv6, any protocol), or a scapy IP()
        or IPv6() packet (also below an Ether(), which is left out). The
        capture gets its bytes unchanged.

        time_ns is its time in nanoseconds since 1970 (the capture keeps
        microseconds, rounded down); None takes a scapy packet's own time
        stamp, and for bytes the time of the submit (as 0 does). timeout is
        as for submit.

        Raises InvalidArgumentError for bytes that are not an IPv4 packet of
        their total length or an IPv6 packet of 40 bytes and its payload
        length (at most 65,535 bytes), NoLaneError where the node's relay
        offers no lane or this Producer takes the slot area, NoRelayError,
        AreaFullError, AreaLockedError."""
        self.submit_ip_batch(node, [(packet, time_ns)], timeout)

    def submit_ip_batch(self, node: int, packets: Iterable[Any],
                        timeout: Optional[float] = None) -> int:
        """Hands several whole IP packets to node's relay in one call, in
        their order: each as submit_ip takes it, or a tuple (packet,
        time_ns). Every one is checked before any goes in. Returns how many
        went in: all of them; on a failure the exception's ``accepted`` says
        how many went in before it.

        Needs a library with whole IP packets (see ip_available, 1.1 on);
        otherwise raises NotImplementedError."""
        if not self.ip_available:
            raise NotImplementedError(
                "the loaded producer library takes no whole IP packets "
                f"(brellowin_submit_ip_batch): {_library.library_path()}")
        items = [_ip_batch_item(item) for item in packets]
        records = (_library.CIpPacket * max(1, len(items)))()
        keep: List[bytes] = []
        for index, (packet, time_ns) in enumerate(items):
            _ip_record(records[index], packet, time_ns, keep)
        return self._submit_records(self._library.brellowin_submit_ip_batch, node, records,
                                    _library.CIpPacket, len(items), timeout)

    def submit_packet(self, node: int, packet: Any, time_fraction: Optional[int] = None,
                      timeout: Optional[float] = None) -> None:
        """Hands a scapy IP()/TCP() or IP()/UDP() packet to node's relay: its
        addresses, ports and transport payload (the relay builds the IPv4 and
        TCP or UDP headers itself). See packet_from_scapy for what is
        refused. time_fraction None takes the packet's own time stamp."""
        from .scapy_packets import packet_from_scapy

        self._submit(node, packet_from_scapy(packet, time_fraction), timeout)
