# Shared by the ns-3 install and package tests (sourced after e2e_lib.sh):
# the tiny simulation built as its author would, with find_package and with
# pkg-config, and both run through relays, which tshark checks.

# build_tiny_simulations [CMAKE_ARGS...]: $work/consumer/tiny_simulation and
# $work/tiny_pkg_config, from the CMake package and the pkg-config file that
# cmake and pkg-config find as they are set up.
build_tiny_simulations() {
  local source_dir
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  cmake -S "$source_dir/consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release "$@" \
    >"$work/consumer.log" 2>&1 || fail "find_package(BrellowinNs3) failed: $(tail -8 "$work/consumer.log")"
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    fail "the simulation does not build with find_package: $(grep -m5 -i error "$work/consumer.log")"
  [ "$(pkg-config --modversion brellowin-ns3)" = "$version" ] ||
    fail "pkg-config gives version $(pkg-config --modversion brellowin-ns3 2>&1) of brellowin-ns3"
  # shellcheck disable=SC2046
  c++ -std=c++17 -o "$work/tiny_pkg_config" "$source_dir/tiny_simulation.cpp" \
    $(pkg-config --cflags --libs brellowin-ns3) -lns3-internet -lns3-point-to-point -lns3-applications \
    2>"$work/tiny_pkg_config.build" ||
    fail "the simulation does not build with pkg-config: $(head -5 "$work/tiny_pkg_config.build")"
}

# run_tiny_simulations RELAY NODE: both simulations through relays NODE and
# NODE + 1, one tshark each: three requests from n0, three answers from n1,
# per simulation.
run_tiny_simulations() {
  local relay=$1 node=$2 n simulation
  for n in "$node" $((node + 1)); do
    start "relay.$n" "$relay" "$n"
    wait_for_console "relay.$n" "$(waiting_for "$n")" 60
    start "capture.$n" tshark -n -l -P -i "/tmp/Brellowin$n" -w "$work/capture.$n.pcap"
    wait_for_console "relay.$n" "$connected" 60
  done
  for simulation in "$work/consumer/tiny_simulation" "$work/tiny_pkg_config"; do
    start sim "$simulation" "$node"
    wait_exit sim 120
    [ "$exit_status" -eq 0 ] || fail "${simulation##*/} exited $exit_status: $(tail -3 "$work/sim.err")"
    grep -qx "node 0 (relay $node): submitted 3, skipped 0 (0 empty TCP segments), dropped 0 (no room 0, mutex held 0, no relay 0, failed 0), waited 0" \
      "$work/sim.out" || fail "${simulation##*/} says: $(cat "$work/sim.out")"
  done
  for n in "$node" $((node + 1)); do
    wait_for_lines "$work/capture.$n.out" 6 60
    stop "capture.$n"
    stop "relay.$n"
  done
  tiny_capture_holds "$node" 10.9.0.1 10.9.0.2 '*' 7
  tiny_capture_holds $((node + 1)) 10.9.0.2 10.9.0.1 7 '*'
}

# tiny_capture_holds NODE SRC DST SPORT DPORT: relay NODE's capture holds six
# UDP packets of 100 payload bytes from SRC:SPORT to DST:DPORT.
tiny_capture_holds() {
  tshark -r "$work/capture.$1.pcap" -T fields -e ip.src -e ip.dst -e udp.srcport -e udp.dstport \
    -e udp.length 2>/dev/null | awk -v src="$2" -v dst="$3" -v sport="$4" -v dport="$5" -F'\t' '
      { if ($1 != src || $2 != dst || ($3 != sport && sport != "*") || ($4 != dport && dport != "*") || $5 != 108) bad++; n++ }
      END { exit !(n == 6 && bad == 0) }' ||
    fail "relay $1 captured: $(tshark -r "$work/capture.$1.pcap" 2>/dev/null)"
}
