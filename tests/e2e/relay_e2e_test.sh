#!/usr/bin/env bash
# The relay end to end, with real processes: brellowin-relay serving a node,
# brellowin-inject as the producer, and tshark (live on the pipe, or on what
# a client wrote) checking every record.
#
#   relay_e2e_test.sh CASE NODE --relay RELAY --inject INJECT --slot-tool TOOL
#       [--fifo-reader FIFO_READER] [--other-node N]
#       [--windows "RUNNER..." --pipe-client PIPE_CLIENT]
#
# CASE
#   delivery          every packet arrives once, in submission order, whole and
#                     with valid checksums; another node's slots stay pending
#   empty_scans       a signal with nothing ready and a malformed slot forward
#                     nothing; the packets after them arrive
#   client_change     one client leaves while its pipe is full, the next is
#                     killed: only what sat unread in the pipe is gone (as the
#                     first client counts it), nothing comes twice, every new
#                     capture starts with a global header
#   client_leaves     (Windows) a client leaves mid-record: the next one gets
#                     the rest, none twice, from a fresh global header
#   second_relay      a second relay for the node exits 1 and leaves the first
#                     one, and its pending packets, alone
#   startup_order     the pipe is created before the relay looks at the slot
#                     area, and the look waits for the shared mutex
#   start_keeps       a relay's start keeps every whole packet: another
#                     node's slots stay pending, its own node's go to its
#                     first client in order; it empties a malformed slot and
#                     one a relay had begun to drain, and says so
#   quiet_restart     clients leave while no traffic flows (a capture stopped
#                     or restarted): the relay notices without writing, and
#                     each next client gets its global header at once and
#                     then every packet
#   early_client      a client that opens the pipe while the relay's start-up
#                     still waits for the shared mutex is served, though it
#                     tries only once
#   failed_connect    (Linux) waits for a client fail while packets are
#                     pending: they are kept, the wait is tried again every
#                     pause without any traffic, and the next client gets them
#                     right after its global header
#   information       -h, --help, /? and --version answer and exit 0, opening
#                     nothing: a running relay and its pending packets stay
# With --windows the relay, the injector and the slot tool are Windows
# programs run under RUNNER (Wine) and the client is our pipe_client
# (delivery, empty_scans, client_leaves, second_relay, startup_order,
# start_keeps, quiet_restart, early_client, information).
original_arguments=("$@")
source "$(dirname "$0")/e2e_lib.sh"

other_node=229
read_arguments --relay=relay_program --inject=inject_program --slot-tool=slot_tool_program \
  --other-node=other_node --pipe-client=pipe_client --fifo-reader=fifo_reader -- "$@"
[ -n "$relay_program" ] && [ -n "$inject_program" ] && [ -n "$slot_tool_program" ] ||
  fail "--relay, --inject and --slot-tool are required"
# The Windows programs meet in the build tree's own Wine prefix, whose
# wineserver must stay the one that every program of the tree shares.
$windows || isolate "$0" "${original_arguments[@]}"

begin "relay-$case_name" 150
require_tshark

pipe_name=$(pipe_of "$node")
stalled=$'The client has taken nothing for 1000 ms: dropping the oldest records until it reads again.\n\r'
stall_left=$'The client left; 0 records were dropped while it took nothing.\n\r'
waiting=$(waiting_for "$node")
# A write to a client that left fails with EPIPE (Linux) or ERROR_NO_DATA.
broken_pipe_error() { if $windows; then echo 232; else echo 32; fi; }
# What an idle relay prints once its client has left: the failed write's
# report, though nothing was written, and the wait for the next client.
left_noticed() { printf '%s%s' "$(lost_line "$(broken_pipe_error)")" "$(waiting_for "$1")"; }
# Milliseconds since the epoch.
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# slot_tool COMMAND NODE: runs the slot tool to its end; its output in
# $work/slot_tool.out.
slot_tool_runs=0
slot_tool() {
  slot_tool_runs=$((slot_tool_runs + 1))
  local name=slot_tool.$slot_tool_runs
  run_program "$name" "$slot_tool_program" "$@"
  run_to_end "$name" 60
  tr -d '\r' <"$work/$name.out" >"$work/slot_tool.out"
}

# start_raw_client NAME [MAX_BYTES]: a client that copies the capture into
# NAME.out; the process is called $(client_process NAME). On Windows it is
# pipe_client, which leaves after MAX_BYTES.
start_raw_client() {
  if $windows; then
    start "$1.client" "${runner[@]}" "$pipe_client" "$pipe_name" "$work/$1.out" \
      --max-bytes "${2:-0}" --max-seconds 120 --connect-seconds 60
  else
    start "$1" cat "$pipe_name"
  fi
}
client_process() { if $windows; then echo "$1.client"; else echo "$1"; fi; }

first_second=$(date +%s)

# expect_client_capture BYTES: the raw client's capture grows to BYTES, and
# no further, and holds the records in $work/expected.
expect_client_capture() {
  wait_for_size "$work/client.out" "$1" 30
  sleep 0.3
  expect_size "$work/client.out" "$1"
  expect_global_header "$work/client.out"
  decode_capture "$work/client.out" "$work/client.fields"
  check_records "$work/client.fields" "$work/expected" "$first_second" "$(date +%s)"
}

case_delivery() {
  : >"$work/expected"
  relay_up relay "$node"
  # Every batch of one injector run, in order: full slot area reuse, TCP
  # and UDP, the largest packets that fit, oversized ones, odd sizes.
  local batches=(
    "--udp --src 10.20.0.1:5000 --dst 10.20.0.2:6000 --size 8 --count 2500"
    "--tcp --src 192.168.7.1:443 --dst 192.168.7.2:51000 --size 1460 --count 300"
    "--udp --src 172.16.5.5:53 --dst 172.16.5.6:53000 --size 65507 --count 10"
    "--tcp --src 10.20.0.3:8080 --dst 10.20.0.4:9090 --size 65495 --count 10"
    "--udp --src 10.20.0.5:1 --dst 10.20.0.6:2 --size 65507 --count 2"
    "--tcp --src 10.20.0.7:65535 --dst 10.20.0.8:0 --size 65495 --count 2"
    "--udp --src 0.0.0.0:7 --dst 255.255.255.255:7 --size 777 --count 100"
  )
  local total=0 bytes=24 batch count size tcp
  for batch in "${batches[@]}"; do
    count=$(sed 's/.*--count \([0-9]*\).*/\1/' <<<"$batch")
    size=$(sed 's/.*--size \([0-9]*\).*/\1/' <<<"$batch")
    tcp=17
    [[ $batch == *--tcp* ]] && tcp=1
    total=$((total + count))
    bytes=$((bytes + count * $(record_bytes $tcp "$size")))
  done
  if $windows; then
    start_raw_client client "$bytes"
  else
    start client "${tshark_command[@]}" -i "$pipe_name" -l -c "$total"
  fi
  wait_for_console relay "$header_sent" 60

  local first=true
  for batch in "${batches[@]}"; do
    # shellcheck disable=SC2086
    inject "$work/expected" --node "$node" $batch
    if $first; then
      # Another node's packets, for which no relay runs: the injector is
      # refused and fills no slot; slots put there by other means stay.
      run_program refused "$inject_program" --node "$other_node" --tcp --src 10.29.0.1:1 \
        --dst 10.29.0.2:2 --size 100 --count 40
      wait_exit refused 90
      [ "$exit_status" -ne 0 ] ||
        fail "brellowin-inject to node $other_node, which no relay serves, succeeded"
      grep -q "no relay serves this node" "$work/refused.err" ||
        fail "brellowin-inject to node $other_node said: $(cat "$work/refused.err")"
      slot_tool pending "$other_node"
      [ ! -s "$work/slot_tool.out" ] || fail "a refused injector filled slots of node $other_node"
      park_slots "$other_node"
      cp "$work/pending.before" "$work/other.before"
      first=false
    fi
  done

  wait_exit "$(client_process client)" 90
  [ "$exit_status" -eq 0 ] || fail "the client exited $exit_status"
  local last_second
  last_second=$(date +%s)
  if $windows; then
    expect_size "$work/client.out" "$bytes"
    expect_global_header "$work/client.out"
    decode_capture "$work/client.out" "$work/client.fields"
  else
    cp "$work/client.out" "$work/client.fields"
  fi
  check_records "$work/client.fields" "$work/expected" "$first_second" "$last_second"

  slot_tool pending "$other_node"
  cmp -s "$work/slot_tool.out" "$work/other.before" ||
    fail "node $other_node's pending slots changed: $(diff "$work/other.before" "$work/slot_tool.out" | head -5)"
  slot_tool pending "$node"
  [ ! -s "$work/slot_tool.out" ] || fail "node $node still has pending slots: $(head -3 "$work/slot_tool.out")"
  running relay || fail "the relay ended"
  wait_for_console relay "$(left_noticed "$node")" 60
  expect_console relay "$created$waiting$connected$header_sent$(left_noticed "$node")"
  note "$total packets in $((last_second - first_second)) s"
}

case_empty_scans() {
  : >"$work/expected"
  local record
  record=$(record_bytes 17 100)
  relay_up relay "$node"
  start_raw_client client
  wait_for_console relay "$header_sent" 30
  local i
  for i in 1 2 3; do
    slot_tool signal "$node"
    sleep 0.2
  done
  expect_size "$work/client.out" 24
  expect_console relay "$created$waiting$connected$header_sent"

  inject "$work/expected" --node "$node" --udp --src 10.21.0.1:1000 --dst 10.21.0.2:2000 --size 100 --count 5
  wait_for_size "$work/client.out" $((24 + 5 * record)) 30

  slot_tool malformed "$node"
  local slot
  slot=$(sed -n 's/^slot \([0-9]*\)$/\1/p' "$work/slot_tool.out")
  wait_for_console relay "Dropped slot $slot: malformed payload ring (" 30
  slot_tool pending "$node"
  [ ! -s "$work/slot_tool.out" ] || fail "the malformed slot was not released: $(cat "$work/slot_tool.out")"

  inject "$work/expected" --node "$node" --udp --src 10.21.0.1:1000 --dst 10.21.0.2:2000 --size 100 --count 5
  expect_client_capture $((24 + 10 * record))

  console_of relay >"$work/relay.console"
  local dropped
  dropped=$(LC_ALL=C grep -ac 'Dropped slot' "$work/relay.console" || true)
  [ "$dropped" -eq 1 ] || fail "the malformed slot was reported $dropped times"
  # The one report, whole: a single line from "Dropped" to its "\n\r".
  local report
  report=$(LC_ALL=C sed -n 's/^\r\{0,1\}\(Dropped slot .*\)$/\1/p' "$work/relay.console")
  [[ $report == "Dropped slot $slot: malformed payload ring ("*")" ]] ||
    fail "the malformed slot was reported as $(printf %q "$report")"
  expect_console relay "$created$waiting$connected$header_sent$report"$'\n\r'
}

# last_sequence FILE PAYLOAD_SIZE: the first 8 payload bytes of the last
# record of a capture of equal-sized UDP records, as a decimal number (text:
# while a record is still arriving the bytes may be anything), or none.
last_sequence() {
  local size
  size=$(stat -c %s "$1")
  [ "$size" -gt 24 ] || { echo none; return; }
  tail -c "$2" "$1" | head -c 8 | od -An -v -tu1 |
    awk '{ for (i = 1; i <= NF; i++) q = q * 256 + $i } END { printf "%.0f\n", q }'
}

# flow_expected FILE PORT FIRST LAST SIZE: the records of one injector run
# from 10.22.0.1:PORT, packets FIRST to LAST.
flow_expected() { expected_run "$1" 17 "10.22.0.1:$2" 10.22.0.2:4001 "$5" "$3" "$4"; }

# check_first_client BYTES RECORD SIZE FROM TO: the first client of the
# client-change cases read BYTES: the global header and then 20 whole records
# of RECORD bytes (packets 0-19 of SIZE), stamped between FROM and TO.
check_first_client() {
  expect_size "$work/first.out" "$1"
  expect_global_header "$work/first.out"
  head -c $((24 + 20 * $2)) "$work/first.out" >"$work/first.whole"
  decode_capture "$work/first.whole" "$work/first.fields"
  : >"$work/first.expected"
  flow_expected "$work/first.expected" 4000 0 19 "$3"
  check_records "$work/first.fields" "$work/first.expected" "$4" "$5"
}

case_client_change() {
  $windows && fail "client_change runs on Linux only"
  [ -x "$fifo_reader" ] || fail "--fifo-reader is required"
  local size=1000 record
  record=$(record_bytes 17 $size)
  local flow_a=(--udp --src 10.22.0.1:4000 --dst 10.22.0.2:4001 --size $size)
  local flow_b=(--udp --src 10.22.0.1:4002 --dst 10.22.0.2:4001 --size $size)
  local count_a=400 count_b=3000
  # A FIFO holds 16 pages.
  local pipe_capacity=$((16 * $(getconf PAGESIZE)))
  relay_up relay "$node"

  # Client 1 reads the global header and 20.5 records, then stops reading
  # while the relay fills its pipe, and leaves.
  local first_bytes=$((24 + 20 * record + record / 2))
  with_input first
  start first "$fifo_reader" "$pipe_name" "$first_bytes"
  wait_for_console relay "$header_sent" 30
  run_program inject_a "$inject_program" --node "$node" --max-wait 60 --count $count_a "${flow_a[@]}"
  wait_for_size "$work/first.out" "$first_bytes" 30
  # The client takes nothing more and the relay, with records to write, says
  # so after a second: by then it had filled the pipe.
  wait_for_console relay "$stalled" 30
  send_line first
  wait_exit first 30
  [ "$exit_status" -eq 0 ] || fail "fifo_reader exited $exit_status: $(cat "$work/first.err")"
  local unread
  unread=$(sed -n 's/^unread \([0-9]*\)$/\1/p' "$work/first.err")
  # What sat unread dies with the client; the record the relay was writing
  # when the client left, and every later one, go to the next client.
  local resent=$(((first_bytes + unread - 24) / record))

  # Client 2, a live tshark, gets the rest of the first run, then is killed
  # while a second, paced run goes on.
  wait_for_console relay "$waiting" 30 2
  start second "${tshark_command[@]}" -i "$pipe_name" -l
  local rest_a=$((count_a - resent))
  wait_for_lines "$work/second.out" "$rest_a" 30
  run_program inject_b "$inject_program" --node "$node" --max-wait 60 --rate 1500 \
    --count $count_b "${flow_b[@]}"
  wait_for_lines "$work/second.out" $((rest_a + 100)) 30
  stop second

  # Client 3 takes the rest.
  wait_for_console relay "$waiting" 30 3
  start third cat "$pipe_name"
  local run
  for run in inject_a inject_b; do
    wait_exit $run 90
    [ "$exit_status" -eq 0 ] || fail "brellowin-inject ($run) exited $exit_status: $(tail -2 "$work/$run.err")"
  done
  local deadline=$((SECONDS + 30))
  while [ "$(last_sequence "$work/third.out" $size)" != $((count_b - 1)) ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the last client never got packet $((count_b - 1))"
    sleep 0.05
  done
  sleep 0.2
  stop third
  # The first loss is followed by the stall's count, so it does not match.
  wait_for_console relay "$(left_noticed "$node")" 60 2
  local last_second
  last_second=$(date +%s)

  # Client 1: the global header and its 20 whole records.
  check_first_client "$first_bytes" "$record" "$size" "$first_second" "$last_second"

  # Client 2: the first run from exactly the resent record on, then the
  # start of the second. What it had taken from the pipe is what its dumpcap
  # had saved for tshark (killed, the file may end mid-packet).
  local saved taken shown
  saved=$(ls "$work"/wireshark_*.pcapng)
  "${tshark_command[@]}" -r "$saved" >"$work/second.taken" 2>/dev/null || true
  taken=$(($(wc -l <"$work/second.taken") - rest_a))
  head -n "$(wc -l <"$work/second.out")" "$work/second.out" >"$work/second.fields"
  shown=$(($(wc -l <"$work/second.fields") - rest_a))
  [ "$taken" -ge "$shown" ] || fail "tshark showed $shown packets of the second run, its dumpcap saved $taken"
  : >"$work/second.expected"
  flow_expected "$work/second.expected" 4000 "$resent" $((count_a - 1)) $size
  flow_expected "$work/second.expected" 4002 0 $((taken - 1)) $size
  check_records "$work/second.taken" "$work/second.expected" "$first_second" "$last_second"
  head -n $((rest_a + shown)) "$work/second.expected" >"$work/second.shown"
  check_records "$work/second.fields" "$work/second.shown" "$first_second" "$last_second"

  # Client 3: a fresh global header, then the second run from after what
  # client 2 had taken to its end, none twice. Between the two only what
  # sat in the pipe or in dumpcap's own buffers is gone: allow two pipes'
  # worth.
  expect_global_header "$work/third.out"
  decode_capture "$work/third.out" "$work/third.fields"
  local start3
  start3=$(awk -F'\t' 'NR == 1 { q = 0; for (i = 1; i <= 16; i++) q = q * 16 + index("0123456789abcdef", substr($23, i, 1)) - 1; print q }' "$work/third.fields")
  [ "$start3" -ge "$taken" ] || fail "client 3 starts at packet $start3 of the second run, which client 2 had taken"
  [ $(((start3 - taken) * record)) -le $((2 * pipe_capacity)) ] ||
    fail "$((start3 - taken)) packets went missing between clients 2 and 3"
  : >"$work/third.expected"
  flow_expected "$work/third.expected" 4002 "$start3" $((count_b - 1)) $size
  check_records "$work/third.fields" "$work/third.expected" "$first_second" "$last_second"

  # Each lost client reported once, each new one given a global header.
  local lost
  lost=$(lost_line 32)
  expect_console relay "$created$waiting$connected$header_sent$stalled$lost$stall_left$waiting$connected$header_sent$lost$waiting$connected$header_sent$lost$waiting"
  note "client 1 left with $unread bytes unread, client 2 got the first run from $resent;" \
    "client 2 took the second run's 0..$((taken - 1)), client 3 from $start3"
}

# The Windows flavour of client_change: pipe_client leaves after a number of
# bytes; what the pipe still held is not measurable from here, so the gap
# is bounded by the pipe's two buffers (the relay's out and the client's
# in, 64 KiB each).
case_client_leaves() {
  $windows || fail "client_leaves runs on Windows; client_change covers Linux"
  local size=1000 count=400 record
  record=$(record_bytes 17 $size)
  relay_up relay "$node"
  local first_bytes=$((24 + 20 * record + record / 2))
  start_raw_client first "$first_bytes"
  wait_for_console relay "$header_sent" 60
  run_program inject "$inject_program" --node "$node" --max-wait 60 --count $count \
    --udp --src 10.22.0.1:4000 --dst 10.22.0.2:4001 --size $size
  wait_exit "$(client_process first)" 60
  [ "$exit_status" -eq 0 ] || fail "the first client exited $exit_status"
  wait_for_console relay "$waiting" 60 2
  start_raw_client second
  wait_exit inject 90
  [ "$exit_status" -eq 0 ] || fail "brellowin-inject exited $exit_status: $(tail -2 "$work/inject.err")"
  local deadline=$((SECONDS + 60))
  while [ "$(last_sequence "$work/second.out" $size)" != $((count - 1)) ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the second client never got packet $((count - 1))"
    sleep 0.05
  done
  stop "$(client_process second)"
  wait_for_console relay "Error communicating to the client due to the connection lost [err: " 60 2
  local last_second
  last_second=$(date +%s)

  check_first_client "$first_bytes" "$record" "$size" "$first_second" "$last_second"

  expect_global_header "$work/second.out"
  decode_capture "$work/second.out" "$work/second.fields"
  local resent
  resent=$(awk -F'\t' 'NR == 1 { q = 0; for (i = 1; i <= 16; i++) q = q * 16 + index("0123456789abcdef", substr($23, i, 1)) - 1; print q }' "$work/second.fields")
  [ "$resent" -ge 20 ] || fail "the second client starts at packet $resent, which the first one had"
  [ $(((resent - 20) * record)) -le $((2 * 65536 + record)) ] ||
    fail "$((resent - 20)) packets went missing between the clients, more than the pipe held"
  : >"$work/second.expected"
  flow_expected "$work/second.expected" 4000 "$resent" $((count - 1)) $size
  check_records "$work/second.fields" "$work/second.expected" "$first_second" "$last_second"

  local said error
  said=$(console_of relay)
  error=$(grep -ao 'connection lost \[err: [0-9]*\]' <<<"$said" | head -1 | tr -dc 0-9)
  [ -n "$error" ] || fail "the relay did not report the lost client"
  expect_console relay "$created$waiting$connected$header_sent$(lost_line "$error")$waiting$connected$header_sent$(left_noticed "$node")"
  note "the first client had 0..19 and part of 20; the second got $resent..$((count - 1)); [err: $error]"
}

case_second_relay() {
  : >"$work/expected"
  local record parked=$(((node + 1) % 256))
  record=$(record_bytes 17 64)
  relay_up first "$node"
  # Held by the first relay, which waits for a client.
  inject "$work/expected" --node "$node" --udp --src 10.23.0.1:1 --dst 10.23.0.2:2 --size 64 --count 10
  # Slots of a node that no relay drains: a reset would empty them.
  park_slots "$parked"

  run_program second "$relay_program" "$node"
  wait_exit second 60
  [ "$exit_status" -eq 1 ] || fail "the second relay exited $exit_status, expected 1"
  local said error_pattern='[0-9]+'
  # ERROR_PIPE_BUSY
  $windows && error_pattern=231
  said=$(console_of second; echo x)
  said=${said%x}
  [[ $said =~ ^Error\ creating\ pipe!\ \[err:\ $error_pattern\]$'\n\r'(.*)$ ]] &&
    [ "${BASH_REMATCH[1]}" = "Another relay already serves node $node on $pipe_name: end it first, or start this one for another node."$'\n\r' ] ||
    fail "the second relay printed $(printf %q "$said"), expected \"Error creating pipe! [err: N]\" and that another relay serves node $node"
  note "the second relay said $(printf %q "$said")"
  slot_tool pending "$parked"
  cmp -s "$work/slot_tool.out" "$work/pending.before" ||
    fail "the second relay changed the pending slots: $(diff "$work/pending.before" "$work/slot_tool.out" | head -5)"

  start_raw_client client $((24 + 20 * record))
  wait_for_size "$work/client.out" $((24 + 10 * record)) 30
  inject "$work/expected" --node "$node" --udp --src 10.23.0.1:1 --dst 10.23.0.2:2 --size 64 --count 10
  expect_client_capture $((24 + 20 * record))
  running first || fail "the first relay ended"
  # pipe_client leaves after its bytes; cat stays.
  local left=""
  if $windows; then
    left=$(left_noticed "$node")
    wait_for_console first "$left" 60
  fi
  expect_console first "$created$waiting$connected$header_sent$left"
}

case_startup_order() {
  # A first relay makes the slot area usable (a new area has no free slot),
  # then another node gets slots for which no relay runs.
  relay_up first "$node"
  park_slots "$other_node"
  # A relay for the next node starts while a producer holds the mutex.
  local next=$((node + 1))
  with_input holder
  run_program holder "$slot_tool_program" hold "$node"
  wait_for_console holder "locked" 60
  run_program second "$relay_program" "$next"
  wait_for_console second "$created" 60
  sleep 0.5
  # The pipe is there; the reset, and so the wait for a client, is not.
  expect_console second "$created"
  send_line holder
  wait_for_console second "$(waiting_for "$next")" 30
  wait_exit holder 30
  slot_tool pending "$other_node"
  cmp -s "$work/slot_tool.out" "$work/pending.before" ||
    fail "the relay's start-up changed node $other_node's pending slots: $(diff "$work/pending.before" "$work/slot_tool.out" | head -5)"
  expect_console second "$created$(waiting_for "$next")"
  running first || fail "the first relay ended"
}

case_start_keeps() {
  local next=$((node + 1)) record
  record=$(record_bytes 17 64)
  # Packets that wait while no relay serves their nodes (a relay restarted,
  # another one starting meanwhile), beside two broken slots of the node.
  # The next node's relay makes a new area usable (it has no free slot) and
  # keeps it (a Windows section ends with its last handle).
  relay_up keeper "$next"
  park_slots "$other_node"
  slot_tool park "$node"
  slot_tool half "$node"
  slot_tool malformed "$node"
  run_program relay "$relay_program" "$node"
  local kept eol=$'\n\r'
  kept="Emptied 1 slot that was not well-formed (a flag, a capacity or an index out of range).$eol"
  kept+="Emptied 1 slot of node $node that a relay had begun to drain when it ended.$eol"
  kept+="10 packets wait for node $node: they go to the first client.$eol"
  wait_for_console relay "$created$kept$waiting" 60
  slot_tool pending "$other_node"
  cmp -s "$work/slot_tool.out" "$work/pending.before" ||
    fail "the relay's start-up changed node $other_node's pending slots: $(diff "$work/pending.before" "$work/slot_tool.out" | head -5)"

  start_raw_client client $((24 + 10 * record))
  wait_for_size "$work/client.out" $((24 + 10 * record)) 30
  sleep 0.3
  expect_size "$work/client.out" $((24 + 10 * record))
  expect_global_header "$work/client.out"
  decode_capture "$work/client.out" "$work/client.fields"
  local ports
  ports=$(cut -f19 "$work/client.fields" | tr '\n' ' ')
  [ "$ports" = "1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 " ] ||
    fail "the first client got the waiting packets from source ports $ports, expected 1000..1009 in order"
  slot_tool pending "$node"
  [ ! -s "$work/slot_tool.out" ] || fail "node $node still has pending slots: $(head -3 "$work/slot_tool.out")"
  running relay || fail "the relay ended"
  running keeper || fail "the next node's relay ended"
}

# restore_mode FILE: puts back the mode FILE had when keep_mode saw it.
declare -A kept_modes=()
keep_mode() {
  kept_modes[$1]=$(stat -c %a "$1")
  at_exit "restore_mode $1"
}
restore_mode() { [ -z "${kept_modes[$1]:-}" ] || chmod "${kept_modes[$1]}" "$1"; }

# start_capture NAME BYTES COUNT: the capture client of the session cases,
# trying as a capture tool does: tshark on Linux, for COUNT packets;
# pipe_client --one-shot on Windows, for BYTES bytes. Its process is
# $(client_process NAME); on Windows its capture is NAME.out.
start_capture() {
  if $windows; then
    start "$1.client" "${runner[@]}" "$pipe_client" "$pipe_name" "$work/$1.out" \
      --max-bytes "$2" --max-seconds 120 --connect-seconds 60 --one-shot
  else
    start "$1" "${tshark_command[@]}" -i "$pipe_name" -l -c "$3"
  fi
}

# check_capture NAME EXPECTED: what the capture client NAME got is exactly
# the records of EXPECTED, after a global header.
check_capture() {
  if $windows; then
    expect_global_header "$work/$1.out"
    decode_capture "$work/$1.out" "$work/$1.fields"
  else
    cp "$work/$1.out" "$work/$1.fields"
  fi
  check_records "$work/$1.fields" "$2" "$first_second" "$(date +%s)"
}

case_quiet_restart() {
  local rounds=10 size=200 count=3 record
  $windows && rounds=5
  record=$(record_bytes 17 $size)
  local lost
  lost=$(lost_line "$(broken_pipe_error)")
  relay_up relay "$node"
  local round started left header_ms=() notice_ms=()
  local said="$created$waiting"
  started=$(now_ms)
  start_capture round1 $((24 + count * record)) $count
  for ((round = 1; round <= rounds; round++)); do
    wait_for_console relay "$header_sent" 60 "$round"
    header_ms+=($(($(now_ms) - started)))
    : >"$work/round$round.expected"
    inject "$work/round$round.expected" --node "$node" --udp --src 10.31.0.1:$((4000 + round)) \
      --dst 10.31.0.2:53 --size $size --count $count
    wait_exit "$(client_process "round$round")" 60
    [ "$exit_status" -eq 0 ] || fail "client $round exited $exit_status"
    left=$(now_ms)
    # The next client at once, as a restart does, while the relay still
    # believes this one connected.
    if [ "$round" -lt "$rounds" ]; then
      started=$(now_ms)
      start_capture "round$((round + 1))" $((24 + count * record)) $count
    fi
    check_capture "round$round" "$work/round$round.expected"
    # No packet follows: only a look at the pipe can tell the client left.
    wait_for_console relay "$lost" 60 "$round"
    notice_ms+=($(($(now_ms) - left)))
    said+="$connected$header_sent$lost$waiting"
  done
  wait_for_console relay "$said" 30
  expect_console relay "$said"
  running relay || fail "the relay ended"
  local connects=""
  if $windows; then
    connects="; connected after (ms): $(grep -aho 'connected after [0-9]*' "$work"/round*.client.out 2>/dev/null | tr -dc '0-9\n' | tr '\n' ' ')"
  fi
  note "$rounds clients, $((rounds - 1)) of them restarts in a quiet period, all served;" \
    "client start to header (ms): ${header_ms[*]};" \
    "client gone to noticed (ms): ${notice_ms[*]}$connects"
}

case_early_client() {
  local rounds=3 size=120 count=4 record
  record=$(record_bytes 17 $size)
  local round
  for ((round = 1; round <= rounds; round++)); do
    # The relay's start-up waits for the shared mutex after creating its pipe.
    with_input "holder$round"
    run_program "holder$round" "$slot_tool_program" hold "$node"
    wait_for_console "holder$round" "locked" 60
    run_program "relay$round" "$relay_program" "$node"
    wait_for_console "relay$round" "$created" 60
    start_capture "early$round" $((24 + count * record)) $count
    if $windows; then
      # Its one open took the pipe before the relay's first wait.
      wait_for_console "early$round.client" "connected after" 60
    fi
    expect_console "relay$round" "$created"
    send_line "holder$round"
    wait_exit "holder$round" 30
    wait_for_console "relay$round" "$header_sent" 60
    : >"$work/early$round.expected"
    inject "$work/early$round.expected" --node "$node" --udp --src 10.32.0.1:$((6000 + round)) \
      --dst 10.32.0.2:53 --size $size --count $count
    wait_exit "$(client_process "early$round")" 60
    [ "$exit_status" -eq 0 ] || fail "early client $round exited $exit_status"
    check_capture "early$round" "$work/early$round.expected"
    wait_for_console "relay$round" "$(left_noticed "$node")" 60
    expect_console "relay$round" "$created$waiting$connected$header_sent$(left_noticed "$node")"
    stop "relay$round"
  done
  note "$rounds early clients, trying once each, all served"
}

case_failed_connect() {
  $windows && fail "failed_connect runs on Linux only"
  local size=90 count=5
  relay_up relay "$node"
  # Signalled while the relay waits for a client.
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.34.0.1:7 --dst 10.34.0.2:8 --size $size --count $count
  # A FIFO that others may open is refused, once a reader has opened it and
  # at every try after that.
  keep_mode "$pipe_name"
  chmod 660 "$pipe_name"
  start reader cat "$pipe_name"
  local refused=$'Error in pipe connection [err: 13]\n\r'
  # The first pause ends at once, on the pending signal; the later ones
  # last their time-out, and the wait is tried again with no traffic at all.
  wait_for_console relay "$refused" 30 2
  local second_refusal
  second_refusal=$(now_ms)
  wait_for_console relay "$refused" 30 4
  local retry_ms=$((($(now_ms) - second_refusal) / 2))
  # The refused reader waits in its open; it goes before the FIFO is private
  # again, or it would be the client.
  stop reader
  chmod 600 "$pipe_name"
  start client "${tshark_command[@]}" -i "$pipe_name" -l -c $count
  wait_exit client 60
  [ "$exit_status" -eq 0 ] || fail "tshark exited $exit_status"
  check_records "$work/client.out" "$work/expected" "$first_second" "$(date +%s)"
  wait_for_console relay "$(left_noticed "$node")" 60
  local tries
  tries=$(console_count relay "$refused")
  local expected_console="$created$waiting$refused" i
  for ((i = 1; i < tries; i++)); do expected_console+="$waiting$refused"; done
  expect_console relay "$expected_console$waiting$connected$header_sent$(left_noticed "$node")"
  note "$tries refused waits, one every $retry_ms ms while refused; the $count pending packets reached the next client"
}

# named_objects: the relay's named objects that exist (Linux).
named_objects() {
  ls -d /tmp/Brellowin* /dev/shm/BRELLOWINMONITORING* /dev/shm/sem.IPNET_* 2>/dev/null | sort || true
}

# park_slots NODE: ten ready slots for NODE, put there as a producer would
# that ignored that no relay serves it; their listing is kept in
# pending.before.
park_slots() {
  slot_tool park "$1"
  slot_tool pending "$1"
  cp "$work/slot_tool.out" "$work/pending.before"
  [ "$(wc -l <"$work/pending.before")" -eq 10 ] ||
    fail "node $1 has $(wc -l <"$work/pending.before") parked slots, expected 10"
}

case_information() {
  : >"$work/expected"
  local parked=$(((node + 1) % 256))
  relay_up relay "$node"
  # Slots of a node that no relay drains: a reset would empty them.
  park_slots "$parked"
  $windows || named_objects >"$work/objects.before"

  local argument i=0 said
  for argument in -h --help '/?' --version; do
    i=$((i + 1))
    run_program "ask$i" "$relay_program" "$argument"
    wait_exit "ask$i" 60
    [ "$exit_status" -eq 0 ] || fail "brellowin-relay $argument exited $exit_status"
    said=$(console_of "ask$i")
    if [ "$argument" = --version ]; then
      [[ $said =~ ^brellowin-relay\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
        fail "brellowin-relay --version printed $(printf %q "$said")"
    else
      [[ $said == "usage: brellowin-relay [node]"* ]] ||
        fail "brellowin-relay $argument printed $(printf %q "${said:0:80}")"
      [[ $said == *"wireshark -k -i $(pipe_of 1)"* ]] ||
        fail "brellowin-relay $argument does not name this platform's pipe: $(printf %q "$said")"
    fi
  done
  if ! $windows; then
    named_objects >"$work/objects.after"
    cmp -s "$work/objects.before" "$work/objects.after" ||
      fail "asking made named objects: $(diff "$work/objects.before" "$work/objects.after" | tr '\n' ' ')"
  fi
  slot_tool pending "$parked"
  cmp -s "$work/slot_tool.out" "$work/pending.before" ||
    fail "asking changed the pending slots: $(diff "$work/pending.before" "$work/slot_tool.out" | head -5)"
  running relay || fail "the relay ended"
  expect_console relay "$created$waiting"
  note "brellowin-relay --version said: $(console_of "ask4")"
}

case $case_name in
  delivery) case_delivery ;;
  empty_scans) case_empty_scans ;;
  client_change) case_client_change ;;
  client_leaves) case_client_leaves ;;
  second_relay) case_second_relay ;;
  startup_order) case_startup_order ;;
  start_keeps) case_start_keeps ;;
  quiet_restart) case_quiet_restart ;;
  early_client) case_early_client ;;
  failed_connect) case_failed_connect ;;
  information) case_information ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
