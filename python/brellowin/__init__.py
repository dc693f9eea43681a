"""Python producers for the brellowin relay: hands packets to a node's relay
through the shared producer library (libbrellowin_producer), which keeps the
rules of the node's lane and of the slot area. Pure Python over ctypes;
scapy is optional.

    import brellowin

    with brellowin.Producer() as producer:
        producer.submit(1, "10.0.0.1:5000", ("10.0.0.2", 6000), b"payload")
        producer.submit(1, "10.0.0.1:5000", "10.0.0.2:80", b"GET /", tcp=True)
        producer.submit_packet(1, IP(dst="10.0.0.2") / UDP(dport=53) / DNS(...))
        producer.submit_ip(1, IPv6(dst="2001:db8::2") / ICMPv6EchoRequest(), time.time_ns())

Start the node's relay first: a node that no relay serves takes no packets.
"""

from ._library import ENVIRONMENT_VARIABLE as LIBRARY_VARIABLE
from ._library import library_path
from .errors import (AreaFullError, AreaLockedError, BrellowinError, CallInProgressError,
                     InvalidArgumentError, LibraryNotFoundError, NoLaneError, NoRelayError,
                     ObjectsMissingError, OutOfMemoryError, PayloadTooLargeError)
from .packets import MAX_PAYLOAD, MAX_TCP_PAYLOAD, MAX_UDP_PAYLOAD, Address, Packet
from .producer import Producer, now_fraction, parse_address
from .scapy_packets import packet_from_scapy

__all__ = [
    "Address", "AreaFullError", "AreaLockedError", "BrellowinError", "CallInProgressError",
    "InvalidArgumentError", "LIBRARY_VARIABLE", "LibraryNotFoundError", "MAX_PAYLOAD",
    "MAX_TCP_PAYLOAD", "MAX_UDP_PAYLOAD",
    "NoLaneError", "NoRelayError", "ObjectsMissingError",
    "OutOfMemoryError", "Packet", "PayloadTooLargeError", "Producer", "library_path",
    "now_fraction", "packet_from_scapy", "parse_address",
]
