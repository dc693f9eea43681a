#!/usr/bin/env bash
# The Windows build under Wine: a producer killed while it holds the shared
# mutex (the relay and the next producer go on), and a capture client that
# leaves mid-stream, having read all it was sent, replaced by another with
# nothing lost. pipe_client.exe saves each capture to a file; tshark checks
# them here on the host.
#
#   windows_faults.sh RELAY_EXE FAULT_PRODUCER_EXE PIPE_CLIENT_EXE "RUNNER..."
# RUNNER runs a Windows program (cmake/wine-run --prefix DIR).
source "$(dirname "$0")/../e2e/e2e_lib.sh"

relay_exe=$1
producer_exe=$2
client_exe=$3
read -ra runner <<<"$4"
windows=true
node=218
batch=300
pipe_name=$(pipe_of "$node")

begin faults-windows 290
require_tshark

stream_bytes() {
  "${runner[@]}" "$producer_exe" stream-bytes --id 1 --first-seq "$1" \
    --count "$batch" | tr -d '\r'
}

# check_capture FILE FIRST: tshark reads the whole file without a complaint,
# every checksum is right, and it holds packets FIRST .. FIRST+batch-1 of
# producer 1, in order.
check_capture() {
  local name=${1##*/}
  decode_capture "$1" "$work/$name.fields"
  if grep -v 'Running as user "root"' "$work/$name.fields.err" | grep -q .; then
    fail "tshark complained about $1: $(cat "$work/$name.fields.err")"
  fi
  check_sequence "$work/$name.fields" 1 "$2" "$batch"
}

first_bytes=$(stream_bytes 0)
second_bytes=$(stream_bytes "$batch")

run_program relay "$relay_exe" "$node"
wait_for_console relay "$(waiting_for "$node")" 120

# An option the relay does not know gets the usage and opens nothing.
run_program option "$relay_exe" /h
wait_exit option 120
[ "$exit_status" -eq 2 ] || fail "the relay given /h exited $exit_status, not 2"
[ ! -s "$work/option.out" ] || fail "the relay given /h wrote to standard output"
tr -d '\r' <"$work/option.err" | grep -qxF "brellowin-relay: unknown option /h" ||
  fail "the relay given /h said: $(cat "$work/option.err")"

run_program client-1 "$client_exe" "$pipe_name" "$work/first.pcap" --max-bytes "$first_bytes" \
  --max-seconds 120
wait_for_console relay "$header_sent" 60
run_program producer-1 "$producer_exe" send --node "$node" --id 1 --count "$batch"
run_to_end producer-1 60
# The first client leaves once it has read all of the first batch: the
# pipe is empty as it goes.
run_to_end client-1 60

# A producer dies holding the mutex; the next one waits for it, then goes
# on once Windows hands it the abandoned mutex, and so does the relay.
run_program holder "$producer_exe" hold-lock
wait_for_console holder "locked" 60
run_program producer-2 "$producer_exe" send --node "$node" --id 1 --first-seq "$batch" \
  --count "$batch"
sleep 1
running producer-2 || fail "the second producer did not wait for the held mutex"
stop holder
run_to_end producer-2 60

# The relay found the first client gone, while idle or at its first write
# of the second batch (a packet it then kept): the next client gets the
# whole batch.
wait_for_console relay "Error communicating to the client due to the connection lost [err: " 30
run_program client-2 "$client_exe" "$pipe_name" "$work/second.pcap" --max-bytes "$second_bytes" \
  --max-seconds 120
run_to_end client-2 60
running relay || fail "the relay ended"

check_capture "$work/first.pcap" 0
check_capture "$work/second.pcap" "$batch"
# The second client has left as well, which the idle relay notices too.
count_losses() {
  tr -d '\r' <"$work/relay.out" |
    grep -c "Error communicating to the client due to the connection lost \[err: [0-9]*\]$" || true
}
wait_for_console relay "Error communicating to the client due to the connection lost [err: " 60 2
losses=$(count_losses)
[ "$losses" -eq 2 ] || fail "$losses connection-lost lines, not 2"
headers=$(tr -d '\r' <"$work/relay.out" | grep -c "^Wrote pcap global header.$" || true)
[ "$headers" -eq 2 ] || fail "$headers global headers, not 2"

echo "FIGURES | Windows build under Wine: producer killed holding the mutex, client replaced |" \
     "tried 2 | sent $((2 * batch)) | delivered $((2 * batch)) | lost 0 | duplicated 0 |" \
     "relay took the abandoned mutex; the second client got every packet of the second batch"

# A client that never reads (stopped once connected) on node 67, beside
# node 68: node 68's producer is not held up and its client gets every
# packet, while node 67's producer sends ten times the area's slots and is
# never refused; node 67's relay says once that its client stalled, and how
# many of its oldest records it dropped when that client goes.
stalled_node=67
beside_node=68
flood=10000
run_program relay-67 "$relay_exe" "$stalled_node"
run_program relay-68 "$relay_exe" "$beside_node"
wait_for_console relay-67 "$(waiting_for "$stalled_node")" 120
wait_for_console relay-68 "$(waiting_for "$beside_node")" 120
run_program stalled "$client_exe" "$(pipe_of "$stalled_node")" "$work/stalled.pcap" \
  --max-seconds 300
wait_for_console relay-67 "$header_sent" 60
kill -STOP "${started_pids[stalled]}"
batch=1000
beside_bytes=$(stream_bytes 0)
run_program beside "$client_exe" "$(pipe_of "$beside_node")" "$work/beside.pcap" \
  --max-bytes "$beside_bytes" --max-seconds 300
wait_for_console relay-68 "$header_sent" 60
run_program flood "$producer_exe" send --node "$stalled_node" --id 2 --count "$flood" \
  --sizes mixed --timeout-ms 60000
wait_for_console relay-67 "The client has taken nothing for 1000 ms: dropping the oldest records" 120
run_program paced "$producer_exe" send --node "$beside_node" --id 1 --count "$batch" \
  --rate 1000 --timeout-ms 60000
run_to_end paced 120
run_to_end flood 300
run_to_end beside 120
check_capture "$work/beside.pcap" 0
longest=$(tr -d '\r' <"$work/paced.out" | sed -n 's/^longest submit \([0-9]*\) us$/\1/p')
kill -CONT "${started_pids[stalled]}" 2>/dev/null || true
stop stalled
wait_for_console relay-67 "records were dropped while it took nothing." 60
dropped=$(tr -d '\r' <"$work/relay-67.out" |
  sed -n 's/^The client [a-z ]*; \([0-9]*\) records were dropped while it took nothing.$/\1/p' | head -1)
[ -n "$dropped" ] && [ "$dropped" -gt 0 ] || fail "the stalled relay dropped no records"
stalls=$(tr -d '\r' <"$work/relay-67.out" | grep -c "^The client has taken nothing" || true)
[ "$stalls" -eq 1 ] || fail "the stall was said $stalls times, not once"
running relay-67 || fail "the stalled node's relay ended"
running relay-68 || fail "the other node's relay ended"
echo "FIGURES | Windows build under Wine: a client that never reads, beside another node |" \
     "tried 1 | sent $((flood + batch)) | delivered $batch beside | lost 0 beside | duplicated 0 |" \
     "longest submit on the other node $longest us; the stalled relay dropped $dropped of its oldest records"
