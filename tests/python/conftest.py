"""Shared by the Python module's tests: real relays, a capture client that
keeps what it reads from the relay's pipe, and tshark's decoding of it,
checked against the packets that were submitted.

Run by CTest through run_pytest.sh, which sets BRELLOWIN_RELAY (the relay
program), BRELLOWIN_PRODUCER_LIBRARY (the library under test) and
BRELLOWIN_ISOLATED=1 when /dev/shm is the run's own."""

import ipaddress
import os
import select
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional, Sequence

import pytest

import brellowin
from brellowin.producer import parse_address

RELAY = os.environ.get("BRELLOWIN_RELAY", "")
ISOLATED = os.environ.get("BRELLOWIN_ISOLATED") == "1"
# Generous: the machine may be busy with builds.
START_SECONDS = 60
CAPTURE_SECONDS = 120

needs_isolation = pytest.mark.skipif(
    not ISOLATED, reason="changes /dev/shm: runs only where /dev/shm is the test's own "
                         "(as root, through run_pytest.sh)")


def wait_for(condition, seconds: float, what: str) -> None:
    """Polls `condition` until it holds; fails naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not after {seconds} s")
        time.sleep(0.02)


def waiting_line(pipe: str) -> bytes:
    """The console line of a relay that waits for its client on `pipe`."""
    return f"Waiting for Wireshark to connect on the pipe: {pipe} ...\n\r".encode()


class Relay:
    """brellowin-relay for one node, as a process of its own session."""

    def __init__(self, node: int, work: Path) -> None:
        if not RELAY:
            pytest.fail("BRELLOWIN_RELAY is not set: run these tests through CTest")
        self.node = node
        self.console = work / f"relay{node}.out"
        with open(self.console, "wb") as out, open(work / f"relay{node}.err", "wb") as err:
            self.process = subprocess.Popen([RELAY, str(node)], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, start_new_session=True)
        waiting = waiting_line(self.pipe)

        def up() -> bool:
            if self.process.poll() is not None:
                pytest.fail(f"relay {node} exited {self.process.returncode}: "
                            f"{self.console.read_bytes()!r}")
            return waiting in self.console.read_bytes()

        wait_for(up, START_SECONDS, f"relay {node} waiting for its client")

    @property
    def pipe(self) -> str:
        return f"/tmp/Brellowin{self.node}"

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()


class Capture(threading.Thread):
    """A capture client: reads the relay's pipe into a file until it holds
    the global header and `records` records."""

    def __init__(self, relay: Relay, records: int, work: Path) -> None:
        super().__init__(daemon=True)
        self.pipe = relay.pipe
        self.records = records
        self.path = work / f"capture{relay.node}.pcap"
        self.got = 0
        self.error: Optional[str] = None
        self.stopping = threading.Event()
        self.start()

    def run(self) -> None:
        try:
            self._copy()
        except Exception as error:  # reported by wait()
            self.error = repr(error)

    def _copy(self) -> None:
        data = bytearray()
        fd = os.open(self.pipe, os.O_RDONLY)
        try:
            at = 24  # past the global header: the next record header
            while not self.stopping.is_set():
                while len(data) >= at + 16:
                    length = int.from_bytes(data[at + 8:at + 12], "little")
                    if len(data) < at + 16 + length:
                        break
                    at += 16 + length
                    self.got += 1
                if self.got >= self.records:
                    break
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    chunk = os.read(fd, 1 << 20)
                    if not chunk:
                        self.error = "the relay closed the pipe"
                        break
                    data += chunk
            self.path.write_bytes(bytes(data[:at]))
        finally:
            os.close(fd)

    def wait(self) -> Path:
        """The capture file, once it holds every record; fails otherwise."""
        self.join(CAPTURE_SECONDS)
        if self.is_alive():
            self.stopping.set()
            self.join(10)
            pytest.fail(f"{self.pipe}: {self.got} of {self.records} records "
                        f"after {CAPTURE_SECONDS} s")
        if self.error:
            pytest.fail(f"{self.pipe}: {self.error} after {self.got} records")
        return self.path


@pytest.fixture
def relays(tmp_path: Path) -> Iterator[Callable[[int], Relay]]:
    """Starts relays (relays(node)); all are killed at the end."""
    started: List[Relay] = []

    def start(node: int) -> Relay:
        relay = Relay(node, tmp_path)
        started.append(relay)
        return relay

    yield start
    for relay in started:
        relay.stop()


@pytest.fixture
def producer() -> Iterator[brellowin.Producer]:
    """A Producer of the slot area, whose records carry the time fraction."""
    with brellowin.Producer(slot_area=True) as handle:
        yield handle


@pytest.fixture
def lane_producer() -> Iterator[brellowin.Producer]:
    """A Producer as the library makes it: the lane where the relay offers one."""
    with brellowin.Producer() as handle:
        yield handle


# --- tshark -----------------------------------------------------------------

FIELDS = ("frame.len", "frame.time_epoch", "ip.src", "ip.dst", "ip.proto", "ip.checksum.status",
          "tcp.srcport", "tcp.dstport", "tcp.checksum.status", "tcp.payload",
          "udp.srcport", "udp.dstport", "udp.checksum.status", "udp.payload")


def decode(capture: Path, extra_fields: Sequence[str] = ()) -> List[Dict[str, str]]:
    """tshark's reading of a capture, one dict of fields per record, with
    every checksum checked."""
    fields = list(FIELDS) + list(extra_fields)
    command = ["tshark", "-n", "-r", str(capture), "-o", "ip.check_checksum:TRUE",
               "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
               "-o", "tcp.desegment_tcp_streams:FALSE", "-T", "fields", "-E", "separator=/t",
               "-E", "occurrence=f"]
    for field in fields:
        command += ["-e", field]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    problems = [line for line in run.stderr.splitlines() if "Running as user" not in line]
    assert run.returncode == 0 and not problems, f"tshark: {run.returncode} {problems}"
    return [dict(zip(fields, line.split("\t"))) for line in run.stdout.splitlines()]


def check_records(rows: List[Dict[str, str]], expected: Sequence[brellowin.Packet],
                  names: Optional[Sequence[str]] = None, lane_since: Optional[float] = None) -> None:
    """Each decoded record against the packet submitted for it, in order:
    addresses, ports, protocol, checksums good, payload byte for byte, and
    the time fraction (the packet's, or now's scaled to 0..65535). With
    lane_since (a time.time() before the packets were submitted) they went
    through the lane: each record's time is its submit's, from lane_since
    to now, and the time fraction is not carried."""
    assert len(rows) == len(expected), f"{len(rows)} records, expected {len(expected)}"
    for index, (row, packet) in enumerate(zip(rows, expected)):
        case = f"record {index}" + (f" ({names[index]})" if names else "")
        src, src_port = parse_address(packet.src)
        dst, dst_port = parse_address(packet.dst)
        payload = bytes(packet.payload)
        proto = "tcp" if packet.tcp else "udp"
        want = {
            "frame.len": str(len(payload) + (40 if packet.tcp else 28)),
            "ip.src": str(ipaddress.IPv4Address(src)),
            "ip.dst": str(ipaddress.IPv4Address(dst)),
            "ip.proto": "6" if packet.tcp else "17",
            "ip.checksum.status": "1",
            f"{proto}.srcport": str(src_port),
            f"{proto}.dstport": str(dst_port),
            f"{proto}.checksum.status": "1",
        }
        got = {key: row[key] for key in want}
        assert got == want, case
        assert row[f"{proto}.payload"] == payload.hex(), \
            f"{case}: payload {row[f'{proto}.payload'][:40]}... is not {payload[:20]!r}..."
        fraction = row["frame.time_epoch"].split(".")[1]
        if lane_since is not None:
            stamp = float(row["frame.time_epoch"])
            assert lane_since - 0.001 <= stamp <= time.time(), f"{case}: time {stamp}"
        elif packet.time_fraction is not None:
            assert fraction == f"{packet.time_fraction:06d}000", f"{case}: time"
        else:
            assert int(fraction) <= 65535000, f"{case}: time fraction {fraction} not scaled"


def sequence_payload(sequence: int, size: int) -> bytes:
    """Bytes 0..7: the big-endian sequence number; then bytes of its own."""
    head = sequence.to_bytes(8, "big")
    return (head + bytes((sequence + i) % 251 for i in range(max(0, size - 8))))[:size]
