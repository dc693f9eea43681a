#!/usr/bin/env bash
# The relay's lane end to end, with real processes: brellowin-relay serving a
# node, lane_producer writing its lane (lane.h's producer half), and tshark
# checking what a raw client copied from the pipe.
#
#   lane_e2e_test.sh CASE NODE --relay RELAY --producer LANE_PRODUCER
#       --inject INJECT [--windows "RUNNER..." --pipe-client PIPE_CLIENT]
#
# CASE
#   kinds      whole IP packets of every kind (TCP handshake with options,
#              pure ACK, data, FIN, ICMP, IPv6/UDP, ICMPv6, IPv4 fragments)
#              reach the client byte for byte, each with its own time in
#              microseconds rounded down
#   producers  four lane producers of one node at once, in batches of
#              several sizes, and brellowin-inject through the slot area
#              beside them: every packet of each arrives once, each
#              producer's in its order
#   faults     a producer killed mid-record, one killed holding the lane's
#              lock, and a hostile writer of garbage, beside two good
#              producers: nothing of the good ones is lost or reordered,
#              every record is a well-formed IP packet, the relay goes on
#              and says what it dropped and gave up, and counts it
#   restart    a relay stopped while a producer writes, then killed: the
#              next relay takes over the lane with the records in it, says
#              how many, and gets the producer's next ones; its ending says
#              so in the lane (Linux)
# With --windows the relay and the producers are Windows programs run under
# RUNNER (Wine) and the client is pipe_client.
original_arguments=("$@")
source "$(dirname "$0")/../e2e/e2e_lib.sh"

read_arguments --relay=relay_program --producer=producer_program --inject=inject_program \
  --pipe-client=pipe_client -- "$@"
[ -n "$relay_program" ] && [ -n "$producer_program" ] && [ -n "$inject_program" ] ||
  fail "--relay, --producer and --inject are required"
$windows || isolate "$0" "${original_arguments[@]}"

begin "lane-$case_name" 170
require_tshark

pipe_name=$(pipe_of "$node")
waiting=$(waiting_for "$node")
first_second=$(date +%s)

# start_client NAME [MAX_BYTES]: a raw client that copies the stream into
# NAME.out until the relay ends it (or, on Windows, after MAX_BYTES).
start_client() {
  if $windows; then
    start "$1.client" "${runner[@]}" "$pipe_client" "$pipe_name" "$work/$1.out" \
      --max-bytes "${2:-0}" --max-seconds 150 --connect-seconds 60
  else
    start "$1" cat "$pipe_name"
  fi
}
client_process() { if $windows; then echo "$1.client"; else echo "$1"; fi; }

producer_runs=0
# producer NAME ARGS...: lane_producer ARGS in the background.
producer() {
  local name=$1
  shift
  run_program "$name" "$producer_program" "$@"
}

# counts: the lane header's counts, as lane_producer prints them.
counts() {
  producer_runs=$((producer_runs + 1))
  run_program "counts.$producer_runs" "$producer_program" counts --node "$node"
  run_to_end "counts.$producer_runs" 60
  tr -d '\r' <"$work/counts.$producer_runs.out"
}
count_of() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"; }

# wait_written N SECONDS: the relay's count of records written whole to
# clients reaches N.
wait_written() {
  local deadline=$((SECONDS + $2)) now
  while now=$(counts) && [ "$(count_of written "$now")" -lt "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the relay wrote $(count_of written "$now") records, not $1: $now"
    sleep 0.2
  done
}

# settle FILE: waits until FILE stops growing.
settle() {
  local size=-1 same=0
  while [ "$same" -lt 5 ]; do
    local now
    now=$(stat -c %s "$1")
    if [ "$now" = "$size" ]; then same=$((same + 1)); else same=0; size=$now; fi
    sleep 0.1
  done
}

# sequence_of DECODED PRODUCER FIRST COUNT: the records of one stream
# producer (source 10.PRODUCER.node.1) are its packets FIRST.. in order.
sequence_of() {
  awk -F'\t' -v src="10.$2.$node.1" '$9 == src' "$1" >"$1.$2"
  check_sequence "$1.$2" "$2" "$3" "$4"
}

# well_formed FILE: every record is an IPv4 packet whose total length is
# the frame's, or an IPv6 packet of 40 bytes and its payload length.
well_formed() {
  tshark -n -r "$1" -T fields -E separator=/t -E occurrence=f -e frame.len -e ip.version \
    -e ip.len -e ipv6.plen >"$1.lengths" 2>/dev/null || fail "tshark could not read ${1##*/}"
  awk -F'\t' '
    ($2 == 4 && $3 == $1) || ($2 == 6 && $4 + 40 == $1) { next }
    { bad++; if (bad < 5) print "not a well-formed IP packet: " $0 }
    END { exit bad > 0 }' "$1.lengths" || fail "${1##*/} holds records that are not IP packets"
}

case_kinds() {
  relay_up relay "$node"
  # The size of what must arrive is known once the producer has written it.
  producer kinds kinds --node "$node" --expected "$work/expected.pcap"
  run_to_end kinds 60
  start_client client "$(stat -c %s "$work/expected.pcap")"
  wait_for_console relay "$header_sent" 60
  wait_for_size "$work/client.out" "$(stat -c %s "$work/expected.pcap")" 60
  $windows && wait_exit "$(client_process client)" 60
  sleep 0.3
  expect_size "$work/client.out" "$(stat -c %s "$work/expected.pcap")"
  cmp "$work/client.out" "$work/expected.pcap" || fail "the capture is not the packets as sent"
  # pipe_client leaves once it has all.
  $windows && wait_for_console relay "$(lost_line 232)$waiting" 30

  # tshark's reading of them, and their times: record i was stamped at
  # 1700000000.123456789 s + i * 1,000,003 ns + 999 ns, rounded down to µs.
  tshark -n -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
    -r "$work/client.out" -T fields -E separator=' ' -E occurrence=f -e frame.time_epoch \
    -e ip.version -e ip.proto -e ipv6.nxt -e tcp.flags -e tcp.options.mss_val \
    -e tcp.options.wscale.shift -e icmp.type -e icmpv6.type -e ip.flags.mf -e ip.frag_offset \
    -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status \
    -e icmp.checksum.status -e icmpv6.checksum.status >"$work/kinds.fields" 2>"$work/kinds.err" ||
    fail "tshark could not read the capture: $(cat "$work/kinds.err")"
  # Per record, after its time: what tshark shows (empty fields dropped).
  local shown=(
    "4 6 0x0002 1460 7 0 0 1 1"  # SYN, MSS and window scale
    "4 6 0x0012 1460 7 0 0 1 1"  # SYN, ACK
    "4 6 0x0010 0 0 1 1"         # pure ACK
    "4 6 0x0018 0 0 1 1"         # PSH, ACK with data
    "4 6 0x0011 0 0 1 1"         # FIN, ACK
    "4 1 8 0 0 1 1"              # ICMP echo request
    "6 17 1"                     # IPv6 / UDP
    "6 58 128 1"                 # ICMPv6 echo request
    "4 17 1 0 1"                 # first fragment: more fragments, offset 0
    "4 17 0 150 1 3"             # last fragment: offset 150 x 8, the datagram without checksum
  )
  local i=0 line time expected_time
  while read -r time line; do
    local t=$((1700000000123456789 + i * 1000003 + 999))
    expected_time=$(printf '%d.%06d000' $((t / 1000000000)) $(((t % 1000000000) / 1000)))
    [ "$time" = "$expected_time" ] || fail "record $((i + 1)) stamped $time, not $expected_time"
    line=$(tr -s " " <<<"$line")
    [ "$line" = "${shown[$i]}" ] || fail "record $((i + 1)): tshark shows \"$line\", not \"${shown[$i]}\""
    i=$((i + 1))
  done <"$work/kinds.fields"
  [ "$i" -eq ${#shown[@]} ] || fail "tshark read $i records, not ${#shown[@]}"
  if $windows; then
    expect_console relay "$created$waiting$connected$header_sent$(lost_line 232)$waiting"
  else
    expect_console relay "$created$waiting$connected$header_sent"
  fi
}

case_producers() {
  relay_up relay "$node"
  start_client client
  wait_for_console relay "$header_sent" 60
  local id batches=(1 3 8 16)
  for id in 1 2 3 4; do
    producer "lane.$id" stream --node "$node" --id "$id" --count 4000 --sizes mixed \
      --batch "${batches[$((id - 1))]}"
  done
  : >"$work/inject.expected"
  inject "$work/inject.expected" --node "$node" --udp --src 10.30.0.1:7000 --dst 10.30.0.2:7001 \
    --size 300 --count 1500
  for id in 1 2 3 4; do run_to_end "lane.$id" 120; done
  wait_written $((4 * 4000 + 1500)) 60
  settle "$work/client.out"
  decode_capture "$work/client.out" "$work/client.fields"
  for id in 1 2 3 4; do sequence_of "$work/client.fields" "$id" 0 4000; done
  awk -F'\t' '$9 == "10.30.0.1"' "$work/client.fields" >"$work/inject.fields"
  check_records "$work/inject.fields" "$work/inject.expected" "$first_second" "$(date +%s)"
  [ "$(wc -l <"$work/client.fields")" -eq $((4 * 4000 + 1500)) ] ||
    fail "the capture holds $(wc -l <"$work/client.fields") records, not $((4 * 4000 + 1500))"
  expect_console relay "$created$waiting$connected$header_sent"
}

case_faults() {
  relay_up relay "$node"
  start_client client
  wait_for_console relay "$header_sent" 60
  producer good.1 stream --node "$node" --id 1 --count 3000 --sizes mixed --batch 1
  producer good.2 stream --node "$node" --id 2 --count 3000 --sizes mixed --batch 7
  # Killed with a record reserved and half written: the relay gives it up
  # once it finds the process gone; the packets before it arrive.
  producer killed stream --node "$node" --id 3 --count 100 --stop-at 50
  wait_for_console killed "stopped mid-record" 60
  stop killed
  # Killed holding the lock: the next producer takes it over.
  producer holder hold-lock --node "$node"
  wait_for_console holder "locked" 60
  stop holder
  producer hostile hostile --node "$node" --seconds 4 --seed 7
  run_to_end hostile 60
  run_to_end good.1 120
  run_to_end good.2 120
  running relay || fail "the relay ended"
  # The good producers' packets, and any the hostile writer made whole by
  # chance; the header's counts may show its garbage until the relay's
  # next turn.
  wait_written 6050 60
  settle "$work/client.out"
  $windows || stop client
  decode_capture "$work/client.out" "$work/client.fields"
  sequence_of "$work/client.fields" 1 0 3000
  sequence_of "$work/client.fields" 2 0 3000
  sequence_of "$work/client.fields" 3 0 50
  well_formed "$work/client.out"
  local now
  now=$(counts)
  note "$now"
  [ "$(count_of malformed "$now")" -gt 0 ] || fail "no malformed record counted: $now"
  [ "$(count_of given_up "$now")" -gt 0 ] || fail "no record counted as given up: $now"
  [ "$(count_of relay_state "$now")" -eq 1 ] || fail "the lane is not served: $now"
  # Past ten lines a second the relay sums up what it did not say one by
  # one: a kind the hostile writer's flood crowded out is in that sum.
  # The sum comes with the next second's first line, or the next look.
  local line deadline=$((SECONDS + 30))
  said_or_summed() {
    [ "$(console_count relay "$1")" -gt 0 ] ||
      [ "$(console_count relay " more lane records were dropped or given up (not said one by one).")" -gt 0 ]
  }
  [ "$(console_count relay "Dropped a lane record of process ")" -gt 0 ] ||
    fail "the relay did not say \"Dropped a lane record of process\""
  for line in "Gave up a lane record of " " bytes of the lane that held no record"; do
    until said_or_summed "$line"; do
      [ "$SECONDS" -lt "$deadline" ] ||
        fail "the relay did not say \"$line\", nor sum up what it did not say"
      sleep 0.1
    done
  done
}

case_restart() {
  relay_up relay.1 "$node"
  start_client client.1
  wait_for_console relay.1 "$header_sent" 60
  producer batch.1 stream --node "$node" --id 1 --count 500
  run_to_end batch.1 60
  wait_written 500 60
  # Stopped, the relay takes nothing more: the next batch waits in the
  # lane, which its producer keeps open (on Windows a mapping lives only
  # while a process has it), and the producer goes on once the next relay
  # serves the lane.
  kill -STOP "${started_pids[relay.1]}"
  producer batch.2 stream --node "$node" --id 1 --first-seq 500 --count 500 --batch 5 --then 500
  wait_for_console batch.2 "sent 500" 60
  stop relay.1
  wait_exit "$(client_process client.1)" 60
  relay_up relay.2 "$node"
  wait_for_console relay.2 "500 records wait in the lane of node $node: they go to the first client."$'\n\r' 10
  start_client client.2
  wait_for_console relay.2 "$header_sent" 60
  run_to_end batch.2 60
  wait_written 1000 60
  decode_capture "$work/client.1.out" "$work/client.1.fields"
  sequence_of "$work/client.1.fields" 1 0 500
  settle "$work/client.2.out"
  decode_capture "$work/client.2.out" "$work/client.2.fields"
  sequence_of "$work/client.2.fields" 1 500 1000
  if ! $windows; then
    # Ended, not killed: producers learn that no relay serves the lane.
    kill -TERM "${started_pids[relay.2]}"
    wait_exit relay.2 30
    local now
    now=$(counts)
    [ "$(count_of relay_state "$now")" -eq 0 ] || fail "an ended relay still serves the lane: $now"
  fi
}

case $case_name in
  kinds) case_kinds ;;
  producers) case_producers ;;
  faults) case_faults ;;
  restart) case_restart ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
