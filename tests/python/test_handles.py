"""Producers as Python code uses them: one per `with` block many times over,
one module-level Producer shared by a multiprocessing pool (fork), and
Ctrl-C during a wait that has no time-out."""

import fcntl
import multiprocessing
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import List, Tuple

import pytest

import brellowin
from conftest import Capture, wait_for

WITH_NODE = int(os.environ["BRELLOWIN_TEST_NODE"])  # the first of its three (tests/python/CMakeLists.txt)
POOL_NODE = WITH_NODE + 1
INTERRUPT_NODE = WITH_NODE + 2


def open_descriptors() -> int:
    """Descriptors of shared objects (the library's kind)."""
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}").startswith("/dev/shm/")
        except OSError:
            pass  # the listing's own, closed by now
    return count


def shared_mappings() -> int:
    with open("/proc/self/maps") as maps:
        return sum(" /dev/shm/" in line for line in maps)


def records(path: Path) -> List[bytes]:
    """The UDP payloads of a capture's records."""
    data = path.read_bytes()
    at, payloads = 24, []
    while at + 16 <= len(data):
        length = int.from_bytes(data[at + 8:at + 12], "little")
        payloads.append(data[at + 16 + 28:at + 16 + length])
        at += 16 + length
    return payloads


def test_a_with_block_per_packet_two_thousand_times(relays, tmp_path: Path) -> None:
    relay = relays(WITH_NODE)
    passes = 2000
    capture = Capture(relay, passes, tmp_path)
    descriptors, mappings = open_descriptors(), shared_mappings()
    for sequence in range(passes):
        with brellowin.Producer() as producer:
            producer.submit(WITH_NODE, "10.0.0.1:1", "10.0.0.2:2", struct.pack(">I", sequence),
                            timeout=60)
    # The last close closed what the producers had open; a helper thread
    # still queued for the mutex then (a wait given up) closes its own as
    # soon as its queued wait returns.
    wait_for(lambda: (open_descriptors(), shared_mappings()) == (descriptors, mappings), 30,
             "the descriptors and mappings of the closed producers released")
    got = [struct.unpack(">I", payload)[0] for payload in records(capture.wait())]
    assert got == list(range(passes))


# The pool's workers inherit it from the parent through fork.
_shared_producer = None
_PER_WORKER = 500


def _submit_from_worker(worker: int) -> int:
    assert _shared_producer is not None
    for sequence in range(_PER_WORKER):
        _shared_producer.submit(POOL_NODE, "10.0.0.1:1", "10.0.0.2:2",
                                struct.pack(">II", worker, sequence) + bytes(sequence % 200),
                                timeout=60)
    return worker


def test_a_fork_pool_shares_one_producer(relays, tmp_path: Path) -> None:
    global _shared_producer
    workers = 4
    relay = relays(POOL_NODE)
    capture = Capture(relay, workers * _PER_WORKER + 1, tmp_path)
    _shared_producer = brellowin.Producer()
    try:
        # Used in the parent first, so that its state is there to inherit.
        _shared_producer.submit(POOL_NODE, "10.0.0.1:1", "10.0.0.2:2",
                                struct.pack(">II", workers, 0), timeout=60)
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            assert sorted(pool.map(_submit_from_worker, range(workers))) == list(range(workers))
    finally:
        _shared_producer.close()
        _shared_producer = None
    seen: List[Tuple[int, int]] = []
    for payload in records(capture.wait()):
        worker, sequence = struct.unpack(">II", payload[:8])
        assert payload[8:] == bytes(sequence % 200) or worker == workers, "torn payload"
        seen.append((worker, sequence))
    assert len(seen) == len(set(seen)), "a packet arrived twice"
    expected = {(w, s) for w in range(workers) for s in range(_PER_WORKER)} | {(workers, 0)}
    assert set(seen) == expected, f"{len(expected - set(seen))} packets lost"
    for worker in range(workers):
        mine = [s for w, s in seen if w == worker]
        assert mine == sorted(mine), f"worker {worker}'s packets out of order"


_WAIT_FOR_EVER = textwrap.dedent("""
    import sys
    import brellowin
    node = int(sys.argv[1])
    with brellowin.Producer() as producer:
        filled = 0
        try:
            while True:
                producer.submit(node, "10.0.0.1:1", "10.0.0.2:2", b"x", timeout=0)
                filled += 1
        except brellowin.AreaFullError:
            pass
        print("full", filled, flush=True)
        try:
            producer.submit(node, "10.0.0.1:1", "10.0.0.2:2", b"y")
            print("submitted")
        except KeyboardInterrupt:
            # Nothing went in: the area is as full as before.
            try:
                producer.submit(node, "10.0.0.1:1", "10.0.0.2:2", b"z", timeout=0)
                print("a slot was free")
            except brellowin.AreaFullError:
                print("interrupted")
""")


def test_ctrl_c_ends_a_wait_without_time_out(relays, tmp_path: Path) -> None:
    # A relay that has come and gone leaves an empty area that nobody drains;
    # its lock, held here, keeps the node looking served.
    relays(INTERRUPT_NODE).stop()
    lock = open(f"/tmp/Brellowin{INTERRUPT_NODE}.lock", "wb")
    fcntl.flock(lock, fcntl.LOCK_EX)
    script = tmp_path / "wait_for_ever.py"
    script.write_text(_WAIT_FOR_EVER)
    output = tmp_path / "wait_for_ever.out"
    with open(output, "wb") as out:
        child = subprocess.Popen([sys.executable, str(script), str(INTERRUPT_NODE)], stdout=out,
                                 stderr=subprocess.STDOUT, env=dict(os.environ))
    try:
        wait_for(lambda: b"full" in output.read_bytes() or child.poll() is not None, 120,
                 "the area filled")
        assert child.poll() is None, output.read_bytes()
        time.sleep(0.3)  # into the wait; an earlier Ctrl-C would be caught the same way
        child.send_signal(signal.SIGINT)
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        lock.close()
    said = output.read_bytes().decode()
    assert child.returncode == 0, said
    assert said.splitlines()[-1] == "interrupted", said
    # Empty the area again for the tests that follow.
    relays(INTERRUPT_NODE).stop()
