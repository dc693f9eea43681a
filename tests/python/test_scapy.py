"""scapy packets through submit_packet: what is carried reaches the relay
(a DNS query that tshark decodes as DNS), what can't be is refused, and the
module works where scapy cannot be imported."""

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from scapy.layers.dns import DNS, DNSQR
from scapy.layers.inet import ICMP, IP, TCP, UDP, IPerror, UDPerror
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import ARP, Ether
from scapy.packet import Raw

import brellowin
from brellowin import Packet
from brellowin.__main__ import numbered_payload
from conftest import Capture, check_records, decode

NODE = int(os.environ["BRELLOWIN_TEST_NODE"])  # the first of its two (tests/python/CMakeLists.txt)
NO_SCAPY_NODE = NODE + 1


def _stamped(packet, seconds: float):
    packet.time = seconds
    return packet


DNS_QUERY = DNS(id=0x4B1D, rd=1, qd=DNSQR(qname="relay.example.org", qtype="A"))

# (case, scapy packet, time_fraction argument, the packet that must arrive)
ACCEPTED = [
    ("DNS query", IP(src="10.53.0.1", dst="10.53.0.2") / UDP(sport=33333, dport=53) / DNS_QUERY,
     1, Packet("10.53.0.1:33333", "10.53.0.2:53", bytes(DNS_QUERY), False, 1)),
    ("TCP with flags and options (the relay makes its own header)",
     IP(src="10.6.0.1", dst="10.6.0.2", ttl=3, id=99) /
     TCP(sport=40000, dport=80, flags="PA", seq=1000, options=[("MSS", 1460)]) /
     Raw(b"GET / HTTP/1.1\r\n\r\n"),
     2, Packet("10.6.0.1:40000", "10.6.0.2:80", b"GET / HTTP/1.1\r\n\r\n", True, 2)),
    ("below an Ethernet header", Ether() / IP(src="10.6.0.3", dst="10.6.0.4") /
     UDP(sport=1, dport=2) / Raw(bytes(range(256))),
     3, Packet("10.6.0.3:1", "10.6.0.4:2", bytes(range(256)), False, 3)),
    ("no payload", IP(src="10.6.0.5", dst="10.6.0.6") / UDP(sport=7, dport=9),
     4, Packet("10.6.0.5:7", "10.6.0.6:9", b"", False, 4)),
    ("the packet's own time stamp: half a second",
     _stamped(IP(src="10.6.0.7", dst="10.6.0.8") / TCP(sport=5, dport=6) / Raw(b"t"), 1700000000.5),
     None, Packet("10.6.0.7:5", "10.6.0.8:6", b"t", True, 32768)),
    ("its own time stamp: three quarters, with DNS",
     _stamped(IP(src="10.6.0.9", dst="10.6.0.10") / UDP(sport=5353, dport=53) / DNS_QUERY,
              1700000000.75),
     None, Packet("10.6.0.9:5353", "10.6.0.10:53", bytes(DNS_QUERY), False, 49152)),
]


# In a batch, the packets without a time_fraction argument go in as they are.
@pytest.mark.parametrize("batch", [False, True], ids=["one by one", "as one batch"])
def test_scapy_packets_reach_the_capture(relays, producer: brellowin.Producer,
                                          tmp_path: Path, batch: bool) -> None:
    if batch and not producer.batch_available:
        pytest.skip("the library has no batch submission")
    relay = relays(NODE)
    capture = Capture(relay, len(ACCEPTED), tmp_path)
    if batch:
        producer.submit_batch(NODE, [packet if time_fraction is None
                                     else brellowin.packet_from_scapy(packet, time_fraction)
                                     for _, packet, time_fraction, _ in ACCEPTED])
    else:
        for _, packet, time_fraction, _ in ACCEPTED:
            producer.submit_packet(NODE, packet, time_fraction=time_fraction)
    rows = decode(capture.wait(), ["dns.id", "dns.flags.response", "dns.qry.name",
                                   "dns.qry.type"])
    check_records(rows, [expected for *_, expected in ACCEPTED], [name for name, *_ in ACCEPTED])
    dns = rows[0]
    assert (dns["dns.id"], dns["dns.flags.response"], dns["dns.qry.name"], dns["dns.qry.type"]) \
        == ("0x4b1d", "0", "relay.example.org", "1")
    assert [row["dns.qry.name"] for row in rows] == \
        ["relay.example.org", "", "", "", "", "relay.example.org"]


@pytest.mark.parametrize("packet,error,message", [
    (IPv6() / UDP(), brellowin.InvalidArgumentError, "not IPv6 / UDP"),
    (IP() / ICMP(), brellowin.InvalidArgumentError, "not IP / ICMP"),
    (IP() / ICMP() / IPerror() / UDPerror(), brellowin.InvalidArgumentError, "not IP / ICMP"),
    (Ether() / ARP(), brellowin.InvalidArgumentError, "not Ether / ARP"),
    (UDP(dport=53) / Raw(b"x"), brellowin.InvalidArgumentError, "not UDP / Raw"),
    (Raw(b"\x45\x00"), brellowin.InvalidArgumentError, "not Raw"),
    (IP(flags="MF") / UDP(), brellowin.InvalidArgumentError, "not IPv4 fragments"),
    (IP(frag=10) / UDP(), brellowin.InvalidArgumentError, "not IPv4 fragments (offset 10"),
    (IP(dst="10.0.0.0/30") / UDP(), brellowin.InvalidArgumentError, "stands for several packets"),
    (IP() / TCP(dport=(1, 3)), brellowin.InvalidArgumentError, "stands for several packets"),
    (IP() / UDP() / Raw(b"x" * 65508), brellowin.PayloadTooLargeError, "at most 65507 bytes for UDP"),
        (IP() / TCP() / Raw(b"x" * 65496), brellowin.PayloadTooLargeError, "65495 for TCP"),
        (_stamped(IP() / UDP(), float("nan")), brellowin.InvalidArgumentError, "time stamp is nan"),
    (bytes(IP() / UDP()), TypeError, "takes a scapy packet, not bytes"),
    (None, TypeError, "takes a scapy packet, not NoneType"),
], ids=lambda value: value if isinstance(value, str) else None)
def test_what_cannot_be_carried_is_refused(producer: brellowin.Producer, packet, error,
                                           message) -> None:
    with pytest.raises(error) as raised:
        producer.submit_packet(NODE, packet, timeout=0)
    assert message in str(raised.value)


# Run in a fresh interpreter where `import scapy` fails: the module imports,
# submits, runs its command, and refuses scapy packets with a clear message.
WITHOUT_SCAPY = textwrap.dedent("""
    import runpy, sys
    sys.modules["scapy"] = None
    import brellowin
    with brellowin.Producer() as producer:
        producer.submit(NODE, "10.86.0.1:1", "10.86.0.2:2", b"no scapy here", time_fraction=11)
        try:
            producer.submit_packet(NODE, object())
        except TypeError as error:
            print("refused:", error)
    sys.argv = ["brellowin", "--node", str(NODE), "--count", "3", "--src", "10.86.0.1:3",
                "--dst", "10.86.0.2:4"]
    runpy.run_module("brellowin", run_name="__main__")
""")


def test_works_without_scapy(relays, tmp_path: Path) -> None:
    relay = relays(NO_SCAPY_NODE)
    capture = Capture(relay, 4, tmp_path)
    since = time.time()
    run = subprocess.run([sys.executable, "-c", WITHOUT_SCAPY.replace("NODE", str(NO_SCAPY_NODE))],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert "refused: submit_packet takes scapy packets, and scapy cannot be imported" in run.stdout
    assert "python3-scapy" in run.stdout
    assert f"Sent 3 packets to node {NO_SCAPY_NODE}" in run.stdout
    check_records(decode(capture.wait()),
                  [Packet("10.86.0.1:1", "10.86.0.2:2", b"no scapy here", False, 11)] +
                  [Packet("10.86.0.1:3", "10.86.0.2:4", numbered_payload(i, 64)) for i in range(3)],
                  lane_since=since)


def test_importing_the_module_leaves_scapy_alone() -> None:
    run = subprocess.run([sys.executable, "-c",
                          "import sys, brellowin; print('scapy' in sys.modules)"],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert (run.returncode, run.stdout) == (0, "False\n"), run.stderr
