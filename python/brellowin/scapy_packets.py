"""scapy packets as producer packets. scapy is imported only here, and only
when a scapy packet is handed over: the rest of the module works without it.
"""

import math
from typing import Any, List, Optional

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
