"""The packets a producer submits, and their bounds: what producer and
scapy_packets both speak."""

import ipaddress
from typing import NamedTuple, Optional, Tuple, Union

#: The largest payloads: an IPv4 packet has at most 65,535 bytes, of which
#: 20 are its header and 8 the UDP header or 20 the TCP header.
MAX_UDP_PAYLOAD = 65507
MAX_TCP_PAYLOAD = 65495
#: The larger of the two.
MAX_PAYLOAD = MAX_UDP_PAYLOAD
TCP = 1
UDP = 17

#: An address: "10.0.0.1:5000", or a tuple of a host (dotted text, an
#: ipaddress.IPv4Address or a 32-bit number) and a port.
Address = Union[str, Tuple[Union[str, ipaddress.IPv4Address, int], int]]

Payload = Union[bytes, bytearray, memoryview]


class Packet(NamedTuple):
    """One packet for submit_batch: addresses, transport payload, TCP or UDP
    and the time fraction (None: now's, as for submit)."""

    src: Address
    dst: Address
    payload: Payload = b""
    tcp: bool = False
    time_fraction: Optional[int] = None
