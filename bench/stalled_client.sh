#!/usr/bin/env bash
# A client that never reads on one node, beside a producer of another node:
# the other node's worst submit of 1,000 (1,400-byte packets at 1,000/s,
# single submits through the producer library) while the stalled node's
# producer floods its relay (64 per hold, as fast as it goes). Prints a
# Markdown table, one line per relay given: the worst and p99 submit, and
# whether the other node's client got every packet in order. Each submit
# may take 2 s at most: a relay that holds the mutex while it writes to a
# client that never reads freezes every node, and its row says so (a submit
# refused after 2 s) instead of waiting for ever. Exits 1 when the first
# relay given (this build's) misses a packet or lets a submit be refused.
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

# run NAME RELAY: prints the table's row for it; fails when the other node's
# client did not get every packet in order.
run() {
  local name=$1 relay=$2 stalled=$first_node beside=$((first_node + 1))
  local relay_stalled relay_beside client reader flood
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
    --timeout 2000 >"$work/paced.out" 2>&1 || true
  # What the relay has sent by now reaches the reader within moments; one
  # that froze never lets it finish.
  local i
  for ((i = 0; i < 500; i++)); do kill -0 "$reader" 2>/dev/null || break; sleep 0.02; done
  kill -9 "$reader" 2>/dev/null || true
  local got=0 errors=1
  if wait "$reader" 2>/dev/null; then
    got=$(field packets "$work/reader.out")
    errors=$(field order_errors "$work/reader.out")
  fi
  kill -9 "$flood" 2>/dev/null || true; wait "$flood" 2>/dev/null || true
  kill -CONT "$client" 2>/dev/null || true; kill -9 "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  kill -9 "$relay_stalled" "$relay_beside" 2>/dev/null || true
  wait "$relay_stalled" "$relay_beside" 2>/dev/null || true
  local refused worst p99 said
  refused=$(field refused_after_ns "$work/paced.out")
  if [ -n "$refused" ]; then
    worst=$(awk -v r="$refused" 'BEGIN { printf "a submit refused after %.0f", r / 1e6 }')
    p99="–"
  else
    worst=$(awk -v m="$(field submit_max_ns "$work/paced.out")" 'BEGIN { printf "%.2f", m / 1e6 }')
    p99=$(awk -v p="$(field submit_p99_ns "$work/paced.out")" 'BEGIN { printf "%.2f", p / 1e6 }')
  fi
  said=$(grep -c 'taken nothing for' "$work/stalled.out" || true)
  local in_order=no
  if [ "${errors:-1}" = 0 ] && [ "${got:-0}" = 1000 ]; then in_order=yes; fi
  echo "| $name | $worst | $p99 | ${got:-0} of 1000 | $in_order | $said |"
  [ "$in_order" = yes ] && [ -z "$refused" ]
}

echo "| relay | other node: worst submit of 1,000, ms | p99, ms | other node's client got | in order | stalled node: stall said |"
echo "|---|---:|---:|---:|---|---:|"
status=0
first=yes
for entry in "$@"; do
  if ! run "${entry%%=*}" "${entry#*=}" && [ $first = yes ]; then status=1; fi
  first=no
done
exit $status
