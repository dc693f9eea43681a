"""Packets submitted from Python reach a real relay and its capture client
whole and in order, as tshark reads them."""

import ipaddress
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List

import pytest

import brellowin
from brellowin import Packet
from brellowin.__main__ import numbered_payload
from conftest import Capture, check_records, decode, sequence_payload

NODE = int(os.environ["BRELLOWIN_TEST_NODE"])  # the first of its four (tests/python/CMakeLists.txt)
ORDER_NODES = (NODE + 1, NODE + 2)
CLI_NODE = NODE + 3

# (case, packet): every form of address and payload submit takes, and the
# edges of ports, time fractions and sizes (the largest payloads whose
# packets still fit IPv4's length field, so tshark decodes them).
DELIVERY_CASES = [
    ("UDP, text addresses", Packet("10.0.0.1:5000", "10.0.0.2:6000", b"hello", False, 0)),
    ("TCP, tuple addresses",
     Packet(("192.168.1.10", 40000), ("192.168.1.20", 80), b"GET / HTTP/1.0\r\n\r\n", True, 12345)),
    ("IPv4Address and 32-bit hosts, list address",
     Packet((ipaddress.IPv4Address("172.16.0.1"), 1), [0x0A0B0C0D, 2], b"x" * 100, True, 7)),
    ("ports 0 and 65535, highest fraction",
     Packet("1.2.3.4:0", "255.255.255.255:65535", b"\x00\xff" * 10, False, 65535)),
    ("port given as text in a tuple", Packet(("10.9.9.9", "53"), "10.9.9.10:1053", b"q", False, 1)),
    ("empty UDP payload", Packet("10.0.0.1:1", "10.0.0.2:2", b"", False, 2)),
    ("empty TCP payload", Packet("10.0.0.1:1", "10.0.0.2:2", b"", True, 3)),
    ("every byte value, bytearray", Packet("10.0.0.3:3", "10.0.0.4:4",
                                           bytearray(range(256)) * 4, False, 4)),
    ("memoryview", Packet("10.0.0.3:3", "10.0.0.4:4", memoryview(bytes(range(255, -1, -1))), True, 5)),
    ("time fraction of now", Packet("10.0.0.5:5", "10.0.0.6:6", b"now", False, None)),
    ("largest UDP payload", Packet("10.1.0.1:7", "10.1.0.2:8", sequence_payload(1, 65507), False, 8)),
    ("largest TCP payload", Packet("10.1.0.1:7", "10.1.0.2:8", sequence_payload(2, 65495), True, 9)),
]


@pytest.mark.parametrize("batch", [False, True], ids=["one by one", "as one batch"])
def test_submitted_packets_reach_the_capture_whole(relays, producer: brellowin.Producer,
                                                   tmp_path: Path, batch: bool) -> None:
    if batch and not producer.batch_available:
        pytest.skip("the library has no batch submission")
    relay = relays(NODE)
    capture = Capture(relay, len(DELIVERY_CASES), tmp_path)
    if batch:
        assert producer.submit_batch(NODE, [packet for _, packet in DELIVERY_CASES]) == \
            len(DELIVERY_CASES)
    else:
        for _, packet in DELIVERY_CASES:
            producer.submit(NODE, *packet)
    check_records(decode(capture.wait()), [packet for _, packet in DELIVERY_CASES],
                  [name for name, _ in DELIVERY_CASES])


def _order_packets(node: int, count: int) -> List[Packet]:
    """Numbered packets of varying size and protocol for one node."""
    return [Packet(f"10.{node % 256}.0.1:{1000 + i % 7}", f"10.{node % 256}.0.2:2000",
                   sequence_payload(i, 8 + (i * 37) % 300), tcp=i % 3 == 0, time_fraction=i % 65536)
            for i in range(count)]


def _interleaved(producer: brellowin.Producer, plan: Dict[int, List[Packet]]) -> None:
    """One handle, both nodes in turn, single packets and batches of up to
    seven mixed (batches only where the library has them)."""
    position = {node: 0 for node in plan}
    step = 0
    while any(position[node] < len(plan[node]) for node in plan):
        for node, packets in plan.items():
            at = position[node]
            if at >= len(packets):
                continue
            size = 1 + step % 7 if producer.batch_available and step % 3 else 1
            chunk = packets[at:at + size]
            if len(chunk) == 1 and step % 2:
                producer.submit(node, *chunk[0])
            elif producer.batch_available:
                assert producer.submit_batch(node, chunk) == len(chunk)
            else:
                for packet in chunk:
                    producer.submit(node, *packet)
            position[node] = at + len(chunk)
            step += 1


def _thread_per_node(plan: Dict[int, List[Packet]], send: Callable[[int], None]) -> None:
    """Runs send(node) in a thread per node; fails with what a thread raised."""
    failures: List[BaseException] = []

    def run(node: int) -> None:
        try:
            send(node)
        except BaseException as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(node,)) for node in plan]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures


def _threads_sharing_a_handle(producer: brellowin.Producer, plan: Dict[int, List[Packet]]) -> None:
    """A thread per node, all on the one handle."""
    def send(node: int) -> None:
        for packet in plan[node]:
            producer.submit(node, *packet)

    _thread_per_node(plan, send)


def _handle_per_thread(_: brellowin.Producer, plan: Dict[int, List[Packet]]) -> None:
    """A thread per node, each with a handle of its own (of the slot area)."""
    def send(node: int) -> None:
        with brellowin.Producer(slot_area=True) as own:
            for packet in plan[node]:
                own.submit(node, *packet)

    _thread_per_node(plan, send)


# More packets per node than the area has slots: producers wait for the
# relays to free slots while the order must hold.
@pytest.mark.parametrize("submit", [_interleaved, _threads_sharing_a_handle, _handle_per_thread],
                         ids=["submit and batches interleaved", "threads sharing a handle",
                              "a handle per thread"])
def test_each_node_keeps_its_order(relays, producer: brellowin.Producer, tmp_path: Path,
                                   submit) -> None:
    plan = {node: _order_packets(node, 1500) for node in ORDER_NODES}
    started = [relays(node) for node in ORDER_NODES]
    captures = {relay.node: Capture(relay, len(plan[relay.node]), tmp_path) for relay in started}
    submit(producer, plan)
    for node, capture in captures.items():
        check_records(decode(capture.wait()), plan[node])


def _cli(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "brellowin", *arguments], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ))


@pytest.mark.parametrize("options,batch", [([], False), (["--tcp", "--size", "1000", "--batch"], True)],
                         ids=["defaults", "tcp, size, batch"])
def test_command_sends_test_packets(relays, tmp_path: Path, options, batch) -> None:
    with brellowin.Producer() as probe:
        if batch and not probe.batch_available:
            pytest.skip("the library has no batch submission")
    relay = relays(CLI_NODE)
    capture = Capture(relay, 10, tmp_path)
    since = time.time()
    run = _cli("--node", str(CLI_NODE), "--count", "10", "--src", "10.7.0.1:7000",
               "--dst", "10.7.0.2:8000", *options)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"Sent 10 packets to node {CLI_NODE} (library ")
    tcp = "--tcp" in options
    size = 1000 if "--size" in options else 64
    # Through the lane: the relay offers one.
    check_records(decode(capture.wait()),
                  [Packet("10.7.0.1:7000", "10.7.0.2:8000", numbered_payload(i, size), tcp)
                   for i in range(10)], lane_since=since)


@pytest.mark.parametrize("options,message", [
    (["--src", "10.0.0.1"], "--src: '10.0.0.1' is not of the form a.b.c.d:port"),
    (["--dst", "10.0.0.300:1"], "--dst: '10.0.0.300' is not an IPv4 address"),
    (["--size", "65508"], "--size takes 0..65507 for UDP, 0..65495 for TCP"),
    (["--size", "65496", "--tcp"], "--size takes 0..65507 for UDP, 0..65495 for TCP"),
    (["--count", "-1"], "--count takes a number >= 0"),
])
def test_command_refuses_bad_options(options, message) -> None:
    run = _cli(*options)
    assert run.returncode == 2
    assert message in run.stderr
