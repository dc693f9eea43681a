#!/usr/bin/env bash
# The relays side by side: 1, 8, 32 and 64 relays at once, one producer
# each (64-byte payloads, as fast as it goes) and a fast reader each
# (bench-reader), fed through the slot area (bench-producer --batch 64) and
# through their lanes (bench-producer --lane --batch 64); beside them, in
# the same repetition, as many batching ceiling writers (bench-ceiling
# --batch) with a reader each: what that many pipes and readers take on
# this machine. Every reader checks that every packet arrived once and in
# order. Prints a Markdown table: aggregate packets/s of each road, each as
# a share of the ceiling with the same count, the lane's over the slot
# area's, and the relays' CPU per packet; then the lane's targets at 32
# relays. Each repetition runs every count of every road in turn; the
# table gives medians, the shares the medians of each repetition's own
# ratios (one run swings far on a shared machine).
#
#   scale_relays.sh [--reps R] [--counts "1 8 32 64"] TOOLS_DIR SLOT_PACKETS FAST_PACKETS
#                   FIRST_NODE NAME=RELAY [NAME=RELAY...]
#
# SLOT_PACKETS are split among the relays of a slot-area run, FAST_PACKETS
# among those of a lane or ceiling run (roads that move ten times as many
# keep their runs as long). The first relay given feeds the lane runs; each
# one given has its slot-area runs. Exits 1 when a run lost, duplicated or
# reordered a packet, or did not finish.
set -euo pipefail
reps=1
counts="1 8 32 64"
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --counts) counts=$2; shift 2 ;;
    *) break ;;
  esac
done
tools=$1
slot_total=$2
fast_total=$3
first_node=$4
shift 4
. "$(dirname "$0")/bench_lib.sh"

# CPU time of a process so far, in nanoseconds, from the scheduler's own
# counters (/proc/PID/task/*/schedstat, every thread): the clock ticks of
# /proc/PID/stat count 10 ms at a time, and a fast relay's share of a run
# rounds to nothing.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%.0f\n", ns }'; }

wait_for() {  # FILE TEXT: up to 30 s
  local i
  for ((i = 0; i < 1500; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "scale_relays: no \"$2\" in $1" >&2
  return 1
}

# COMMAND, ended if it runs 300 s (started with &, $! is the timeout's
# process, which passes a TERM on to COMMAND).
limit() { exec timeout -k 1 300 "$@"; }

# outcome COUNT PER CPU_NS FILE...: from the readers' figures, sets `rate`,
# packets/s over the span from the first packet's stamp to the last read
# of any reader ("failed" unless every reader got its PER packets, once
# each and in order); `all_cpu`, the CPU ns per packet of every process of
# the run: CPU_NS (the relays'), and the cpu_ns that the readers and the
# FILEs (the producers' or writers' output) tell; and `busy`, the cores
# that kept busy over the span.
outcome() {
  local count=$1 per=$2 cpu=$3 i
  shift 3
  for ((i = 0; i < count; i++)); do
    if ! grep -q "^packets=$per .*order_errors=0 foreign=0 .*next_0=$per " "$work/reader$i.out"; then
      echo "scale_relays: reader $i of $count: $(head -c 300 "$work/reader$i.out")" >&2
      rate=failed all_cpu=failed busy=failed
      return
    fi
  done
  read -r rate all_cpu busy < <(cat "$work"/reader*.out "$@" | tr ' ' '\n' |
    awk -F= -v p=$((per * count)) -v cpu="$cpu" '
      $1 == "first_sent_ns" && (first == "" || $2 < first) { first = $2 }
      $1 == "last_read_ns" && $2 > last { last = $2 }
      $1 == "cpu_ns" { cpu += $2 }
      END { span = last - first; printf "%.0f %.0f %.1f\n", p / (span / 1e9), cpu / p, cpu / span }')
}

# ended PID...: waits for each; 1 when any failed.
ended() {
  local pid failed=0
  for pid in "$@"; do wait "$pid" || failed=1; done
  return $failed
}

# The packets of each relay (or writer) in a run of COUNT: SLOT_PACKETS or
# FAST_PACKETS split among them, and at least a sixteenth of FAST_PACKETS
# each on the fast roads, so that the runs of many last long enough.
slot_packets() { echo $((slot_total / $1)); }
fast_packets() { local per=$((fast_total / $1)); echo $((per > fast_total / 16 ? per : fast_total / 16)); }

# ceiling COUNT: COUNT batching ceiling writers with a reader each; sets
# what `outcome` sets, and `cpu` to "-".
ceiling() {
  local count=$1 per i failed=0
  per=$(fast_packets "$count")
  local writers=() readers=()
  rate=failed cpu=- all_cpu=failed busy=failed
  rm -f "$work"/reader*.out "$work"/writer*.out
  for ((i = 0; i < count; i++)); do
    limit "$tools/bench-ceiling" --fifo "$work/ceiling$i" --packets "$per" --payload 64 --batch \
      >"$work/writer$i.out" 2>&1 &
    writers+=($!); pids+=($!)
  done
  for ((i = 0; i < count; i++)); do
    wait_for "$work/writer$i.out" "Waiting for a client" || failed=1
  done
  # Each writer starts once its reader has the header, as the producers
  # of the relay runs start one after the other.
  for ((i = 0; i < count; i++)); do
    limit "$tools/bench-reader" --fifo "$work/ceiling$i" --packets "$per" --sources 1 \
      >"$work/reader$i.out" 2>&1 &
    readers+=($!); pids+=($!)
  done
  ended "${readers[@]}" "${writers[@]}" || failed=1
  pids=()
  [ $failed = 0 ] && outcome "$count" "$per" 0 "$work"/writer*.out
  return 0
}

# relays RELAY COUNT [--lane]: COUNT relays, a reader and a producer each
# (64 per hold of the mutex, or 64 records per call in the lane); sets
# what `outcome` sets, and `cpu`, the relays' CPU ns per packet.
relays() {
  local relay=$1 count=$2 lane=${3:-} per i node failed=0
  per=$(if [ -n "$lane" ]; then fast_packets "$count"; else slot_packets "$count"; fi)
  local relays=() readers=() producers=()
  rate=failed cpu=failed all_cpu=failed busy=failed
  rm -f "$work"/reader*.out "$work"/producer*.out
  for ((i = 0; i < count; i++)); do
    node=$((first_node + i))
    "$relay" "$node" >"$work/relay$i.out" 2>&1 &
    relays+=($!); pids+=($!)
  done
  for ((i = 0; i < count; i++)); do
    wait_for "$work/relay$i.out" "Waiting for Wireshark" || failed=1
  done
  for ((i = 0; i < count; i++)); do
    node=$((first_node + i))
    limit "$tools/bench-reader" --fifo "/tmp/Brellowin$node" --packets "$per" --sources 1 \
      >"$work/reader$i.out" 2>&1 &
    readers+=($!); pids+=($!)
  done
  for ((i = 0; i < count; i++)); do
    wait_for "$work/relay$i.out" "Wrote pcap global header" || failed=1
  done
  local cpu_before=0 cpu_after=0 pid
  for pid in "${relays[@]}"; do cpu_before=$((cpu_before + $(cpu_ns "$pid"))); done
  for ((i = 0; i < count; i++)); do
    node=$((first_node + i))
    limit "$tools/bench-producer" --node "$node" --source 0 --packets "$per" --payload 64 \
      --batch 64 ${lane:+"$lane"} >"$work/producer$i.out" 2>&1 &
    producers+=($!); pids+=($!)
  done
  ended "${readers[@]}" || failed=1
  for pid in "${relays[@]}"; do cpu_after=$((cpu_after + $(cpu_ns "$pid"))); done
  ended "${producers[@]}" || failed=1
  for pid in "${relays[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ $failed != 0 ]; then
    echo "scale_relays: a reader or producer failed with $count relays of $relay${lane:+ (lane)}:" >&2
    cat "$work"/reader*.out "$work"/producer*.out | grep -v '^submitted=\|^packets=' | head -5 >&2 ||
      true
    return 0
  fi
  outcome "$count" "$per" $((cpu_after - cpu_before)) "$work"/producer*.out
  [ "$rate" = failed ] && return 0
  cpu=$(awk -v p=$((per * count)) -v ns=$((cpu_after - cpu_before)) 'BEGIN { printf "%.0f", ns / p }')
}

# median VALUE... : the middle value (the lower of the two middle ones); "–"
# when one is missing.
median() {
  case " $* " in *" failed "* | *" - "* | "  ") echo "–"; return ;; esac
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
# ratio A B: A / B, "-" when either failed.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.3f", a / b; else print "-" }'; }
# shown VALUES...: the median of per-repetition ratios, with their range.
shown() {
  local middle
  middle=$(median "$@")
  if [ "$middle" = "–" ]; then echo "–"; return; fi
  if [ $# -gt 1 ]; then
    echo "$(printf '%.2f' "$middle") ($(printf '%s\n' "$@" | sort -g | sed -n '1p;$p' |
      xargs printf '%.2f\n' | paste -sd- | sed 's/-/–/'))"
  else
    printf '%.2f\n' "$middle"
  fi
}

# The roads with relays: each relay given through the slot area, then the
# first one through its lanes.
names=() road_relays=() road_flags=()
for entry in "$@"; do
  names+=("${entry%%=*}"); road_relays+=("${entry#*=}"); road_flags+=("")
done
first=${names[0]}
names+=(lane); road_relays+=("${road_relays[0]}"); road_flags+=(--lane)

status=0
declare -A rates=() cpus=() all_cpus=() busies=() shares=()
for ((rep = 0; rep < reps; rep++)); do
  for count in $counts; do
    ceiling "$count"
    [ "$rate" = failed ] && status=1
    rates[ceiling/$count]+=" $rate"
    all_cpus[ceiling/$count]+=" $all_cpu"
    busies[ceiling/$count]+=" $busy"
    ceiling_rate=$rate
    for ((road = 0; road < ${#names[@]}; road++)); do
      name=${names[$road]}
      relays "${road_relays[$road]}" "$count" "${road_flags[$road]}"
      [ "$rate" = failed ] && status=1
      rates[$name/$count]+=" $rate"
      cpus[$name/$count]+=" $cpu"
      all_cpus[$name/$count]+=" $all_cpu"
      busies[$name/$count]+=" $busy"
      shares[$name/$count]+=" $(ratio "$rate" "$ceiling_rate")"
    done
    shares[lane-slots/$count]+=" $(ratio "${rates[lane/$count]##* }" "${rates[$first/$count]##* }")"
  done
done

label() { if [ "$1" = lane ]; then echo "lane ($first)"; else echo "slot area ($1)"; fi; }
header="| relays | ceiling: packets/s |"
rule="|---:|---:|"
for name in "${names[@]}"; do
  header+=" $(label "$name"): packets/s | × ceiling |"
  rule+="---:|---:|"
done
echo "$header lane ÷ slot area ($first) |"
echo "$rule---:|"
for count in $counts; do
  # shellcheck disable=SC2086
  line="| $count | $(median ${rates[ceiling/$count]}) |"
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    line+=" $(median ${rates[$name/$count]}) | $(shown ${shares[$name/$count]}) |"
  done
  # shellcheck disable=SC2086
  echo "$line $(shown ${shares[lane-slots/$count]}) |"
done

# Where the CPU went: the relays', and every process's (relays, producers
# and readers; writers and readers), per packet, and the cores kept busy.
echo
header="| relays | ceiling: CPU ns/packet, all | cores busy |"
rule="|---:|---:|---:|"
for name in "${names[@]}"; do
  header+=" $(label "$name"): relay CPU ns/packet | CPU ns/packet, all | cores busy |"
  rule+="---:|---:|---:|"
done
echo "$header"
echo "$rule"
for count in $counts; do
  # shellcheck disable=SC2086
  line="| $count | $(median ${all_cpus[ceiling/$count]}) | $(median ${busies[ceiling/$count]}) |"
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    line+=" $(median ${cpus[$name/$count]}) | $(median ${all_cpus[$name/$count]}) | $(median ${busies[$name/$count]}) |"
  done
  echo "$line"
done

case " $counts " in
  *" 32 "*)
    echo
    echo "| target, 32 relays with one producer each, 64 B | measured | met |"
    echo "|---|---:|---|"
    # shellcheck disable=SC2086
    for target in "lane ≥ 0.5 × the ceiling of 32 writers|lane/32|0.5" \
                  "lane ≥ 20 × the slot area's aggregate|lane-slots/32|20"; do
      IFS='|' read -r text key wanted <<<"$target"
      # shellcheck disable=SC2086
      value=$(median ${shares[$key]})
      met=$(awk -v v="$value" -v w="$wanted" 'BEGIN { print (v != "–" && v + 0 >= w) ? "yes" : "**no**" }')
      echo "| $text | $(shown ${shares[$key]}) × | $met |"
    done ;;
esac
exit $status
