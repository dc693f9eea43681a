#!/usr/bin/env bash
# A long run of several nodes with capture clients coming and going: one
# relay per node, two producers per node (the Python module, each submit
# with a one-second time-out, mixed payloads of 64 to 1,400 bytes at a steady
# rate), and per node a client that reads for a while, leaves, stays away,
# or stops reading, at random. Prints, per producer, how many packets went
# in and how many submits timed out (AREA_FULL, AREA_LOCKED), and how many
# seconds saw every producer fail at once.
#
#   bench/soak.sh [--seconds S] [--nodes N] [--rate PPS] [--build-dir DIR] [--first-node F]
#
# Starts relays on the machine's shared objects: run it alone, or inside a
# private /dev/shm and /tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
nodes=4
rate=1000
build=$root/build/linux
first_node=200
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift ;;
    --nodes) nodes=$2; shift ;;
    --rate) rate=$2; shift ;;
    --build-dir) build=$2; shift ;;
    --first-node) first_node=$2; shift ;;
    *) echo "usage: bench/soak.sh [--seconds S] [--nodes N] [--rate PPS] [--build-dir DIR]" >&2
       exit 2 ;;
  esac
  shift
done
relay_program=$build/src/relay/brellowin-relay
library=$(ls "$build"/src/producer/libbrellowin_producer.so* 2>/dev/null | head -n1)
[ -x "$relay_program" ] && [ -n "$library" ] || { echo "soak: build $build first" >&2; exit 2; }
. "$(dirname "$0")/bench_lib.sh"

for ((i = 0; i < nodes; i++)); do
  node=$((first_node + i))
  "$relay_program" "$node" >"$work/relay$node.out" 2>&1 &
  pids+=($!)
done
for ((i = 0; i < nodes; i++)); do
  node=$((first_node + i))
  until grep -q "Waiting for Wireshark" "$work/relay$node.out" 2>/dev/null; do sleep 0.05; done
done

# A client per node: reads 1-8 s, then at random leaves (away 0-3 s),
# stops reading for 0.5-3 s (SIGSTOP), or reads on.
client_loop() {
  local node=$1 end=$2 pid
  RANDOM=$node
  while [ "$(date +%s)" -lt "$end" ]; do
    cat "/tmp/Brellowin$node" >/dev/null 2>&1 &
    pid=$!
    sleep "$((RANDOM % 8 + 1))"
    case $((RANDOM % 3)) in
      0) kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
         sleep "$((RANDOM % 4)).$((RANDOM % 10))" ;;
      1) kill -STOP "$pid" 2>/dev/null || true; sleep "$((RANDOM % 3)).$((RANDOM % 10 + 1))"
         kill -9 "$pid" 2>/dev/null || true; kill -CONT "$pid" 2>/dev/null || true
         wait "$pid" 2>/dev/null || true ;;
      *) sleep "$((RANDOM % 3 + 1))"; kill -9 "$pid" 2>/dev/null || true
         wait "$pid" 2>/dev/null || true ;;
    esac
  done
}
end=$(($(date +%s) + seconds))
for ((i = 0; i < nodes; i++)); do
  client_loop $((first_node + i)) "$end" &
  pids+=($!)
done

cat >"$work/producer.py" <<'PY'
import random, sys, time
sys.path.insert(0, sys.argv[1])
import brellowin
node, ident, seconds, rate, out = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
rng = random.Random(node * 10 + ident)
counts = {"ok": 0, "full": 0, "locked": 0, "other": 0}
failed_seconds = set()
start = time.monotonic()
next_at = start
with brellowin.Producer() as producer:
    while time.monotonic() - start < seconds:
        payload = bytes(rng.randrange(64, 1401))
        try:
            producer.submit(node, ("10.0.0.%d" % ident, 5000), ("10.0.1.1", 6000), payload,
                            timeout=1.0)
            counts["ok"] += 1
        except brellowin.AreaFullError:
            counts["full"] += 1
            failed_seconds.add(int(time.monotonic() - start))
        except brellowin.AreaLockedError:
            counts["locked"] += 1
            failed_seconds.add(int(time.monotonic() - start))
        except brellowin.BrellowinError:
            counts["other"] += 1
        next_at += 1.0 / rate
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            next_at = time.monotonic()
with open(out, "w") as f:
    f.write("%d %d %d %d %d %s\n" % (node, ident, counts["ok"], counts["full"], counts["locked"],
                                     ",".join(str(s) for s in sorted(failed_seconds)) or "-"))
PY
producers=()
for ((i = 0; i < nodes; i++)); do
  node=$((first_node + i))
  for ident in 1 2; do
    BRELLOWIN_PRODUCER_LIBRARY=$library python3 "$work/producer.py" "$root/python" "$node" \
      "$ident" "$seconds" "$rate" "$work/producer$node-$ident.txt" &
    producers+=($!); pids+=($!)
  done
done
status=0
for pid in "${producers[@]}"; do wait "$pid" || status=1; done

echo "| node | producer | packets in | AREA_FULL | AREA_LOCKED |"
echo "|---:|---:|---:|---:|---:|"
all=""
count=0
for f in "$work"/producer*.txt; do
  read -r node ident ok full locked failed <"$f"
  echo "| $node | $ident | $ok | $full | $locked |"
  count=$((count + 1))
  [ "$failed" = - ] && failed=""
  all+="$failed"$'\n'
done
together=$(printf '%s' "$all" | tr ',' '\n' | { grep -v '^$' || true; } | sort -n | uniq -c | awk -v n="$count" '$1 == n' | wc -l)
echo
echo "Seconds in which all $count producers had a submit time out: $together (of $seconds)."
echo "Relay lines about drops (per relay):"
for ((i = 0; i < nodes; i++)); do
  node=$((first_node + i))
  echo "- node $node: $(grep -c 'Wireshark connected' "$work/relay$node.out" || true) clients" \
       "connected, $(grep -c 'taken nothing for' "$work/relay$node.out" || true) stalls said," \
       "$(awk '/records were dropped/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) { n += $i; break } } END { print n + 0 }' "$work/relay$node.out")" \
       "records dropped (the oldest, while a client was stalled or none was there)"
done
exit $status
