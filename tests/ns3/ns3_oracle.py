#!/usr/bin/env python3
"""Checks the relays' capture of an ns-3 run against ns-3's own pcap files.

  ns3_oracle.py --pcap-prefix PREFIX --capture ALL.pcapng --offset N [--keep-empty]
                [--received]

PREFIX-NODE-DEVICE.pcap are the files of ns-3's EnablePcapAll: every frame
each device sent or received (CSMA devices also the frames of others on the
link). One transmission shows up in the file of every device on its link;
the sender's device records it when the transmission starts, every other
device only once it has arrived, so the earliest record is the sender's.
What each node sent is then set against the capture of relay node
NODE + N (brellowin-all, interface brellowinNODE): the same UDP and TCP
packets, with the same addresses, ports and payloads, in the same order in
each flow. TCP segments without payload count only with --keep-empty.

With --received a node's capture also holds what it received: on a
point-to-point link the other end receives a transmission, on a CSMA link
the node whose device sent with the frame's destination address. When a
node received a packet and when it sent one can't be told apart from the
files (a device records a packet when it leaves its queue, IPv4 hands it
over before), so then each flow is checked as a set, not in order."""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys

FIELDS = ["frame.time_epoch", "ip.src", "ip.dst", "ip.id", "ip.ttl", "ip.proto", "ip.checksum",
          "ip.flags.mf", "ip.frag_offset", "udp.srcport", "udp.dstport", "udp.payload",
          "tcp.srcport", "tcp.dstport", "tcp.seq_raw", "tcp.ack_raw", "tcp.flags", "tcp.len",
          "tcp.payload", "frame.interface_name", "eth.src", "eth.dst"]
# What tells one transmission from another: the fields of the IPv4 packet
# (identification, TTL and checksum change at every hop) and its transport.
KEY = FIELDS[1:FIELDS.index("frame.interface_name")]
TSHARK = ["tshark", "-n", "-o", "tcp.desegment_tcp_streams:FALSE", "-o", "ip.defragment:FALSE",
          "-T", "fields", "-E", "separator=/t", "-E", "occurrence=f"]
for name in FIELDS:
    TSHARK += ["-e", name]


def read(path):
    result = subprocess.run(TSHARK + ["-r", path], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"FAIL: tshark could not read {path}: {result.stderr.strip()[:300]}")
    rows = []
    for line in result.stdout.splitlines():
        row = dict(zip(FIELDS, line.split("\t")))
        if row.get("ip.proto") in ("6", "17"):
            rows.append(row)
    return rows


def packet(row):
    """What the relay shows of a packet: protocol, addresses, ports, payload."""
    if row["ip.proto"] == "17":
        return ("udp", row["ip.src"], row["udp.srcport"], row["ip.dst"], row["udp.dstport"],
                row["udp.payload"])
    return ("tcp", row["ip.src"], row["tcp.srcport"], row["ip.dst"], row["tcp.dstport"],
            row["tcp.payload"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pcap-prefix", required=True)
    parser.add_argument("--capture", required=True)
    parser.add_argument("--offset", type=int, required=True)
    parser.add_argument("--keep-empty", action="store_true")
    parser.add_argument("--received", action="store_true")
    args = parser.parse_args()

    # Every record of every device file, grouped by the transmission it is
    # part of: the same IPv4 packet (identification, TTL and checksum change
    # at every hop) and transport header.
    transmissions = collections.defaultdict(list)
    files = glob.glob(glob.escape(args.pcap_prefix) + "-*-*.pcap")
    if not files:
        sys.exit(f"FAIL: no ns-3 pcap files {args.pcap_prefix}-*-*.pcap")
    for path in files:
        match = re.search(r"-(\d+)-(\d+)\.pcap$", path)
        node = int(match.group(1))
        for row in read(path):
            if row["ip.flags.mf"] not in ("", "0", "False") or row["ip.frag_offset"] not in ("", "0"):
                continue
            key = tuple(row[f] for f in KEY)
            transmissions[key].append((float(row["frame.time_epoch"]), node, row))
    sent = collections.defaultdict(list)  # node -> [(time, packet)]
    device_of = {}  # a CSMA device's address -> its node
    received = []  # (records, sender)
    for key, records in transmissions.items():
        records.sort(key=lambda r: r[0])
        if len(records) > 1 and records[0][0] == records[1][0] and records[0][1] != records[1][1]:
            sys.exit(f"FAIL: nodes {records[0][1]} and {records[1][1]} record one packet at the same "
                     f"time; its sender is unknown: {key}")
        sender = records[0][1]
        row = records[0][2]
        if row["eth.src"]:
            device_of[row["eth.src"]] = sender
        if row["ip.proto"] == "6" and row["tcp.len"] in ("", "0") and not args.keep_empty:
            continue
        # A packet ns-3 sent more than once unchanged would show its
        # sender's record again later; each sender record is counted.
        for time, node, row in records:
            if node == sender:
                sent[node].append((time, packet(row)))
        received.append((records, sender))
    if args.received:
        for records, sender in received:
            row = records[0][2]
            if row["eth.dst"]:
                if row["eth.dst"] == "ff:ff:ff:ff:ff:ff":
                    receivers = {node for _, node, _ in records} - {sender}
                else:
                    receivers = {device_of[row["eth.dst"]]} if row["eth.dst"] in device_of else set()
            else:
                receivers = {node for _, node, _ in records} - {sender}
            for time, node, r in records:
                if node in receivers:
                    sent[node].append((time, packet(r)))
                    receivers.discard(node)

    captured = collections.defaultdict(list)
    for row in read(args.capture):
        match = re.fullmatch(r"brellowin(\d+)", row["frame.interface_name"])
        if not match:
            sys.exit(f"FAIL: a packet under interface {row['frame.interface_name']!r}")
        captured[int(match.group(1)) - args.offset].append(packet(row))

    errors = 0
    for node in sorted(set(sent) | set(captured)):
        want = [p for _, p in sorted(sent[node], key=lambda e: e[0])]
        got = captured[node]
        flows_want = collections.defaultdict(list)
        flows_got = collections.defaultdict(list)
        for p in want:
            flows_want[p[:5]].append(p[5])
        for p in got:
            flows_got[p[:5]].append(p[5])
        print(f"-- node {node}: ns-3 {'sent and received' if args.received else 'sent'} {len(want)} UDP/TCP packets, relay node "
              f"{node + args.offset} captured {len(got)}, {len(flows_want)} flows")
        for flow in sorted(set(flows_want) | set(flows_got)):
            a, b = flows_want[flow], flows_got[flow]
            if args.received:
                a, b = sorted(a), sorted(b)
            if a == b:
                continue
            errors += 1
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            print(f"node {node}, flow {' '.join(flow)}: ns-3 sent {len(a)} packets, the capture holds "
                  f"{len(b)}; first difference at packet {at}: "
                  f"{a[at][:40] if at < len(a) else 'none'} / {b[at][:40] if at < len(b) else 'none'}")
    if not sent:
        errors += 1
        print("ns-3's pcap files show no UDP or TCP packet")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
