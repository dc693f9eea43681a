#!/usr/bin/env bash
# The ns-3 bridge as a simulation author meets it: the build tree installed
# into a temporary prefix, a tiny simulation built against it with
# find_package(BrellowinNs3) and with pkg-config, each run against the
# installed relays; tshark checks what they captured.
#
#   install_test.sh --build BUILD_DIR --node NODE    (NODE and NODE + 1)
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/../packaging/packaging_lib.sh"

build=""
node=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd) ;;
    --node) node=$2 ;;
    *) fail "unknown argument $1" ;;
  esac
  shift 2
done
[ -n "$build" ] && [ -n "$node" ] || fail "--build and --node are required"
isolate "$(cd "$(dirname "$0")" && pwd)/install_test.sh" --build "$build" --node "$node"
begin install-ns3 280
require_tshark
source_dir=$(cd "$(dirname "$0")" && pwd)

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(tail -5 "$work/install.log")"
libdir=$(sed -n 's/^libdir=${prefix}\///p' "$prefix"/lib*/pkgconfig/brellowin-ns3.pc 2>/dev/null | head -1)
[ -n "$libdir" ] || fail "no brellowin-ns3.pc under $prefix/lib*/pkgconfig"
expect_files "$prefix" bin/brellowin-ns3-demo include/brellowin-helper.h \
  "$libdir/libbrellowin_ns3.so" "$libdir/libbrellowin_ns3.so.${version%%.*}" \
  "$libdir/libbrellowin_ns3.so.$version" "$libdir/cmake/BrellowinNs3/BrellowinNs3Config.cmake" \
  "$libdir/cmake/BrellowinNs3/BrellowinNs3ConfigVersion.cmake" \
  "$libdir/cmake/BrellowinNs3/ns3_libraries.cmake"
soname=$(objdump -p "$prefix/$libdir/libbrellowin_ns3.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libbrellowin_ns3.so.${version%%.*}" ] || fail "the library's soname is $soname"

cmake -S "$source_dir/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" 2>&1 ||
  fail "find_package(BrellowinNs3) failed: $(tail -8 "$work/consumer.log")"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  fail "the simulation does not build with find_package: $(grep -m5 -i error "$work/consumer.log")"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion brellowin-ns3)" = "$version" ] ||
  fail "pkg-config gives version $(pkg-config --modversion brellowin-ns3 2>&1)"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/tiny_pkg_config" "$source_dir/tiny_simulation.cpp" \
  $(pkg-config --cflags --libs brellowin-ns3) -lns3-internet -lns3-point-to-point -lns3-applications \
  2>"$work/tiny_pkg_config.build" ||
  fail "the simulation does not build with pkg-config: $(head -5 "$work/tiny_pkg_config.build")"

# Both simulations through the installed relays, one tshark per relay.
export LD_LIBRARY_PATH=$prefix/$libdir
waiting_for() { printf 'Waiting for Wireshark to connect on the pipe: /tmp/Brellowin%s ...\n\r' "$1"; }
connected=$'Wireshark connected. Packages are on their way... \n\r'
for n in "$node" $((node + 1)); do
  start "relay.$n" "$prefix/bin/brellowin-relay" "$n"
  wait_for_console "relay.$n" "$(waiting_for "$n")" 60
  start "capture.$n" tshark -n -l -P -i "/tmp/Brellowin$n" -w "$work/capture.$n.pcap"
  wait_for_console "relay.$n" "$connected" 60
done
for simulation in "$work/consumer/tiny_simulation" "$work/tiny_pkg_config"; do
  start sim "$simulation" "$node"
  wait_exit sim 120
  [ "$exit_status" -eq 0 ] || fail "${simulation##*/} exited $exit_status: $(tail -3 "$work/sim.err")"
  grep -qx "node 0 (relay $node): submitted 3, skipped 0 (0 empty TCP segments), dropped 0, waited 0" \
    "$work/sim.out" || fail "${simulation##*/} says: $(cat "$work/sim.out")"
done
# Three requests from n0, three answers from n1, per simulation.
wait_for_lines "$work/capture.$node.out" 6 60
wait_for_lines "$work/capture.$((node + 1)).out" 6 60
stop "capture.$node"
stop "capture.$((node + 1))"
check_capture() {
  tshark -r "$work/capture.$1.pcap" -T fields -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e udp.length \
    2>/dev/null | awk -v src="$2" -v dst="$3" -v sport="$4" -v dport="$5" -F'\t' '
      { if ($1 != src || $2 != dst || ($3 != sport && sport != "*") || ($4 != dport && dport != "*") || $5 != 108) bad++; n++ }
      END { exit !(n == 6 && bad == 0) }' || fail "relay $1 captured: $(tshark -r "$work/capture.$1.pcap" 2>/dev/null)"
}
check_capture "$node" 10.9.0.1 10.9.0.2 '*' 7
check_capture $((node + 1)) 10.9.0.2 10.9.0.1 7 '*'
echo "PASS: install"
