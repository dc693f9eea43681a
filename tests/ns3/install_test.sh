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

take_options build node -- "$@"
isolate "$(cd "$(dirname "$0")" && pwd)/install_test.sh" --build "$build" --node "$node"
begin install-ns3 280
require_tshark

install_build brellowin-ns3
expect_files "$prefix" bin/brellowin-ns3-demo include/brellowin-helper.h \
  "$libdir/libbrellowin_ns3.so" "$libdir/libbrellowin_ns3.so.${version%%.*}" \
  "$libdir/libbrellowin_ns3.so.$version" "$libdir/cmake/BrellowinNs3/BrellowinNs3Config.cmake" \
  "$libdir/cmake/BrellowinNs3/BrellowinNs3ConfigVersion.cmake" \
  "$libdir/cmake/BrellowinNs3/ns3_libraries.cmake"
expect_soname libbrellowin_ns3

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
build_tiny_simulations -DCMAKE_PREFIX_PATH="$prefix"
# With no LD_LIBRARY_PATH: by the run paths that pkg-config and CMake wrote
# into them, and libbrellowin_ns3's own to the producer library beside it.
run_tiny_simulations "$prefix/bin/brellowin-relay" "$node"
echo "PASS: install"
