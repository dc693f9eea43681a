#!/usr/bin/env bash
# The capture stream as real capture clients read it from the real pipe:
# capture_stream_driver serves a node's pipe, a client reads it, and tshark
# decodes what the client got.
#
#   capture_stream_client_test.sh CASE NODE --driver PROGRAM
#       [--windows "RUNNER..." --pipe-client PIPE_CLIENT]
#
# CASE
#   shapes         two clients one after the other each get the global header
#                  and records of every shape: TCP and UDP, empty, odd,
#                  largest, oversized, all ports and addresses, time fractions
#   client_leaves  a client leaves mid-stream: the loss is reported once, in
#                  its words (a further write for it reports nothing), the
#                  records it had are whole, and the next client gets a
#                  fresh, valid capture
# On Linux the clients are cat (the raw bytes) and tshark reading the FIFO
# live; with --windows the driver and our pipe_client run under RUNNER (Wine)
# and tshark checks the files pipe_client wrote.
original_arguments=("$@")
source "$(dirname "$0")/../e2e/e2e_lib.sh"

read_arguments --driver=driver --pipe-client=pipe_client -- "$@"
[ -n "$driver" ] || fail "--driver is required"
# The Windows programs meet in the build tree's own Wine prefix, whose
# wineserver must stay the one that every program of the tree shares.
$windows || isolate "$0" "${original_arguments[@]}"

begin "capture-stream-$case_name" 150
require_tshark

pipe_name=$(pipe_of "$node")
waiting=$(waiting_for "$node")

run_driver() { run_program driver "$driver" "$node" "$@"; }

# start_pipe_client NAME MAX_BYTES: our Windows client, reading into NAME.out.
start_pipe_client() {
  start "$1.client" "${runner[@]}" "$pipe_client" "$pipe_name" "$work/$1.out" \
    --max-bytes "$2" --max-seconds 90 --connect-seconds 60
}

# The records of every shape: PROTO SRC SPORT DST DPORT N FRACTION SEED.
shapes=(
  "1 10.0.0.1 40000 10.0.0.2 80 0 0 1"
  "17 10.0.0.1 5353 10.0.0.2 5353 0 1 2"
  "1 192.168.1.10 1234 192.168.1.20 4321 1 65535 3"
  "17 192.168.1.10 1234 192.168.1.20 4321 3 12345 4"
  "1 172.16.0.1 1 172.16.0.2 65535 7 999 5"
  "17 0.0.0.0 0 255.255.255.255 65535 9 2 6"
  "1 8.8.8.8 443 10.1.2.3 50000 1459 4 7"
  "17 10.1.2.3 50000 8.8.8.8 53 1460 8 8"
  "1 127.0.0.1 70000 127.0.0.1 131071 64 16 9"
  "0 10.9.9.1 1000 10.9.9.2 2000 17 32 10"
  "2 10.9.9.1 1000 10.9.9.2 2000 18 64 11"
  "6 10.9.9.1 1000 10.9.9.2 2000 19 128 12"
  "-1 10.9.9.1 1000 10.9.9.2 2000 20 256 13"
  "1 10.0.0.1 1111 10.0.0.2 2222 65495 512 14"
  "17 10.0.0.1 1111 10.0.0.2 2222 65507 1024 15"
  "1 10.0.0.3 3333 10.0.0.4 4444 65535 2048 16"
  "17 10.0.0.3 3333 10.0.0.4 4444 65535 4096 17"
  "17 10.0.0.5 7 10.0.0.6 7 100 65534 18"
)

shape_steps=()
shape_bytes=0
: >"$work/shapes.expected"
for shape in "${shapes[@]}"; do
  read -r proto src sport dst dport n fraction seed <<<"$shape"
  shape_steps+=(record "$proto" "$src" "$sport" "$dst" "$dport" "$n" "$fraction" "$seed")
  shape_bytes=$((shape_bytes + $(record_bytes "$proto" "$n")))
  echo "$proto $src $sport $dst $dport $n $fraction seed:$seed" >>"$work/shapes.expected"
done
shapes_delivered=$(printf 'record delivered\n%.0s' "${shapes[@]}")$'\n'

# Flood records: UDP 10.1.0.1:40000 -> 10.1.0.2:9, 1000 bytes, fraction 0.
flood_size=1000
flood_record=$(record_bytes 17 $flood_size)
flood_expected() { # FILE COUNT
  : >"$1"
  local q
  for ((q = 0; q < $2; q++)); do
    echo "17 10.1.0.1 40000 10.1.0.2 9 $flood_size 0 flood:$q" >>"$1"
  done
}

first_second=$(date +%s)

case_shapes() {
  if $windows; then
    # Each client reads the whole capture and leaves; the driver holds on
    # until then, since a disconnect discards what the client has not read.
    with_input driver
    run_driver connect header "${shape_steps[@]}" hold connect header "${shape_steps[@]}" hold
    local client
    for client in first second; do
      start_pipe_client "$client" $((24 + shape_bytes))
      wait_exit "$client.client" 100
      [ "$exit_status" -eq 0 ] || fail "pipe_client for the $client client exited $exit_status"
      send_line driver
    done
  else
    run_driver connect header "${shape_steps[@]}" connect header "${shape_steps[@]}"
    wait_for_console driver "$waiting" 20
    # The first client takes the raw bytes: it ends when the driver drops it.
    start first cat "$pipe_name"
    wait_exit first 60
    # The second is tshark itself, reading the pipe live until the driver ends.
    start second "${tshark_command[@]}" -i "$pipe_name" -l
    wait_exit second 60
    [ "$exit_status" -eq 0 ] || fail "live tshark exited $exit_status"
  fi
  wait_exit driver 30
  [ "$exit_status" -eq 0 ] || fail "the driver exited $exit_status"
  local last_second
  last_second=$(date +%s)

  expect_console driver "$created$waiting$connected$shapes_delivered$waiting$connected$shapes_delivered"
  expect_global_header "$work/first.out"
  expect_size "$work/first.out" $((24 + shape_bytes))
  decode_capture "$work/first.out" "$work/first.fields"
  check_records "$work/first.fields" "$work/shapes.expected" "$first_second" "$last_second"
  if $windows; then
    expect_global_header "$work/second.out"
    decode_capture "$work/second.out" "$work/second.fields"
  else
    cp "$work/second.out" "$work/second.fields"
  fi
  check_records "$work/second.fields" "$work/shapes.expected" "$first_second" "$last_second"
}

case_client_leaves() {
  local seen
  # A further record for the lost client fails without a second report.
  local after_loss=(record 17 10.1.0.1 40000 10.1.0.2 9 100 0 1)
  if $windows; then
    # The first client leaves by itself after 20 records and part of the 21st.
    seen=20
    with_input driver
    run_driver connect header flood 1000000 "$flood_size" "${after_loss[@]}" connect header "${shape_steps[@]}" hold
    start_pipe_client first $((24 + seen * flood_record + flood_record / 2))
    wait_exit first.client 100
    [ "$exit_status" -eq 0 ] || fail "pipe_client for the first client exited $exit_status"
    wait_for_console driver "flood delivered" 30
    start_pipe_client second $((24 + shape_bytes))
    wait_exit second.client 100
    [ "$exit_status" -eq 0 ] || fail "pipe_client for the second client exited $exit_status"
    send_line driver
  else
    # The first client is a live tshark, killed with its dumpcap once it has
    # shown some records; the second takes the raw bytes.
    seen=30
    run_driver connect header flood 1000000 "$flood_size" "${after_loss[@]}" connect header "${shape_steps[@]}"
    wait_for_console driver "$waiting" 20
    start first "${tshark_command[@]}" -i "$pipe_name" -l
    wait_for_lines "$work/first.out" "$seen" 30
    stop first
    wait_for_console driver "flood delivered" 30
    start second cat "$pipe_name"
    wait_exit second 60
  fi
  wait_exit driver 30
  [ "$exit_status" -eq 0 ] || fail "the driver exited $exit_status"
  local last_second
  last_second=$(date +%s)

  # One report of the loss, and the flood stopped at the failed record.
  local lost delivered error
  lost=$(console_of driver | grep -ao 'Error communicating to the client due to the connection lost \[err: [0-9]*\]' || true)
  [ "$(printf '%s' "$lost" | grep -c .)" -eq 1 ] || fail "the loss was reported $(printf '%s' "$lost" | grep -c .) times: $lost"
  error=${lost##*err: }
  error=${error%]}
  if ! $windows; then
    [ "$error" -eq 32 ] || fail "the loss was reported with error $error, expected EPIPE (32)"
  fi
  note "the loss was reported with error $error"
  delivered=$(console_of driver | tr -d '\r' | sed -n 's/^flood delivered \([0-9]*\)$/\1/p')
  [ -n "$delivered" ] || fail "the driver did not report its flood"
  [ "$delivered" -ge "$seen" ] || fail "the flood delivered $delivered records, yet the client saw $seen"
  expect_console driver "$created$waiting$connected$(printf \
    'Error communicating to the client due to the connection lost [err: %s]\n\r' "$error")flood delivered $delivered
record lost
$waiting$connected$shapes_delivered"

  # The first client's records are the flood's first ones, whole and valid.
  if $windows; then
    expect_size "$work/first.out" $((24 + seen * flood_record + flood_record / 2))
    expect_global_header "$work/first.out"
    head -c $((24 + seen * flood_record)) "$work/first.out" >"$work/first.whole"
    decode_capture "$work/first.whole" "$work/first.fields"
  else
    # Only the lines tshark finished before it was killed.
    head -n "$(wc -l <"$work/first.out")" "$work/first.out" >"$work/first.fields"
    seen=$(wc -l <"$work/first.fields")
    [ "$delivered" -ge "$seen" ] || fail "the flood delivered $delivered records, yet tshark showed $seen"
  fi
  flood_expected "$work/flood.expected" "$seen"
  check_records "$work/first.fields" "$work/flood.expected" "$first_second" "$last_second"

  # The next client starts from a fresh global header with a valid capture.
  expect_global_header "$work/second.out"
  expect_size "$work/second.out" $((24 + shape_bytes))
  decode_capture "$work/second.out" "$work/second.fields"
  check_records "$work/second.fields" "$work/shapes.expected" "$first_second" "$last_second"
}

case $case_name in
  shapes) case_shapes ;;
  client_leaves) case_client_leaves ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
