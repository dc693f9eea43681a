"""scapy packets as producer packets. scapy is imported only here, and only
when a scapy packet is handed over: the rest of the module works without it.
"""

import decimal
import math
from typing import Any, List, Optional, Tuple

from .errors import InvalidArgumentError
from .packets import Packet


def _refuse(message: str) -> InvalidArgumentError:
    return InvalidArgumentError(message, message)


def _layer_names(packet: Any) -> str:
    names: List[str] = []
    layer = packet
    while layer is not None and getattr(layer, "name", None) and len(names) < 8:
        if type(layer).__name__ == "NoPayload":
            break
        names.append(type(layer).__name__)
        layer = getattr(layer, "payload", None)
    return " / ".join(names) if names else type(packet).__name__


def _scapy_classes() -> Tuple[Any, Any, Any, Any]:
    """scapy's IP, IPv6, Ether and Packet classes, or TypeError."""
    try:
        from scapy.layers.inet import IP
        from scapy.layers.inet6 import IPv6
        from scapy.layers.l2 import Ether
        from scapy.packet import Packet as ScapyPacket
    except ImportError as error:
        raise TypeError("a scapy packet was given, and scapy cannot be imported here "
                        f"({error}); install it (Debian: python3-scapy)") from None
    return IP, IPv6, Ether, ScapyPacket


def time_ns_of(packet: Any) -> int:
    """A scapy packet's time stamp in nanoseconds since 1970, exactly as its
    decimal digits say (a float's shortest form)."""
    stamp = packet.time
    try:
        value = decimal.Decimal(str(stamp))
    except decimal.InvalidOperation:
        raise _refuse(f"the packet's time stamp is {stamp!r}, not a time") from None
    if not value.is_finite() or value < 0:
        raise _refuse(f"the packet's time stamp is {stamp!r}, not a time since 1970")
    return int(value * 1_000_000_000)


def ip_bytes_from_scapy(packet: Any) -> bytes:
    """The bytes of a scapy IP() or IPv6() packet, from its IP header on
    (below an Ether() too: the Ethernet header is left out), as scapy builds
    them: lengths and checksums filled in.

    Refused with InvalidArgumentError: anything else (ARP, raw bytes), and
    packets that describe several (address or port ranges)."""
    IP, IPv6, Ether, ScapyPacket = _scapy_classes()
    if not isinstance(packet, ScapyPacket):
        raise TypeError(f"expected bytes or a scapy packet, not {type(packet).__name__}")
    ip = packet.payload if isinstance(packet, Ether) else packet
    if not isinstance(ip, (IP, IPv6)):
        raise _refuse(f"a whole IP packet is IP() or IPv6(), not {_layer_names(packet)}")
    several = iter(ip)
    next(several, None)
    if next(several, None) is not None:
        raise _refuse(f"{_layer_names(packet)} stands for several packets (a range): "
                      "submit them one by one (for p in packet)")
    return bytes(ip)


def packet_from_scapy(packet: Any, time_fraction: Optional[int] = None) -> Packet:
    """The Packet for a scapy IPv4 packet carrying TCP or UDP: IP()/TCP(),
    IP()/UDP(), also below an Ether() layer. What the relay builds itself is
    not carried: IP options, TTL and identification, TCP flags, sequence
    numbers and options. time_fraction None takes the packet's time stamp
    (its microseconds scaled to 0..65535).

    Refused with InvalidArgumentError: anything not IPv4 (IPv6, ARP, raw
    bytes), IPv4 carrying neither TCP nor UDP (ICMP, say), fragments, and
    packets that describe several (address ranges, port ranges). TypeError
    for objects that are not scapy packets."""
    try:
        from scapy.layers.inet import IP, TCP, UDP
        from scapy.layers.l2 import Ether
        from scapy.packet import Packet as ScapyPacket
    except ImportError as error:
        raise TypeError("submit_packet takes scapy packets, and scapy cannot be imported "
                        f"here ({error}); install it (Debian: python3-scapy)") from None
    if not isinstance(packet, ScapyPacket):
        raise TypeError(f"submit_packet takes a scapy packet, not {type(packet).__name__}")
    ip = packet
    if isinstance(ip, Ether):
        ip = ip.payload
    if not isinstance(ip, IP):
        raise _refuse("submit_packet takes an IPv4 packet carrying TCP or UDP "
                      f"(IP()/TCP() or IP()/UDP()), not {_layer_names(packet)}")
    transport = ip.payload
    if not isinstance(transport, (TCP, UDP)):
        raise _refuse("submit_packet takes an IPv4 packet carrying TCP or UDP "
                      f"(IP()/TCP() or IP()/UDP()), not {_layer_names(packet)}")
    if ip.frag != 0 or ip.flags.MF:
        raise _refuse("submit_packet takes whole packets, not IPv4 fragments "
                      f"(offset {ip.frag}, more fragments {bool(ip.flags.MF)})")
    fields = {"src": ip.src, "dst": ip.dst, "sport": transport.sport, "dport": transport.dport}
    for name, value in fields.items():
        if not isinstance(value, (str, int)) or isinstance(value, bool):
            raise _refuse(f"the packet's {name} is {value!r}, which stands for several packets: "
                          "submit them one by one (for p in packet)")
    if time_fraction is None:
        stamp = float(packet.time)
        if not math.isfinite(stamp):
            raise _refuse(f"the packet's time stamp is {stamp!r}, not a time")
        time_fraction = int(stamp * 1_000_000) % 1_000_000 * 65536 // 1_000_000
    return Packet(src=(ip.src, transport.sport), dst=(ip.dst, transport.dport),
                  payload=bytes(transport.payload), tcp=isinstance(transport, TCP),
                  time_fraction=time_fraction)
