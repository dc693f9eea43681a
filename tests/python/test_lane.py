"""Whole IP packets through a node's lane (submit_ip, submit_ip_batch): bytes
and scapy packets reach the relay's pipe byte for byte, each with its own
time; what is not a whole IP packet is refused before anything goes in, and
a Producer of the slot area cannot send them."""

import os
import struct
import time
from pathlib import Path
from typing import List, Tuple

import pytest
from scapy.layers.inet import ICMP, IP, TCP, UDP
from scapy.layers.inet6 import ICMPv6EchoRequest, IPv6
from scapy.layers.l2 import ARP, Ether
from scapy.packet import Raw

import brellowin
from conftest import Capture

NODE = int(os.environ["BRELLOWIN_TEST_NODE"])  # its one node (tests/python/CMakeLists.txt)
BASE_NS = 1_700_000_000_123_456_789


def _stamped(packet, seconds: str):
    packet.time = float(seconds)
    return packet


# (case, what is handed over, time_ns argument, the bytes and the time that must arrive)
SYN = IP(src="10.9.0.1", dst="10.9.0.2", id=7, flags="DF") / \
    TCP(sport=40000, dport=443, flags="S", seq=12345,
        options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (1, 0)), ("NOP", None),
                 ("WScale", 7)])
FRAGMENT = IP(src="10.9.0.3", dst="10.9.0.4", id=99, flags="MF", frag=0, proto=17) / \
    Raw(bytes(range(48)))
ECHO6 = IPv6(src="2001:db8::1", dst="2001:db8::2") / ICMPv6EchoRequest(id=5, seq=1, data=b"ping")
CASES: List[Tuple[str, object, object, bytes, int]] = [
    ("TCP handshake with options, as bytes", bytes(SYN), BASE_NS, bytes(SYN), BASE_NS),
    ("an IPv4 fragment, as bytes", bytes(FRAGMENT), BASE_NS + 1_999, bytes(FRAGMENT),
     BASE_NS + 1_999),
    ("IPv6/UDP, scapy, time given",
     IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=5353, dport=53) / Raw(b"q" * 30),
     BASE_NS + 5_000_000_000,
     bytes(IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=5353, dport=53) /
           Raw(b"q" * 30)), BASE_NS + 5_000_000_000),
    ("ICMPv6, scapy, its own time stamp", _stamped(ECHO6.copy(), "1700000100.250001"), None,
     bytes(ECHO6), 1_700_000_100_250_001_000),
    ("ICMP below Ethernet: the Ethernet header left out",
     _stamped(Ether() / IP(src="10.9.0.5", dst="10.9.0.6") / ICMP(id=1, seq=2) / Raw(b"echo"),
              "1700000200.5"), None,
     bytes(IP(src="10.9.0.5", dst="10.9.0.6") / ICMP(id=1, seq=2) / Raw(b"echo")),
     1_700_000_200_500_000_000),
    ("the largest IPv4 packet", bytes(IP(src="10.9.0.7", dst="10.9.0.8", proto=253) /
                                      Raw(b"\xa5" * 65515)), BASE_NS + 7,
     bytes(IP(src="10.9.0.7", dst="10.9.0.8", proto=253) / Raw(b"\xa5" * 65515)), BASE_NS + 7),
]


def _records(capture: Path) -> List[Tuple[int, int, bytes]]:
    """(seconds, microseconds, packet bytes) of each record of a pcap file."""
    data = capture.read_bytes()
    records = []
    at = 24
    while at < len(data):
        seconds, microseconds, included, _ = struct.unpack_from("<IIII", data, at)
        records.append((seconds, microseconds, data[at + 16:at + 16 + included]))
        at += 16 + included
    return records


@pytest.mark.parametrize("batch", [False, True], ids=["one by one", "as one batch"])
def test_whole_packets_reach_the_pipe_byte_for_byte(relays, lane_producer: brellowin.Producer,
                                                    tmp_path: Path, batch: bool) -> None:
    relay = relays(NODE)
    capture = Capture(relay, len(CASES), tmp_path)
    if batch:
        assert lane_producer.submit_ip_batch(
            NODE, [(packet, time_ns) for _, packet, time_ns, _, _ in CASES]) == len(CASES)
    else:
        for _, packet, time_ns, _, _ in CASES:
            lane_producer.submit_ip(NODE, packet, time_ns)
    records = _records(capture.wait())
    assert len(records) == len(CASES)
    for (name, _, _, wanted, time_ns), (seconds, microseconds, got) in zip(CASES, records):
        assert got == wanted, name
        # Microseconds, rounded down.
        assert (seconds, microseconds) == (time_ns // 10**9, time_ns % 10**9 // 1000), name


def test_the_time_of_the_submit_when_none_is_given(relays, lane_producer: brellowin.Producer,
                                                   tmp_path: Path) -> None:
    relay = relays(NODE)
    capture = Capture(relay, 2, tmp_path)
    before = time.time_ns() // 1000
    lane_producer.submit_ip(NODE, bytes(SYN))
    lane_producer.submit_ip(NODE, bytes(SYN), 0)
    after = time.time_ns() // 1000
    for seconds, microseconds, _ in _records(capture.wait()):
        assert before <= seconds * 10**6 + microseconds <= after


NOT_WHOLE = [
    ("empty", b""),
    ("a header length of 4 words", b"\x44" + bytes(SYN)[1:]),
    ("a total length one short", bytes(SYN)[:-1]),
    ("a total length one over", bytes(SYN) + b"\x00"),
    ("IPv6 with a payload length one over", bytes(ECHO6) + b"\x00"),
    ("version 5", b"\x55" + bytes(SYN)[1:]),
    ("ARP", Ether() / ARP()),
    ("an address range", IP(dst="10.9.0.0/30") / ICMP()),
]


@pytest.mark.parametrize("packet", [packet for _, packet in NOT_WHOLE],
                         ids=[name for name, _ in NOT_WHOLE])
def test_what_is_not_a_whole_ip_packet_is_refused(relays, lane_producer: brellowin.Producer,
                                                  tmp_path: Path, packet) -> None:
    relay = relays(NODE)
    capture = Capture(relay, 1, tmp_path)
    with pytest.raises(brellowin.InvalidArgumentError) as refused:
        lane_producer.submit_ip_batch(NODE, [bytes(SYN), packet])
    assert refused.value.accepted == 0
    # Nothing of the batch went in: the next packet is the first record.
    lane_producer.submit_ip(NODE, bytes(ECHO6), BASE_NS)
    assert [got for *_, got in _records(capture.wait())] == [bytes(ECHO6)]


def test_a_producer_of_the_slot_area_cannot_send_whole_packets(relays,
                                                               producer: brellowin.Producer) -> None:
    relays(NODE)
    with pytest.raises(brellowin.NoLaneError) as refused:
        producer.submit_ip(NODE, bytes(SYN), BASE_NS)
    assert "lane" in str(refused.value)
    with pytest.raises(TypeError):
        producer.submit_ip(NODE, "not bytes")
    with pytest.raises(brellowin.InvalidArgumentError):
        producer.submit_ip(NODE, bytes(SYN), -1)
