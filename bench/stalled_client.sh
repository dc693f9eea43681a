#!/usr/bin/env bash
# A client that never reads on one node, beside a producer of another node:
# the other node's worst submit of 1,000 (1,400-byte packets at 1,000/s,
# single submits through the producer library) while the stalled node's
# producer floods its relay (64 per hold, as fast as it goes). Prints a
# Markdown table, one line per relay given: the worst and p99 submit, and
# whether the other node's client got every packet in order.
#
#   stalled_client.sh TOOLS_DIR FIRST_NODE NAME=RELAY [NAME=RELAY...]
set -euo pipefail
tools=$1
first_node=$2
shift 2
. "$(dirname "$0")/bench_lib.sh"

wait_for() {  # FILE TEXT: up to 20 s
  local i
  for ((i = 0; i < 1000; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "stalled_client: no \"$2\" in $1" >&2
  return 1
}
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" "$2" | head -n1; }

# run RELAY: prints "max_ms p99_ms got in_order stalled_said"
run() {
  local relay=$1 stalled=$first_node beside=$((first_node + 1))
  local relay_stalled relay_beside client reader flood paced
  "$relay" "$stalled" >"$work/stalled.out" 2>&1 &
  relay_stalled=$!; pids+=($!)
  "$relay" "$beside" >"$work/beside.out" 2>&1 &
  relay_beside=$!; pids+=($!)
  wait_for "$work/stalled.out" "Waiting for Wireshark" && wait_for "$work/beside.out" "Waiting for Wireshark"
  cat "/tmp/Brellowin$stalled" >/dev/null &
  client=$!; pids+=($!)
  "$tools/bench-reader" --fifo "/tmp/Brellowin$beside" --packets 1000 --sources 1 >"$work/reader.out" 2>&1 &
  reader=$!; pids+=($!)
  wait_for "$work/stalled.out" "Wrote pcap global header" && wait_for "$work/beside.out" "Wrote pcap global header"
  kill -STOP "$client"
  "$tools/bench-producer" --node "$stalled" --source 0 --packets 100000 --payload 1400 --batch 64 \
    >"$work/flood.out" 2>&1 &
  flood=$!; pids+=($!)
  sleep 0.3
  "$tools/bench-producer" --node "$beside" --source 0 --packets 1000 --payload 1400 --rate 1000 \
    >"$work/paced.out" 2>&1 || true
  local got=0
  if wait "$reader"; then got=$(field packets "$work/reader.out"); fi
  local errors
  errors=$(field order_errors "$work/reader.out")
  kill -9 "$flood" 2>/dev/null || true; wait "$flood" 2>/dev/null || true
  kill -CONT "$client" 2>/dev/null || true; kill -9 "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  kill -9 "$relay_stalled" "$relay_beside" 2>/dev/null || true
  wait "$relay_stalled" "$relay_beside" 2>/dev/null || true
  local max p99
  max=$(field submit_max_ns "$work/paced.out")
  p99=$(field submit_p99_ns "$work/paced.out")
  awk -v m="${max:-0}" -v p="${p99:-0}" -v g="${got:-0}" -v e="${errors:-1}" \
      -v s="$(grep -c 'taken nothing for' "$work/stalled.out" || true)" \
      'BEGIN { printf "%.2f %.2f %d %s %d\n", m / 1e6, p / 1e6, g, (e == 0 ? "yes" : "no"), s }'
}

echo "| relay | other node: worst submit of 1,000, ms | p99, ms | other node's client got | in order | stalled node: stall said |"
echo "|---|---:|---:|---:|---|---:|"
status=0
for entry in "$@"; do
  read -r max p99 got order said < <(run "${entry#*=}")
  echo "| ${entry%%=*} | $max | $p99 | $got of 1000 | $order | $said |"
  [ "$got" = 1000 ] && [ "$order" = yes ] || status=1
done
exit $status
