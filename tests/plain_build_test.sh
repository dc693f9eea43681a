#!/usr/bin/env bash
# plain_build_test.sh SOURCE BUILD_DIR C_COMPILER CXX_COMPILER
# Configures the project as the README's plain build does, on a machine
# without GoogleTest (its sources looked for where there are none): the
# configure step must succeed with one line saying the tests are not built,
# and the relay must build. ns-3 is hidden too (its headers looked for where
# there are none): one line says the ns-3 bridge is not built.
set -euo pipefail
source=$1 build=$2
rm -rf "$build"
log=$build.log
if ! cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$3" -DCMAKE_CXX_COMPILER="$4" \
  -DBRELLOWIN_GOOGLETEST_SOURCE="$build/no-googletest-here" \
  -DBRELLOWIN_NS3_INCLUDE_DIR="$build/no-ns3-here" >"$log" 2>&1; then
  cat "$log"
  echo "FAIL: configure without GoogleTest failed"
  exit 1
fi
lines=$(grep -c "GoogleTest not found in $build/no-googletest-here: tests not built" "$log" || true)
if [ "$lines" != 1 ]; then
  cat "$log"
  echo "FAIL: expected one line saying the tests are not built, got $lines"
  exit 1
fi
lines=$(grep -c "ns-3 not found (Debian: libns3-dev): the ns-3 bridge is not built" "$log" || true)
if [ "$lines" != 1 ] || [ -e "$build/src/ns3" ]; then
  cat "$log"
  echo "FAIL: expected one line saying the ns-3 bridge is not built, got $lines"
  exit 1
fi
if [ -e "$build/tests" ]; then
  echo "FAIL: the tests were configured all the same"
  exit 1
fi
if ! cmake --build "$build" --target brellowin-relay -j 2 >>"$log" 2>&1; then
  tail -n 30 "$log"
  echo "FAIL: the relay did not build"
  exit 1
fi
test -x "$build/src/relay/brellowin-relay" || { echo "FAIL: no relay built"; exit 1; }
rm -rf "$build" "$log"
echo "plain build without GoogleTest: configured with one line, relay built"
