#!/usr/bin/env bash
# The ns-3 bridge as a simulation author meets it: the build tree installed
# into a temporary prefix, a tiny simulation built against it with
# find_package(BrellowinNs3) and with pkg-config, each run against the
# installed relays; tshark checks what they captured.
#
#   install_test.sh --build BUILD_DIR --node NODE    (NODE and NODE + 1)
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/../packaging/packaging_lib.sh"
source "$(dirname "$0")/tiny_simulations.sh"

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

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
build_tiny_simulations -DCMAKE_PREFIX_PATH="$prefix"
export LD_LIBRARY_PATH=$prefix/$libdir
run_tiny_simulations "$prefix/bin/brellowin-relay" "$node"
echo "PASS: install"
