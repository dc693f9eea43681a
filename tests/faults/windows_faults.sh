#!/usr/bin/env bash
# The Windows build under Wine: a producer killed while it holds the shared
# mutex (the relay and the next producer go on), and a capture client that
# leaves mid-stream, having read all it was sent, replaced by another with
# nothing lost. pipe_client.exe saves each capture to a file; tshark checks
# them here on the host.
#
#   windows_faults.sh RELAY_EXE FAULT_PRODUCER_EXE PIPE_CLIENT_EXE "RUNNER..."
# RUNNER runs a Windows program (cmake/wine-run --prefix DIR).
set -euo pipefail

relay_exe=$1
producer_exe=$2
client_exe=$3
read -ra runner <<<"$4"
node=218
batch=300
pipe_name="\\\\.\\pipe\\Brellowin$node"

work=$(mktemp -d "${TMPDIR:-/tmp}/brellowin-faults-windows-XXXXXX")
pids=()
passed=false
finish() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if $passed; then rm -rf "$work"; else echo "kept for inspection: $work"; fi
}
trap finish EXIT

fail() {
  echo "FAILED: $*"
  for log in "$work"/*.out; do
    [ -f "$log" ] && { echo "--- $(basename "$log")"; tr -d '\r' <"$log"; }
  done
  exit 1
}

# Starts a Windows program in the background; its pid (the Wine process
# itself, which wine-run becomes) goes to the variable named first.
start() {
  local var=$1 name=$2
  shift 2
  "${runner[@]}" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "$var" '%s' "$!"
}

# wait_for NAME TEXT SECONDS: TEXT in NAME's output, carriage returns dropped
# (the Windows C runtime adds one before every line feed).
wait_for() {
  local name=$1 text=$2 deadline=$((SECONDS + $3))
  until tr -d '\r' <"$work/$name.out" | grep -qF -- "$text"; do
    [ $SECONDS -lt $deadline ] || fail "$name never said: $text"
    sleep 0.1
  done
}

# wait_exit PID SECONDS: waits for the process and fails unless it exited 0.
wait_exit() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "process $pid did not finish"
    sleep 0.1
  done
  wait "$pid" || fail "process $pid exited with status $?"
}

stream_bytes() {
  "${runner[@]}" "$producer_exe" stream-bytes --id 1 --first-seq "$1" \
    --count "$batch" | tr -d '\r'
}

# check_capture FILE FIRST: tshark reads the whole file, every checksum is
# right, and it holds packets FIRST .. FIRST+batch-1 of producer 1, in order.
check_capture() {
  local file=$1 first=$2 fields status
  fields=$(tshark -n -r "$file" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE \
             -o tcp.check_checksum:TRUE -T fields -e ip.checksum.status \
             -e udp.checksum.status -e tcp.checksum.status -e udp.payload -e tcp.payload \
             2>"$work/tshark.err") && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "tshark could not read $file: $(cat "$work/tshark.err")"
  if grep -v 'Running as user "root"' "$work/tshark.err" | grep -q .; then
    fail "tshark complained about $file: $(cat "$work/tshark.err")"
  fi
  awk -F'\t' -v first="$first" -v count="$batch" '
    function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
    {
      if ($1 != "1" || ($2 != "1" && $3 != "1")) { print "checksum wrong in frame " NR; bad = 1 }
      payload = $4 != "" ? $4 : $5
      gsub(":", "", payload)
      seq = hex(substr(payload, 1, 16)); producer = hex(substr(payload, 17, 4))
      if (producer != 1 || seq != first + NR - 1) { print "frame " NR ": producer " producer " seq " seq; bad = 1 }
    }
    END { if (NR != count) { print NR " packets, not " count; bad = 1 } exit bad }
  ' <<<"$fields" || fail "$file does not hold packets $first.. in order"
}

first_bytes=$(stream_bytes 0)
second_bytes=$(stream_bytes "$batch")

start relay relay "$relay_exe" "$node"
wait_for relay "Waiting for Wireshark to connect on the pipe: $pipe_name ..." 120

# A second relay for the node says that one already serves it; an option
# the relay does not know gets the usage and opens nothing.
status=0
"${runner[@]}" "$relay_exe" "$node" >"$work/second-relay.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the second relay exited $status, not 1"
said=$(tr -d '\r' <"$work/second-relay.out")
[ "$said" = "Error creating pipe! [err: 231]
Another relay already serves node $node on $pipe_name: end it first, or start this one for another node." ] ||
  fail "the second relay said: $said"
status=0
"${runner[@]}" "$relay_exe" /h >"$work/option.out" 2>"$work/option.err" || status=$?
[ "$status" -eq 2 ] || fail "the relay given /h exited $status, not 2"
[ ! -s "$work/option.out" ] || fail "the relay given /h wrote to standard output"
tr -d '\r' <"$work/option.err" | grep -qxF "brellowin-relay: unknown option /h" ||
  fail "the relay given /h said: $(cat "$work/option.err")"

start client client-1 "$client_exe" "$pipe_name" "$work/first.pcap" --max-bytes "$first_bytes" \
  --max-seconds 120
wait_for relay "Wrote pcap global header." 60
start producer producer-1 "$producer_exe" send --node "$node" --id 1 --count "$batch"
wait_exit "$producer" 60
# The first client leaves once it has read all of the first batch: the
# pipe is empty as it goes.
wait_exit "$client" 60

# A producer dies holding the mutex; the next one waits for it, then goes
# on once Windows hands it the abandoned mutex, and so does the relay.
start holder holder "$producer_exe" hold-lock
wait_for holder "locked" 60
start producer producer-2 "$producer_exe" send --node "$node" --id 1 --first-seq "$batch" \
  --count "$batch"
sleep 1
kill -0 "$producer" 2>/dev/null || fail "the second producer did not wait for the held mutex"
kill -9 "$holder"
wait "$holder" 2>/dev/null || true
wait_exit "$producer" 60

# The relay found the first client gone, while idle or at its first write
# of the second batch (a packet it then kept): the next client gets the
# whole batch.
wait_for relay "Error communicating to the client due to the connection lost [err: " 30
start client client-2 "$client_exe" "$pipe_name" "$work/second.pcap" --max-bytes "$second_bytes" \
  --max-seconds 120
wait_exit "$client" 60
kill -0 "$relay" 2>/dev/null || fail "the relay ended"

check_capture "$work/first.pcap" 0
check_capture "$work/second.pcap" "$batch"
# The second client has left as well, which the idle relay notices too.
count_losses() {
  tr -d '\r' <"$work/relay.out" |
    grep -c "Error communicating to the client due to the connection lost \[err: [0-9]*\]$" || true
}
deadline=$((SECONDS + 60))
while [ "$(count_losses)" -lt 2 ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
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
start stalled_relay relay-67 "$relay_exe" "$stalled_node"
start beside_relay relay-68 "$relay_exe" "$beside_node"
wait_for relay-67 "Waiting for Wireshark to connect on the pipe: \\\\.\\pipe\\Brellowin$stalled_node ..." 120
wait_for relay-68 "Waiting for Wireshark to connect on the pipe: \\\\.\\pipe\\Brellowin$beside_node ..." 120
start stalled stalled "$client_exe" "\\\\.\\pipe\\Brellowin$stalled_node" "$work/stalled.pcap" \
  --max-seconds 300
wait_for relay-67 "Wrote pcap global header." 60
kill -STOP "$stalled"
batch=1000
beside_bytes=$(stream_bytes 0)
start beside beside "$client_exe" "\\\\.\\pipe\\Brellowin$beside_node" "$work/beside.pcap" \
  --max-bytes "$beside_bytes" --max-seconds 300
wait_for relay-68 "Wrote pcap global header." 60
start flooder flood "$producer_exe" send --node "$stalled_node" --id 2 --count "$flood" \
  --sizes mixed --timeout-ms 60000
wait_for relay-67 "The client has taken nothing for 1000 ms: dropping the oldest records" 120
start paced paced "$producer_exe" send --node "$beside_node" --id 1 --count "$batch" \
  --rate 1000 --timeout-ms 60000
wait_exit "$paced" 120
wait_exit "$flooder" 300
wait_exit "$beside" 120
check_capture "$work/beside.pcap" 0
longest=$(tr -d '\r' <"$work/paced.out" | sed -n 's/^longest submit \([0-9]*\) us$/\1/p')
kill -CONT "$stalled" 2>/dev/null || true
kill -9 "$stalled"
wait "$stalled" 2>/dev/null || true
wait_for relay-67 "records were dropped while it took nothing." 60
dropped=$(tr -d '\r' <"$work/relay-67.out" |
  sed -n 's/^The client [a-z ]*; \([0-9]*\) records were dropped while it took nothing.$/\1/p' | head -1)
[ -n "$dropped" ] && [ "$dropped" -gt 0 ] || fail "the stalled relay dropped no records"
stalls=$(tr -d '\r' <"$work/relay-67.out" | grep -c "^The client has taken nothing" || true)
[ "$stalls" -eq 1 ] || fail "the stall was said $stalls times, not once"
kill -0 "$stalled_relay" 2>/dev/null || fail "the stalled node's relay ended"
kill -0 "$beside_relay" 2>/dev/null || fail "the other node's relay ended"
echo "FIGURES | Windows build under Wine: a client that never reads, beside another node |" \
     "tried 1 | sent $((flood + batch)) | delivered $batch beside | lost 0 beside | duplicated 0 |" \
     "longest submit on the other node $longest us; the stalled relay dropped $dropped of its oldest records"
passed=true
