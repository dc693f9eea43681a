"""python3 -m brellowin: sends a few test packets to a node's relay.

Each payload starts with the packet's sequence number (big-endian, 64 bits,
from 0), followed by the text "brellowin " over and over, as the injector
sends them."""

import argparse
import sys
from typing import List, Optional

from . import (MAX_TCP_PAYLOAD, MAX_UDP_PAYLOAD, BrellowinError, Packet, Producer, library_path,
               parse_address)

_FILLER = b"brellowin "


def numbered_payload(sequence: int, size: int) -> bytes:
    """The payload of test packet `sequence`, `size` bytes long."""
    head = sequence.to_bytes(8, "big")
    if size <= 8:
        return head[:size]
    rest = size - 8
    return head + (_FILLER * (rest // len(_FILLER) + 1))[:rest]


def _arguments(argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python3 -m brellowin",
        description="Sends test packets to a node's relay through the producer library. "
                    "Start the relay first: a node that no relay serves takes no packets.")
    parser.add_argument("--node", type=int, default=1, help="node number, 0..255 (default 1)")
    parser.add_argument("--count", type=int, default=10, help="packets to send (default 10)")
    parser.add_argument("--size", type=int, default=64,
                        help="payload bytes, 0..65507 for UDP, 0..65495 for TCP (default 64)")
    parser.add_argument("--tcp", action="store_true", help="TCP instead of UDP")
    parser.add_argument("--src", default="10.0.0.1:50000", help="source (default 10.0.0.1:50000)")
    parser.add_argument("--dst", default="10.0.0.2:50001",
                        help="destination (default 10.0.0.2:50001)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds to wait for a free slot (default 10)")
    parser.add_argument("--batch", action="store_true",
                        help="hand all packets over in one batch")
    arguments = parser.parse_args(argv)
    if arguments.count < 0:
        parser.error("--count takes a number >= 0")
    largest = MAX_TCP_PAYLOAD if arguments.tcp else MAX_UDP_PAYLOAD
    if not 0 <= arguments.size <= largest:
        parser.error(f"--size takes 0..{MAX_UDP_PAYLOAD} for UDP, 0..{MAX_TCP_PAYLOAD} for TCP")
    for option in ("src", "dst"):
        try:
            parse_address(getattr(arguments, option), "--" + option)
        except (ValueError, TypeError) as error:
            parser.error(str(error))
    return arguments


def main(argv: Optional[List[str]] = None) -> int:
    """The command; returns the exit status."""
    arguments = _arguments(argv)
    try:
        with Producer() as producer:
            packets = [Packet(arguments.src, arguments.dst,
                              numbered_payload(sequence, arguments.size), arguments.tcp)
                       for sequence in range(arguments.count)]
            if arguments.batch:
                producer.submit_batch(arguments.node, packets, timeout=arguments.timeout)
            else:
                for packet in packets:
                    producer.submit(arguments.node, *packet, timeout=arguments.timeout)
    except (BrellowinError, NotImplementedError) as error:
        print(f"brellowin: {error}", file=sys.stderr)
        return 1
    print(f"Sent {arguments.count} packets to node {arguments.node} "
          f"(library {library_path()})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
