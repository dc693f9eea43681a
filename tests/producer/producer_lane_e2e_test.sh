#!/usr/bin/env bash
# The producer library through a relay's lane, end to end, with real
# processes: brellowin-relay serving a node, lane_submitter submitting
# through the shared library, a raw client copying the pipe, and tshark
# reading the copy.
#
#   producer_lane_e2e_test.sh CASE NODE --relay RELAY --submitter LANE_SUBMITTER
#       [--windows "RUNNER..." --pipe-client PIPE_CLIENT]
#
# CASE
#   kinds      whole IP packets of every kind (brellowin_submit_ip and its
#              batch) reach the client byte for byte, each with its time in
#              microseconds, rounded down
#   old_calls  brellowin_submit and brellowin_submit_batch through the lane:
#              the headers the library built, checksums right, each TCP
#              flow's sequence numbers advancing with its payload and
#              acknowledging the other direction, nothing that tshark's
#              analysis marks on the default profile; the same calls on a
#              handle of the slot area go through it as before (sequence
#              numbers 0, no flags, the time fraction as microseconds)
#   producers  four producers of the old calls and one of whole packets
#              through the lane, and one through the slot area, on one
#              node at once: every packet arrives once, each producer's in
#              its order
#   restart    two producers of whole packets while the relay is killed
#              and started again (and on Linux ended and started again):
#              they get BRELLOWIN_NO_RELAY while none runs, then go on
#              through the new relay's lane, in order
# With --windows the relay and the submitter are Windows programs run under
# RUNNER (Wine) and the client is pipe_client.
original_arguments=("$@")
source "$(dirname "$0")/../e2e/e2e_lib.sh"

read_arguments --relay=relay_program --submitter=submitter_program --pipe-client=pipe_client \
  -- "$@"
[ -n "$relay_program" ] && [ -n "$submitter_program" ] || fail "--relay and --submitter are required"
$windows || isolate "$0" "${original_arguments[@]}"

begin "producer-lane-$case_name" 170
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

submitter() {
  local name=$1
  shift
  run_program "$name" "$submitter_program" "$@"
}

# said NAME: what NAME printed, without the carriage returns of Windows.
said() { tr -d '\r' <"$work/$1.out"; }

# add_bytes ARGS...: adds to `size` the capture bytes of the records of
# `lane_submitter stream ARGS`.
bytes_runs=0
add_bytes() {
  bytes_runs=$((bytes_runs + 1))
  submitter "bytes.$bytes_runs" bytes "$@"
  run_to_end "bytes.$bytes_runs" 60
  size=$((size + $(said "bytes.$bytes_runs")))
}

# default_tshark ARGS...: tshark on the default profile: a configuration
# of its own, with every analysis Wireshark does by default.
default_tshark() {
  mkdir -p "$work/home"
  HOME=$work/home XDG_CONFIG_HOME=$work/home/.config tshark -n "$@"
}

# sequence_of DECODED PRODUCER NODE FIRST COUNT: the records of stream
# producer PRODUCER (source 10.PRODUCER.NODE.1) are its packets FIRST.. in
# order, checksums right.
sequence_of() {
  awk -F'\t' -v src="10.$2.$3.1" '$9 == src' "$1" >"$1.$2"
  check_sequence "$1.$2" "$2" "$4" "$5"
}

case_kinds() {
  relay_up relay "$node"
  # The records wait in the lane, and in the relay, for the first client.
  submitter kinds kinds --node "$node" --expected "$work/expected.pcap"
  run_to_end kinds 60
  local size
  size=$(stat -c %s "$work/expected.pcap")
  start_client client "$size"
  wait_for_console relay "$header_sent" 60
  wait_for_size "$work/client.out" "$size" 60
  $windows && wait_exit "$(client_process client)" 60
  expect_size "$work/client.out" "$size"
  cmp "$work/client.out" "$work/expected.pcap" ||
    fail "the capture is not the packets as submitted, with their times"
  # tshark's reading: every checksum right, the handshake's options there.
  tshark -n -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
    -r "$work/client.out" -T fields -E separator=' ' -E occurrence=f -e ip.version \
    -e tcp.flags -e tcp.options.mss_val -e tcp.options.wscale.shift -e icmp.type \
    -e icmpv6.type -e ip.flags.mf -e ip.frag_offset -e ip.checksum.status -e tcp.checksum.status \
    -e udp.checksum.status -e icmp.checksum.status -e icmpv6.checksum.status \
    >"$work/kinds.fields" 2>"$work/kinds.err" || fail "tshark could not read the capture"
  local shown=(
    "4 0x0002 1460 7 0 0 1 1"  # SYN with MSS and window scale
    "4 0x0012 1460 7 0 0 1 1"  # SYN, ACK
    "4 0x0010 0 0 1 1"         # pure ACK
    "4 0x0018 0 0 1 1"         # PSH, ACK with data
    "4 0x0011 0 0 1 1"         # FIN, ACK
    "4 8 0 0 1 1"              # ICMP echo request
    "6 1"                      # IPv6 / UDP
    "6 128 1"                  # ICMPv6 echo request
    "4 1 0 1"                  # first fragment: more to come, offset 0
    "4 0 150 1 3"              # last fragment, at 150 x 8; the datagram without checksum
  )
  local i=0 line
  while read -r line; do
    line=$(tr -s " " <<<"$line")
    [ "$line" = "${shown[$i]}" ] || fail "record $((i + 1)): tshark shows \"$line\", not \"${shown[$i]}\""
    i=$((i + 1))
  done <"$work/kinds.fields"
  [ "$i" -eq ${#shown[@]} ] || fail "tshark read $i records, not ${#shown[@]}"
}

# flow_bytes SEGMENTS: the capture bytes of `lane_submitter flow`.
flow_bytes() {
  awk -v segments="$1" 'BEGIN {
    for (i = 0; i < segments; i++) bytes += 16 + 40 + 1 + i * 37 % 1400
    bytes += 10 * (16 + 40 + 100) + 10 * (16 + 40 + 1000) + 10 * (16 + 28 + 64)
    print bytes }'
}

case_old_calls() {
  local segments=400 records=$((400 + 20 + 10)) size
  size=$((24 + 2 * $(flow_bytes "$segments")))
  relay_up relay "$node"
  start_client client "$size"
  wait_for_console relay "$header_sent" 60
  submitter lane flow --node "$node" --net 61 --segments "$segments"
  run_to_end lane 60
  # The lane's records before the slot area's: they keep no order between them.
  wait_for_size "$work/client.out" $((24 + $(flow_bytes "$segments"))) 60
  submitter slots flow --node "$node" --net 62 --segments "$segments" --slot-area
  run_to_end slots 60
  wait_for_size "$work/client.out" "$size" 60
  $windows && wait_exit "$(client_process client)" 60
  expect_size "$work/client.out" "$size"

  # What tshark reads, checksums checked.
  tshark -n -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
    -o tcp.relative_sequence_numbers:FALSE -r "$work/client.out" -T fields -E separator=/t \
    -E occurrence=f -e frame.time_epoch -e ip.src -e ip.ttl -e ip.checksum.status -e tcp.srcport \
    -e tcp.seq_raw -e tcp.ack_raw -e tcp.len -e tcp.flags -e tcp.checksum.status \
    -e udp.checksum.status >"$work/flow.fields" 2>"$work/flow.err" ||
    fail "tshark could not read the capture"
  [ "$(wc -l <"$work/flow.fields")" -eq $((2 * records)) ] ||
    fail "tshark read $(wc -l <"$work/flow.fields") records, not $((2 * records))"
  # Through the lane: the library's headers, each flow's numbers following
  # its payload, and acknowledging what the other direction sent.
  awk -F'\t' '
    function bad(what) { problems++; if (problems < 8) print "lane record " NR ": " what }
    BEGIN {
      # Each direction of the exchange acknowledges the other.
      peer["10.61.0.3:47002"] = "10.61.0.4:47003"
      peer["10.61.0.4:47003"] = "10.61.0.3:47002"
    }
    $2 !~ /^10\.61\./ { next }
    {
      if ($3 != 128) bad("TTL " $3)
      if ($4 != 1) bad("IPv4 checksum")
      if ($5 == "") { if ($11 != 1) bad("UDP checksum"); next }
      if ($10 != 1) bad("TCP checksum")
      if ($9 != "0x0018") bad("flags " $9 ", not PSH, ACK")
      me = $2 ":" $5
      if (me in next_seq && $6 != next_seq[me]) bad("seq " $6 ", not " next_seq[me])
      next_seq[me] = ($6 + $8) % 4294967296
      if ((me in peer) && (peer[me] in next_seq) && $7 != next_seq[peer[me]]) {
        bad("ack " $7 ", not " next_seq[peer[me]])
      }
      segments++
    }
    END { if (segments != 420) bad(segments " TCP segments"); exit problems > 0 }' \
    "$work/flow.fields" || fail "the lane's TCP headers are not a real sender's (see above)"
  # tshark's analysis on the default profile marks nothing of them: no
  # retransmission, no segment unseen, no expert item of any level.
  default_tshark -r "$work/client.out" -Y 'ip.addr == 10.61.0.0/16 && (tcp.analysis.flags || _ws.expert)' \
    >"$work/lane.marked" 2>"$work/lane.marked.err" || fail "tshark could not analyse the capture"
  [ ! -s "$work/lane.marked" ] ||
    fail "tshark's analysis marks the lane's TCP: $(head -3 "$work/lane.marked")"
  default_tshark -r "$work/client.out" -q -z expert,ip.addr==10.61.0.0/16 >"$work/lane.expert" 2>&1 ||
    fail "tshark could not list the expert items"
  ! grep -Eq '^(Errors|Warns|Notes) \(' "$work/lane.expert" ||
    fail "tshark's expert items for the lane's TCP: $(grep -A4 -E '^(Errors|Warns|Notes)' "$work/lane.expert" | head -8)"
  # Reassembly follows the stream: the flow's bytes are one stream.
  local streamed
  streamed=$(default_tshark -r "$work/client.out" -q -z follow,tcp,raw,0 | awk '/^[0-9a-f]+$/ { n += length($0) / 2 } END { print n }')
  local sent
  sent=$(awk -v segments="$segments" 'BEGIN { for (i = 0; i < segments; i++) n += 1 + i * 37 % 1400; print n }')
  [ "$streamed" = "$sent" ] || fail "the first TCP stream follows with $streamed bytes, not $sent"

  # Through the slot area, as before: the relay's headers, and its time.
  awk -F'\t' '
    function bad(what) { problems++; if (problems < 8) print "slot record " k ": " what }
    $2 !~ /^10\.62\./ { next }
    {
      want = sprintf("%06d000", k % 1000)
      split($1, stamp, ".")
      if (stamp[2] != want) bad("time " $1 ", not ." want)
      if ($3 != 128 || $4 != 1) bad("TTL or IPv4 checksum")
      if ($5 != "" && ($6 != 0 || $7 != 0 || $9 != "0x0000" || $10 != 1)) {
        bad("TCP seq " $6 " ack " $7 " flags " $9 " checksum " $10)
      }
      k++
    }
    END { if (k != 430) bad(k " records"); exit problems > 0 }' \
    "$work/flow.fields" || fail "the slot area's records are not as before (see above)"
  expect_console relay "$created$waiting$connected$header_sent$($windows && printf '%s%s' "$(lost_line 232)" "$waiting")"
}

case_producers() {
  local ids=(1 2 3 4) batches=(1 3 8 16) count=3000 slot_count=1500 whole_count=2000
  local size=24 id
  for id in "${ids[@]}"; do add_bytes --id "$id" --count "$count" --sizes mixed; done
  add_bytes --id 5 --count "$slot_count"
  add_bytes --id 6 --count "$whole_count" --sizes mixed --whole
  relay_up relay "$node"
  start_client client "$size"
  wait_for_console relay "$header_sent" 60
  for id in "${ids[@]}"; do
    submitter "lane.$id" stream --node "$node" --id "$id" --count "$count" --sizes mixed \
      --batch "${batches[$((id - 1))]}"
  done
  submitter slots stream --node "$node" --id 5 --count "$slot_count" --batch 4 --slot-area
  submitter whole stream --node "$node" --id 6 --count "$whole_count" --sizes mixed --batch 5 --whole
  for id in "${ids[@]}"; do run_to_end "lane.$id" 120; done
  run_to_end slots 120
  run_to_end whole 120
  wait_for_size "$work/client.out" "$size" 60
  $windows && wait_exit "$(client_process client)" 60
  expect_size "$work/client.out" "$size"
  decode_capture "$work/client.out" "$work/client.fields"
  for id in "${ids[@]}"; do sequence_of "$work/client.fields" "$id" "$node" 0 "$count"; done
  sequence_of "$work/client.fields" 5 "$node" 0 "$slot_count"
  sequence_of "$work/client.fields" 6 "$node" 0 "$whole_count"
  # Each lane producer's TCP flow is one real sender's, whatever came between.
  default_tshark -r "$work/client.out" \
    -Y "(ip.src == 10.1.$node.1 || ip.src == 10.2.$node.1 || ip.src == 10.3.$node.1 || ip.src == 10.4.$node.1) && tcp.analysis.flags" \
    >"$work/marked" 2>"$work/marked.err" || fail "tshark could not analyse the capture"
  [ ! -s "$work/marked" ] || fail "tshark's analysis marks a lane producer's TCP: $(head -3 "$work/marked")"
}

# wait_said NAME TEXT COUNT SECONDS: NAME has printed TEXT COUNT times.
wait_said() {
  local deadline=$((SECONDS + $4))
  while [ "$(said "$1" | grep -c "$2")" -lt "$3" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$1 did not print \"$2\" $3 times within $4 s: $(said "$1" | tail -3)"
    running "$1" || fail "$1 ended: $(tail -3 "$work/$1.err")"
    sleep 0.05
  done
}

# The packet number that stream packets carry in their first 8 payload
# bytes, from a decoded record's UDP payload (field 23), for awk.
readonly awk_seq='function seq_of(hex,   n, i) {
    gsub(":", "", hex)
    for (i = 1; i <= 16; i++) n = n * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
    return n
  }'

# run_of DECODED PRODUCER: "FIRST COUNT" of the producer's records in a
# capture, after checking that they are one run in order.
run_of() {
  awk -F'\t' -v src="10.$2.$node.1" '$9 == src' "$1" >"$1.$2"
  local first count
  count=$(wc -l <"$1.$2")
  [ "$count" -gt 0 ] || fail "${1##*/} holds nothing of producer $2"
  first=$(head -1 "$1.$2" | awk -F'\t' "$awk_seq"' { printf "%d\n", seq_of($23) }')
  check_sequence "$1.$2" "$2" "$first" "$count" >&2
  echo "$first $count"
}

case_restart() {
  local stop_file=$work/stop
  relay_up relay.1 "$node"
  start_client client.1
  wait_for_console relay.1 "$header_sent" 60
  local id
  for id in 1 2; do
    submitter "whole.$id" stream --node "$node" --id "$id" --whole --until "$stop_file" \
      --pause-us 300
  done
  wait_for_size "$work/client.1.out" 20000 60
  # Killed: its lane says served, its process is gone.
  stop relay.1
  for id in 1 2; do wait_said "whole.$id" "^no relay at" 1 30; done
  wait_exit "$(client_process client.1)" 60
  local relays=1 ends=1
  while :; do
    relays=$((relays + 1))
    relay_up "relay.$relays" "$node"
    start_client "client.$relays"
    wait_for_console "relay.$relays" "$header_sent" 60
    for id in 1 2; do wait_said "whole.$id" "^relay back at" "$ends" 30; done
    wait_for_size "$work/client.$relays.out" 20000 60
    # Ended (Linux): it says so in the lane at once.
    $windows || [ "$relays" -ge 3 ] && break
    kill -TERM "${started_pids[relay.$relays]}"
    wait_exit "relay.$relays" 30
    ends=$((ends + 1))
    for id in 1 2; do wait_said "whole.$id" "^no relay at" "$ends" 30; done
    wait_exit "$(client_process "client.$relays")" 60
  done
  : >"$stop_file"
  local sent_1 sent_2
  for id in 1 2; do run_to_end "whole.$id" 60; done
  sent_1=$(said whole.1 | sed -n 's/^sent //p')
  sent_2=$(said whole.2 | sed -n 's/^sent //p')
  # The last relay's client gets every packet up to the last one.
  local deadline=$((SECONDS + 60)) last=$work/client.$relays.out
  while :; do
    decode_capture "$last" "$last.fields"
    awk -F'\t' -v a="10.1.$node.1" -v b="10.2.$node.1" -v sa="$sent_1" -v sb="$sent_2" "$awk_seq"'
      { seq = seq_of($23) }
      $9 == a && seq == sa - 1 { got_a = 1 }
      $9 == b && seq == sb - 1 { got_b = 1 }
      END { exit !(got_a && got_b) }' "$last.fields" && break
    [ "$SECONDS" -lt "$deadline" ] || fail "the last relay's client never got the last packets ($sent_1, $sent_2)"
    sleep 0.3
  done
  $windows || stop "client.$relays"
  # Each client's records of a producer are one run in order; each relay's
  # run starts after the one before it started.
  local k previous run
  for id in 1 2; do
    previous=-1
    for k in $(seq 1 "$relays"); do
      decode_capture "$work/client.$k.out" "$work/client.$k.fields"
      run=$(run_of "$work/client.$k.fields" "$id")
      [ "${run%% *}" -gt "$previous" ] || fail "producer $id: client $k starts at ${run%% *}, before $previous"
      previous=${run%% *}
      note "producer $id, relay $k: packets ${run%% *} .. $((${run%% *} + ${run##* } - 1))"
    done
  done
}

case $case_name in
  kinds) case_kinds ;;
  old_calls) case_old_calls ;;
  producers) case_producers ;;
  restart) case_restart ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
