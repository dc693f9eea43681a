#!/usr/bin/env bash
# The ns-3 bridge end to end: brellowin-ns3-demo against real relays, their
# capture taken by tshark through the extcap's all-nodes interface.
#
#   ns3_test.sh CASE NODE --relay R --extcap E --demo D --oracle O
#
# The demo's ns-3 nodes 0..3 map to relay nodes NODE..NODE+3.
# CASE
#   oracle         as fast as possible, with ns-3's own pcap files of every
#                  device beside the bridge: per node, the capture holds
#                  exactly the UDP and TCP packets those files show the node
#                  sending, in order, with the same addresses and ports
#   realtime       the same under ns-3's RealtimeSimulatorImpl, which takes
#                  at least the simulated time
#   keep_empty     the same with TCP segments without payload kept
#   received       the same with the packets each node receives as well
#   back_pressure  far more packets than the slot area holds, while the
#                  relays are held still: the simulation waits, and once they
#                  go on and the clients come every packet arrives; nothing
#                  is dropped
#   timeout        the same with a time-out of 1 ms: what does not fit is
#                  dropped and counted as finding no room, what was
#                  submitted arrives
#   locked         the relays run but a producer holds the shared mutex, time-out
#                  0: every packet is dropped and counted as finding the
#                  mutex held
#   no_relay       no relay runs: each node says so once, its packets are
#                  dropped and counted as having no relay, the simulation runs
#                  to its end
#   node_range     ids that map outside 0..255 are refused with a clear
#                  message before anything is opened
original_arguments=("$@")
source "$(dirname "$0")/../e2e/e2e_lib.sh"

read_arguments --relay=relay_program --extcap=extcap_program --demo=demo_program \
  --oracle=oracle --slot-tool=slot_tool_program -- "$@"
[ -n "$relay_program" ] && [ -n "$extcap_program" ] && [ -n "$demo_program" ] && [ -n "$oracle" ] &&
  [ -n "$slot_tool_program" ] || fail "--relay, --extcap, --demo, --oracle and --slot-tool are required"
isolate "$0" "${original_arguments[@]}"

begin "ns3-$case_name" 280
require_tshark
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$HOME"

nodes=("$node" $((node + 1)) $((node + 2)) $((node + 3)))

relays_up() {
  local n
  for n in "${nodes[@]}"; do start "relay.$n" "$relay_program" "$n"; done
  for n in "${nodes[@]}"; do wait_for_console "relay.$n" "$(waiting_for "$n")" 60; done
}

# signal_relays SIGNAL: STOP holds the relays still, so that they drain
# nothing (a relay drains its slots even with no client); CONT lets them go.
signal_relays() {
  local n
  for n in "${nodes[@]}"; do kill "-$1" "${started_pids[relay.$n]}"; done
}

# capture_all: tshark on brellowin-all, one line per packet in all.out.
capture_all() {
  "$extcap_program" --install >"$work/install.out" 2>"$work/install.err" ||
    fail "the extcap's --install failed: $(cat "$work/install.err")"
  start all tshark -n -l -P -w "$work/all.pcapng" -i brellowin-all
  local n
  for n in "${nodes[@]}"; do wait_for_console "relay.$n" "$connected" 60; done
}

# demo NAME ARGS...: the demo run to its end; its exit status in exit_status.
demo() {
  local name=$1
  shift
  start "$name" "$demo_program" "--offset=$node" "$@"
  wait_exit "$name" 200
}

# stat NAME NS3_NODE FIELD: one figure of the demo's closing statistics:
# submitted, skipped, empty, dropped, no_room, mutex_held, no_relay, failed,
# waited.
stat() {
  sed -n "s/^node $2 (relay $(($2 + node))): submitted \([0-9]*\), skipped \([0-9]*\) (\([0-9]*\) empty TCP segments), dropped \([0-9]*\) (no room \([0-9]*\), mutex held \([0-9]*\), no relay \([0-9]*\), failed \([0-9]*\)), waited \([0-9]*\)$/\1 \2 \3 \4 \5 \6 \7 \8 \9/p" \
    "$work/$1.out" | awk -v field="$3" '{
      split("submitted skipped empty dropped no_room mutex_held no_relay failed waited", names, " ")
      for (i = 1; i <= 9; i++) if (names[i] == field) print $i }'
}
total() {
  local sum=0 i value
  for i in 0 1 2 3; do
    value=$(stat "$1" "$i" "$2")
    [ -n "$value" ] || fail "$1 printed no statistics for node $i: $(head -c 400 "$work/$1.out")"
    sum=$((sum + value))
  done
  echo "$sum"
}

# expect_dropped_for NAME REASON: demo run NAME dropped packets, all of
# them, on every node that dropped any, for REASON (a field of stat).
expect_dropped_for() {
  local i dropped
  [ "$(total "$1" dropped)" -gt 0 ] || fail "nothing was dropped: $(cat "$work/$1.out")"
  for i in 0 1 2 3; do
    dropped=$(stat "$1" "$i" dropped)
    [ "$(stat "$1" "$i" "$2")" -eq "$dropped" ] ||
      fail "node $i: of $dropped packets dropped, not all for $2: $(cat "$work/$1.out")"
  done
}

# captured_per_node FILE: the count of packets under each node's interface
# of the all-nodes capture, "NODE COUNT" lines.
captured_of() {
  tshark -r "$work/all.pcapng" -T fields -e frame.interface_name 2>/dev/null |
    awk -v want="brellowin$1" '$1 == want { n++ } END { print n + 0 }'
}

# expect_captured_as_submitted NAME: each relay's interface of the all-nodes
# capture holds as many packets as demo run NAME submitted for its node.
expect_captured_as_submitted() {
  local i
  for i in 0 1 2 3; do
    [ "$(captured_of $((node + i)))" -eq "$(stat "$1" "$i" submitted)" ] ||
      fail "relay $((node + i)) captured $(captured_of $((node + i))) packets, node $i submitted $(stat "$1" "$i" submitted)"
  done
}

# finish_capture SUBMITTED: waits for that many packets, then stops tshark.
finish_capture() {
  wait_for_lines "$work/all.out" "$1" 120
  stop all
}

run_oracle() {
  local name=$1 extra=()
  shift
  relays_up
  capture_all
  mkdir -p "$work/pcap"
  local began ended
  began=$(date +%s%N)
  demo "$name" "--pcap=$work/pcap/demo" "$@"
  ended=$(date +%s%N)
  [ "$exit_status" -eq 0 ] || fail "the demo exited $exit_status: $(tail -3 "$work/$name.err")"
  [ "$(total "$name" dropped)" -eq 0 ] || fail "the demo dropped packets: $(cat "$work/$name.out")"
  local submitted
  submitted=$(total "$name" submitted)
  [ "$submitted" -gt 0 ] || fail "the demo submitted nothing"
  [ "$(total "$name" skipped)" -gt 0 ] || fail "the demo skipped nothing (its pings are ICMP)"
  finish_capture "$submitted"
  case " $* " in *" --keepEmpty=1 "*) extra+=(--keep-empty) ;; esac
  case " $* " in *" --received=1 "*) extra+=(--received) ;; esac
  python3 "$oracle" --pcap-prefix "$work/pcap/demo" --capture "$work/all.pcapng" --offset "$node" \
    "${extra[@]}" || fail "the relays' capture differs from ns-3's own pcap files (above)"
  note "the demo ran for $(((ended - began) / 1000000)) ms"
  elapsed_ms=$(((ended - began) / 1000000))
}

case_oracle() {
  run_oracle demo
}

case_realtime() {
  run_oracle demo --realtime=1 --duration=2.5
  # The real-time scheduler never runs ahead of the wall clock.
  [ "$elapsed_ms" -ge 2500 ] || fail "the real-time run took $elapsed_ms ms, less than its 2.5 simulated seconds"
}

case_keep_empty() {
  run_oracle demo --keepEmpty=1
  [ "$(total demo empty)" -eq 0 ] || fail "empty TCP segments were left out although kept"
}

case_received() {
  run_oracle demo --received=1
}

case_back_pressure() {
  relays_up
  # The relays are held still, so they drain nothing: the area fills.
  signal_relays STOP
  start demo "$demo_program" "--offset=$node" --bytes=1500000 --duration=8
  local deadline=$((SECONDS + 120))
  until grep -qxF "brellowin: the slot area is full: the simulation waits for the relays" "$work/demo.err"; do
    running demo || fail "the demo ended before the slot area was full: $(tail -3 "$work/demo.err")"
    [ "$SECONDS" -lt "$deadline" ] || fail "the demo never found the slot area full"
    sleep 0.05
  done
  running demo || fail "the demo did not wait for the relays"
  signal_relays CONT
  capture_all
  wait_exit demo 200
  [ "$exit_status" -eq 0 ] || fail "the demo exited $exit_status: $(tail -3 "$work/demo.err")"
  [ "$(total demo dropped)" -eq 0 ] || fail "back-pressure dropped packets: $(cat "$work/demo.out")"
  [ "$(total demo waited)" -gt 0 ] || fail "no submission waited: $(cat "$work/demo.out")"
  local submitted
  submitted=$(total demo submitted)
  [ "$submitted" -gt 1000 ] || fail "only $submitted packets: no more than the area holds"
  finish_capture "$submitted"
  expect_captured_as_submitted demo
  note "$submitted packets, $(total demo waited) submissions waited for room"
}

case_timeout() {
  relays_up
  signal_relays STOP
  demo demo --bytes=700000 --duration=8 --timeout=1
  signal_relays CONT
  [ "$exit_status" -eq 0 ] || fail "the demo exited $exit_status: $(tail -3 "$work/demo.err")"
  local submitted dropped
  submitted=$(total demo submitted)
  dropped=$(total demo dropped)
  [ "$dropped" -gt 0 ] || fail "nothing dropped although no relay drained: $(cat "$work/demo.out")"
  [ "$submitted" -le 1000 ] || fail "$submitted packets submitted into an area of 1000 slots"
  expect_dropped_for demo no_room
  ! grep -q 'dropped' "$work/demo.err" || fail "drops by time-out were reported: $(head -3 "$work/demo.err")"
  capture_all
  finish_capture "$submitted"
  expect_captured_as_submitted demo
  note "$submitted submitted, $dropped dropped"
}

case_locked() {
  relays_up
  with_input holder
  start holder "$slot_tool_program" hold "$node"
  wait_for_console holder "locked" 60
  demo demo --timeout=0
  send_line holder
  wait_exit holder 30
  [ "$exit_status" -eq 0 ] || fail "the demo exited $exit_status: $(tail -3 "$work/demo.err")"
  [ "$(total demo submitted)" -eq 0 ] || fail "packets went in under a held mutex: $(cat "$work/demo.out")"
  expect_dropped_for demo mutex_held
  ! grep -q 'dropped' "$work/demo.err" || fail "drops by time-out were reported: $(head -3 "$work/demo.err")"
  note "$(total demo dropped) dropped"
}

case_no_relay() {
  demo demo
  [ "$exit_status" -eq 0 ] || fail "the demo exited $exit_status: $(tail -3 "$work/demo.err")"
  expect_dropped_for demo no_relay
  local i n
  for i in 0 1 2 3; do
    n=$((node + i))
    [ "$(grep -cxF "brellowin: no relay serves node $n (ns-3 node $i): its packets are dropped; start one with: brellowin-relay $n" "$work/demo.err")" -eq 1 ] ||
      fail "node $i: not told once that no relay serves it: $(cat "$work/demo.err")"
    [ "$(stat demo "$i" submitted)" -eq 0 ] || fail "node $i submitted packets without a relay"
    [ "$(stat demo "$i" dropped)" -gt 0 ] || fail "node $i dropped nothing"
  done
}

case_node_range() {
  local offset id relay_node
  # The demo's ids are 0..3: the offset puts one of them just outside.
  for offset in 253 -1; do
    if [ "$offset" -gt 0 ]; then id=3; else id=0; fi
    relay_node=$((id + offset))
    start "range$offset" "$demo_program" "--offset=$offset"
    wait_exit "range$offset" 120
    [ "$exit_status" -ne 0 ] || fail "offset $offset: the demo ran although node $id maps to $relay_node"
    [ "$(cat "$work/range$offset.err")" = "brellowin: ns-3 node $id maps to relay node $relay_node, outside 0..255; no node is enabled (map the ids with SetNodeMapping or SetNodeOffset)" ] ||
      fail "offset $offset: the demo said $(printf %q "$(cat "$work/range$offset.err")")"
  done
  # Refused before the slot area was opened.
  [ -z "${BRELLOWIN_E2E_ISOLATED:-}" ] || [ -z "$(ls -A /dev/shm)" ] ||
    fail "the refused runs created the slot area"
}

"case_$case_name"
echo "PASS: $case_name"
