#!/usr/bin/env bash
# The extcap's throughput against the relay's FIFO read directly, side by
# side in one run: saturating bench-producer processes (64 packets per hold),
# brellowin-relay, and bench-reader either on the relay's FIFO or on the fifo
# that brellowin-extcap writes (as Wireshark's dumpcap would read it).
#
#   one node   one relay; the reader on its FIFO, or brellowin-extcap
#              --extcap-interface brellowin<n> in between
#   all nodes  four relays sending at once; four readers, one per FIFO (their
#              packets summed over the span of all four), or one
#              brellowin-extcap --extcap-interface brellowin-all (pcapng)
#
# The rate of a run is its packets over the time from the first packet's
# submission to the last packet's read. Each repetition runs both roads
# back to back; the table gives the median rates and the median of the
# per-repetition ratios.
#
#   bench/extcap.sh --build-dir DIR [--node N] [--reps R] [--payloads LIST]
#                   [--smoke] [--markdown FILE]
#
# Uses nodes N..N+3 (default 236). Run it where no other relay runs (bench/run
# gives it a private /dev/shm); it exits non-zero when a run lost or
# reordered packets.
set -euo pipefail

build=build/bench
node=236
reps=3
payloads=64,1400,60000
smoke=0
markdown=
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$2; shift ;;
    --node) node=$2; shift ;;
    --reps) reps=$2; shift ;;
    --payloads) payloads=$2; shift ;;
    --smoke) smoke=1 ;;
    --markdown) markdown=$2; shift ;;
    *) echo "usage: bench/extcap.sh [--build-dir DIR] [--node N] [--reps R] [--payloads LIST] [--smoke] [--markdown FILE]" >&2
       exit 2 ;;
  esac
  shift
done
relay=$build/src/relay/brellowin-relay
extcap=$build/src/extcap/brellowin-extcap
producer=$build/bench/bench-producer
reader=$build/bench/bench-reader
for program in "$relay" "$extcap" "$producer" "$reader"; do
  [ -x "$program" ] || { echo "bench/extcap.sh: $program is not built" >&2; exit 2; }
done

scratch=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# run is called in a subshell ($(...)): its failures go into a file.
: >"$scratch/failed"

# How many packets a run sends per producer at a payload size.
packets_for() {
  local count
  case $1 in
    64) count=400000 ;;
    1400) count=200000 ;;
    *) count=$((300000000 / $1)) ;;
  esac
  [ $smoke = 1 ] && count=$((count / 100))
  echo "$count"
}

# wait_for FILE TEXT: until FILE holds TEXT (60 s at most).
wait_for() {
  local deadline=$((SECONDS + 60))
  until grep -qF "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "bench/extcap.sh: no \"$2\" in $1" >&2; exit 1; }
    sleep 0.01
  done
}

# wait_count FILE TEXT N: until FILE holds TEXT N times.
wait_count() {
  local deadline=$((SECONDS + 60))
  until [ "$(grep -cF "$2" "$1" 2>/dev/null || true)" -ge "$3" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "bench/extcap.sh: $1 holds \"$2\" fewer than $3 times" >&2; exit 1; }
    sleep 0.01
  done
}

start_relays() {
  local count=$1 i
  relay_pids=()
  for ((i = 0; i < count; i++)); do
    "$relay" $((node + i)) >"$scratch/relay.$i" 2>&1 &
    relay_pids+=($!)
    pids+=($!)
    wait_for "$scratch/relay.$i" "Waiting for Wireshark"
  done
}

stop_relays() {
  local pid
  for pid in "${relay_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}

# field NAME LINE: the value of NAME=... in a reader's line.
field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p; s/^$1=\([0-9]*\).*/\1/p" <<<"$2" | head -1; }

# run ROAD PAYLOAD: one run; prints the rate in packets/s.
run() {
  local road=$1 payload=$2 relays=1 i
  local packets
  packets=$(packets_for "$payload")
  case $road in direct4 | all) relays=4 ;; esac
  start_relays "$relays"
  local reader_pids=() outputs=()
  case $road in
    direct | direct4)
      for ((i = 0; i < relays; i++)); do
        "$reader" --fifo "/tmp/Brellowin$((node + i))" --packets "$packets" --sources "$relays" \
          >"$scratch/reader.$i" 2>&1 &
        reader_pids+=($!)
        outputs+=("$scratch/reader.$i")
      done
      ;;
    node | all)
      rm -f "$scratch/fifo"
      mkfifo "$scratch/fifo"
      local interface=brellowin$node mode=--fifo
      local options=()
      if [ "$road" = all ]; then
        interface=brellowin-all
        mode=--pcapng-fifo
        options=(--nodes "$node-$((node + 3))")
      fi
      "$reader" "$mode" "$scratch/fifo" --packets $((packets * relays)) --sources "$relays" \
        >"$scratch/reader.0" 2>&1 &
      reader_pids+=($!)
      outputs+=("$scratch/reader.0")
      "$extcap" --capture --extcap-interface "$interface" --fifo "$scratch/fifo" "${options[@]}" \
        2>"$scratch/extcap.err" &
      extcap_pid=$!
      pids+=("$extcap_pid")
      ;;
  esac
  for ((i = 0; i < relays; i++)); do wait_for "$scratch/relay.$i" "Wrote pcap global header"; done
  local producer_pids=()
  for ((i = 0; i < relays; i++)); do
    "$producer" --node $((node + i)) --source "$i" --packets "$packets" --payload "$payload" --batch 64 \
      >"$scratch/producer.$i" 2>&1 &
    producer_pids+=($!)
  done
  for i in "${producer_pids[@]}"; do wait "$i" || { echo "bench/extcap.sh: a producer failed" >&2; echo producer >>"$scratch/failed"; }; done
  for i in "${reader_pids[@]}"; do wait "$i" || { echo "bench/extcap.sh: a reader failed" >&2; echo reader >>"$scratch/failed"; }; done
  if [ "$road" = node ] || [ "$road" = all ]; then
    kill -TERM "$extcap_pid" 2>/dev/null || true
    wait "$extcap_pid" 2>/dev/null || true
  fi
  stop_relays
  # Every packet, in order, from each source.
  local got=0 first=0 last=0 output line value
  for output in "${outputs[@]}"; do
    line=$(cat "$output")
    value=$(field packets "$line")
    got=$((got + ${value:-0}))
    if [ "$(field order_errors "$line")" != 0 ]; then
      echo "bench/extcap.sh: $road $payload: packets out of order: $line" >&2
      echo order >>"$scratch/failed"
    fi
    value=$(field first_sent_ns "$line")
    if [ "$first" = 0 ] || [ "${value:-0}" -lt "$first" ]; then first=${value:-0}; fi
    value=$(field last_read_ns "$line")
    if [ "${value:-0}" -gt "$last" ]; then last=${value:-0}; fi
  done
  if [ "$got" -ne $((packets * relays)) ] || [ "$last" -le "$first" ]; then
    echo "bench/extcap.sh: $road $payload: $got of $((packets * relays)) packets read" >&2
    echo lost >>"$scratch/failed"
    echo 0
    return
  fi
  awk -v n="$got" -v ns=$((last - first)) 'BEGIN { printf "%.0f\n", n * 1e9 / ns }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

table=$scratch/table.md
{
  echo "### The extcap against the relay's FIFO read directly"
  echo
  echo "Saturating producers (64 packets per hold), $reps repetitions, the roads side by"
  echo "side in each; rates in packets/s (medians), the ratio the median of the"
  echo "repetitions' ratios. All nodes: 4 relays sending at once, against the sum of 4"
  echo "direct readers."
  echo
  echo "| payload | capture | direct FIFO | through the extcap | ratio |"
  echo "|---:|---|---:|---:|---:|"
} >"$table"
IFS=, read -ra sizes <<<"$payloads"
for payload in "${sizes[@]}"; do
  for pair in "direct node one node (brellowin$node)" "direct4 all all nodes (brellowin-all)"; do
    read -r direct_road extcap_road label <<<"$pair"
    : >"$scratch/direct.rates"
    : >"$scratch/extcap.rates"
    : >"$scratch/ratios"
    for ((rep = 1; rep <= reps; rep++)); do
      echo "== $label, payload $payload, repetition $rep" >&2
      direct_rate=$(run "$direct_road" "$payload")
      extcap_rate=$(run "$extcap_road" "$payload")
      echo "$direct_rate" >>"$scratch/direct.rates"
      echo "$extcap_rate" >>"$scratch/extcap.rates"
      awk -v a="$extcap_rate" -v b="$direct_rate" 'BEGIN { if (b > 0) printf "%.3f\n", a / b; else print 0 }' \
        >>"$scratch/ratios"
      echo "   direct $direct_rate/s, extcap $extcap_rate/s" >&2
    done
    printf '| %s | %s | %s | %s | %.2f × |\n' "$payload" "$label" "$(median <"$scratch/direct.rates")" \
      "$(median <"$scratch/extcap.rates")" "$(median <"$scratch/ratios")" >>"$table"
  done
done
cat "$table"
[ -z "$markdown" ] || cp "$table" "$markdown"
[ ! -s "$scratch/failed" ]
