#!/usr/bin/env bash
# The relays side by side: 1, 8 and 32 relays at once, one producer each
# (bench-producer --batch 64, 64-byte payloads, as fast as it goes) and a
# fast reader each (bench-reader, which checks every packet arrived once and
# in order). Prints a Markdown table: aggregate packets/s and relay CPU per
# packet, for each relay given, and the aggregate rate as a share of one
# relay's. Each repetition runs every count of every relay in turn; the table
# gives medians, the share the median of each repetition's own ratio (a rate
# against the one relay of the same repetition) and its range, since one run
# of one relay swings far on a shared machine.
#
#   scale_relays.sh [--reps R] TOOLS_DIR TOTAL_PACKETS FIRST_NODE NAME=RELAY [NAME=RELAY...]
set -euo pipefail
reps=1
if [ "$1" = --reps ]; then reps=$2; shift 2; fi
tools=$1
total=$2
first_node=$3
shift 3
. "$(dirname "$0")/bench_lib.sh"

now_ns() { date +%s%N; }
# CPU time of a process so far, in nanoseconds, from the scheduler's own
# counters (/proc/PID/task/*/schedstat, every thread): the clock ticks of
# /proc/PID/stat count 10 ms at a time, and a fast relay's share of a run
# rounds to nothing.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%.0f\n", ns }'; }

# run RELAY COUNT: prints "packets_per_second relay_cpu_ns_per_packet".
run() {
  local relay=$1 count=$2 per=$((total / $2)) i node
  local relays=() readers=() producers=()
  for ((i = 0; i < count; i++)); do
    node=$((first_node + i))
    "$relay" "$node" >"$work/relay$i.out" 2>&1 &
    relays+=($!); pids+=($!)
  done
  for ((i = 0; i < count; i++)); do
    until grep -q "Waiting for Wireshark" "$work/relay$i.out" 2>/dev/null; do sleep 0.02; done
  done
  for ((i = 0; i < count; i++)); do
    node=$((first_node + i))
    "$tools/bench-reader" --fifo "/tmp/Brellowin$node" --packets "$per" --sources 1 \
      >"$work/reader$i.out" 2>&1 &
    readers+=($!); pids+=($!)
  done
  for ((i = 0; i < count; i++)); do
    until grep -q "Wrote pcap global header" "$work/relay$i.out" 2>/dev/null; do sleep 0.02; done
  done
  local cpu_before=0 cpu_after=0 pid
  for pid in "${relays[@]}"; do cpu_before=$((cpu_before + $(cpu_ns "$pid"))); done
  local start
  start=$(now_ns)
  for ((i = 0; i < count; i++)); do
    node=$((first_node + i))
    "$tools/bench-producer" --node "$node" --source 0 --packets "$per" --payload 64 --batch 64 \
      >"$work/producer$i.out" 2>&1 &
    producers+=($!); pids+=($!)
  done
  local failed=0
  for pid in "${readers[@]}"; do wait "$pid" || failed=1; done
  local end
  end=$(now_ns)
  for pid in "${relays[@]}"; do cpu_after=$((cpu_after + $(cpu_ns "$pid"))); done
  for pid in "${producers[@]}"; do wait "$pid" || failed=1; done
  for pid in "${relays[@]}"; do kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ $failed != 0 ]; then
    echo "scale_relays: a reader or producer failed with $count relays of $relay:" >&2
    cat "$work"/reader*.out "$work"/producer*.out | grep -v '^submitted=\|^packets=' | head -5 >&2
    echo "failed failed"
    return
  fi
  local packets=$((per * count))
  awk -v p="$packets" -v ns=$((end - start)) -v cpu=$((cpu_after - cpu_before)) \
    'BEGIN { printf "%.0f %.0f\n", p / (ns / 1e9), cpu / p }'
}

# median VALUE... : the middle value (the lower of the two middle ones).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A rates=() cpus=() shares=()
for ((rep = 0; rep < reps; rep++)); do
  for count in 1 8 32; do
    for entry in "$@"; do
      name=${entry%%=*}
      read -r rate cpu < <(run "${entry#*=}" "$count")
      rates[$name/$count]+=" $rate"
      cpus[$name/$count]+=" $cpu"
      one=${rates[$name/1]##* }  # this repetition's one relay
      shares[$name/$count]+=" $(awk -v r="$rate" -v s="$one" 'BEGIN { if (s > 0 && r > 0) printf "%.2f", r / s; else print "-" }')"
    done
  done
done

header="| relays |"
rule="|---|"
for entry in "$@"; do
  header+=" ${entry%%=*}: packets/s | ${entry%%=*}: relay CPU ns/packet | ${entry%%=*}: share of 1 relay |"
  rule+="---|---|---|"
done
echo "$header"
echo "$rule"
for count in 1 8 32; do
  line="| $count |"
  for entry in "$@"; do
    name=${entry%%=*}
    # shellcheck disable=SC2086
    if printf '%s\n' ${rates[$name/$count]} | grep -q failed; then
      line+=" failed | failed | - |"
      continue
    fi
    # shellcheck disable=SC2086
    share=$(median ${shares[$name/$count]})
    if [ "$reps" -gt 1 ] && [ "$count" != 1 ]; then
      # shellcheck disable=SC2086
      share+=" ($(printf '%s\n' ${shares[$name/$count]} | sort -g | sed -n '1p;$p' | paste -sd- | sed 's/-/–/'))"
    fi
    # shellcheck disable=SC2086
    line+=" $(median ${rates[$name/$count]}) | $(median ${cpus[$name/$count]}) | $share |"
  done
  echo "$line"
done
