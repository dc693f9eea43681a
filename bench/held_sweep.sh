#!/usr/bin/env bash
# What the relay holds for a client that reads (BRELLOWIN_HELD_BYTES, at
# most the 4 MiB ring) at several sizes, each against the default size in one
# bench-e2e run (both relays in every repetition, same producers and
# clients). Builds one relay per size into build/held-<KiB>.
#
#   bench/held_sweep.sh [--reps R] [--payloads LIST] [--node N] KIB...
#   e.g. bench/held_sweep.sh 512 1024 2048
#
# Writes each run's tables to build/held-<KiB>/e2e.md and prints them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reps=1
payloads=64,1400,60000
node=240
sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift ;;
    --payloads) payloads=$2; shift ;;
    --node) node=$2; shift ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[ ${#sizes[@]} -gt 0 ] || { echo "usage: bench/held_sweep.sh [--reps R] [--payloads LIST] KIB..." >&2; exit 2; }

cmake --preset bench >/dev/null
cmake --build --preset bench -j4 --target brellowin-relay bench-producer bench-reader \
  bench-ceiling bench-udp bench-e2e >/dev/null
tools=$root/build/bench/bench
for kib in "${sizes[@]}"; do
  dir=$root/build/held-$kib
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBRELLOWIN_BENCH=OFF -DBRELLOWIN_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=-DBRELLOWIN_HELD_BYTES=$((kib * 1024))u" >/dev/null
  cmake --build "$dir" -j4 --target brellowin-relay >/dev/null
done
status=0
for kib in "${sizes[@]}"; do
  dir=$root/build/held-$kib
  echo "== $kib KiB against the default" >&2
  "$tools/bench-e2e" --relay "$dir/src/relay/brellowin-relay" --tools "$tools" --node "$node" \
    --reps "$reps" --payloads "$payloads" --markdown "$dir/e2e.md" \
    --baseline "$root/build/bench/src/relay/brellowin-relay,$tools,default" >&2 || status=$?
  echo "### held buffer $kib KiB (\"this\") against the default (\"default\")"
  echo
  cat "$dir/e2e.md"
  echo
done
exit $status
