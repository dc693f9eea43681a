# Shared by the end-to-end scripts (sourced): a work directory, processes
# that are always ended, bounded waits, exact checks of console bytes, and
# tshark's decoding of a capture checked against the records it must hold.
#
# Every process a script starts runs in a session of its own (so that a
# client such as tshark, with its dumpcap, is ended as a whole) and is killed
# on exit, whatever the outcome; a watchdog ends the script before CTest's
# own time-out would, so that the clean-up always runs.
#
# The relay's named objects are machine-wide: /dev/shm holds the slot area,
# the mutex and the events, /tmp the pipes. CTest's RESOURCE_LOCK keeps the
# tests of one run apart, not those of two build trees run at once, nor a
# relay someone runs by hand. So where it can, a script runs in a mount
# namespace of its own with empty /dev/shm and /tmp (see isolate); where it
# can't, it waits for the other scripts through a lock file.

set -euo pipefail

declare -A started_pids=()
cleanup_hooks=()
work=""
watchdog_pid=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

note() { echo "-- $*"; }

on_exit() {
  local status=$?
  trap - EXIT TERM INT
  set +e
  local name pid hook
  for name in "${!started_pids[@]}"; do
    pid=${started_pids[$name]}
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
  done
  for name in "${!started_pids[@]}"; do
    wait "${started_pids[$name]}" 2>/dev/null
  done
  for hook in "${cleanup_hooks[@]}"; do
    eval "$hook"
  done
  if [ -n "$watchdog_pid" ]; then
    kill -KILL -- "-$watchdog_pid" 2>/dev/null
    wait "$watchdog_pid" 2>/dev/null
  fi
  if [ -n "$work" ] && [ -d "$work" ]; then
    if [ "$status" -eq 0 ]; then
      rm -rf "$work"
    else
      local file
      for file in "$work"/*.out "$work"/*.err; do
        # Text only: captures are kept, not shown.
        [ -s "$file" ] && grep -Iq . "$file" || continue
        echo "---- ${file##*/} (last lines, carriage returns shown as ^M)"
        tail -n 15 "$file" | cut -c1-300 | sed 's/\r/^M/g'
      done
      echo "kept for inspection: $work"
    fi
  fi
  exit "$status"
}

# isolate SCRIPT ARGS...: runs SCRIPT again, with ARGS, in a private mount
# namespace with fresh /dev/shm and /tmp, when this system allows it (root
# and unshare) and no argument is a path under /dev/shm, which would be
# hidden there; returns only when it does not. Paths under /tmp (a checkout
# there) stay visible: the top directory of each is bound into the fresh
# /tmp from the old one.
isolate() {
  [ -z "${BRELLOWIN_E2E_ISOLATED:-}" ] || return 0
  local mounts='mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec 9</tmp && mount -t tmpfs -o mode=1777 tmpfs /tmp'
  local argument top tops=" " hidden=false
  for argument in "$@" "$PWD"; do
    case $argument in
      /dev/shm/*) hidden=true ;;
      /tmp/?*)
        top=${argument#/tmp/}
        top=${top%%/*}
        case $tops in *" $top "*) continue ;; esac
        tops+="$top "
        mounts+=" && mkdir -p '/tmp/$top' && mount --no-canonicalize --bind '/proc/self/fd/9/$top' '/tmp/$top'"
        ;;
    esac
  done
  mounts+=' && exec 9<&-'
  if ! $hidden && [ "$(id -u)" -eq 0 ] &&
    unshare --mount --propagation private sh -c "$mounts" 2>/dev/null; then
    # The work directory must be seen from inside, and outlive the
    # namespace's /tmp.
    local base=${BRELLOWIN_E2E_WORK:-$PWD}
    case $base in
      /tmp | /tmp/* | /dev/shm | /dev/shm/*) base=/var/tmp ;;
    esac
    export BRELLOWIN_E2E_WORK=$base
    export BRELLOWIN_E2E_ISOLATED=1
    exec unshare --mount --propagation private bash -c "$mounts"' && exec bash "$0" "$@"' "$@"
  fi
  echo "-- no private mount namespace here: sharing /dev/shm and /tmp, one script at a time"
  local lock
  exec {lock}>"${TMPDIR:-/tmp}/brellowin-e2e.lock"
  flock -w 600 "$lock" || fail "another end-to-end test held the lock for 10 minutes"
}

# begin NAME SECONDS: the work directory and the watchdog for one test.
begin() {
  work=$(mktemp -d "${BRELLOWIN_E2E_WORK:-${TMPDIR:-/tmp}}/brellowin-$1.XXXXXX")
  trap on_exit EXIT
  trap 'fail "interrupted"' INT
  trap 'fail "took longer than $2 s; stopped"' TERM
  setsid bash -c "sleep $2; kill -TERM $$" >/dev/null 2>&1 &
  watchdog_pid=$!
}

at_exit() { cleanup_hooks+=("$1"); }

require_tshark() {
  command -v tshark >/dev/null 2>&1 ||
    fail "tshark is not installed; these tests check the capture with it (apt-get install tshark)"
}

# start NAME COMMAND...: runs COMMAND in its own session, standard output in
# $work/NAME.out, errors in $work/NAME.err, input from $work/NAME.in when that
# exists (a FIFO made by with_input), otherwise from /dev/null.
start() {
  local name=$1
  shift
  local input=/dev/null
  [ -p "$work/$name.in" ] && input=$work/$name.in
  : >"$work/$name.out"
  TMPDIR=$work setsid "$@" >"$work/$name.out" 2>"$work/$name.err" <"$input" &
  started_pids[$name]=$!
}

# with_input NAME: the next `start NAME` reads a FIFO that this script keeps
# open; `send_line NAME` writes one line into it.
declare -A input_fds=()
with_input() {
  mkfifo "$work/$1.in"
  local fd
  exec {fd}<>"$work/$1.in"
  input_fds[$1]=$fd
}
send_line() { echo >&"${input_fds[$1]}"; }

running() { kill -0 "${started_pids[$1]}" 2>/dev/null; }

# stop NAME: kills the process and everything in its session.
stop() {
  local pid=${started_pids[$1]}
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "started_pids[$1]"
}

# wait_exit NAME SECONDS: waits for the process to end by itself and sets
# exit_status; fails when it is still running after SECONDS.
exit_status=""
wait_exit() {
  local pid=${started_pids[$1]}
  local deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$1 still running after $2 s"
    sleep 0.05
  done
  exit_status=0
  wait "$pid" || exit_status=$?
  unset "started_pids[$1]"
}

# count_bytes FILE TEXT: how often TEXT, taken byte for byte, occurs in FILE.
count_bytes() {
  NEEDLE=$2 LC_ALL=C awk 'BEGIN { RS = "\001" }
    { text = text $0 }
    END {
      needle = ENVIRON["NEEDLE"]; count = 0
      while ((at = index(text, needle)) > 0) { count++; text = substr(text, at + length(needle)) }
      print count
    }' "$1"
}

# wait_for_lines FILE COUNT SECONDS: waits until FILE has COUNT whole lines.
wait_for_lines() {
  local deadline=$((SECONDS + $3))
  while [ ! -f "$1" ] || [ "$(wc -l <"$1")" -lt "$2" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "${1##*/} has fewer than $2 lines after $3 s"
    sleep 0.05
  done
}

# wait_for_size FILE BYTES SECONDS: waits until FILE holds at least BYTES.
wait_for_size() {
  local deadline=$((SECONDS + $3))
  while [ ! -f "$1" ] || [ "$(stat -c %s "$1")" -lt "$2" ]; do
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "${1##*/} holds $(stat -c %s "$1") bytes after $3 s, expected $2"
    sleep 0.05
  done
}

# expect_size FILE BYTES
expect_size() {
  [ "$(stat -c %s "$1")" -eq "$2" ] || fail "${1##*/} holds $(stat -c %s "$1") bytes, expected $2"
}

# Set by scripts that run the Windows programs: runner is the command that
# runs one (cmake/wine-run), windows true when there is one.
windows=false
runner=()

# run_program NAME PROGRAM ARGS...: a program of the build, natively or
# under the runner.
run_program() {
  local name=$1 program=$2
  shift 2
  start "$name" "${runner[@]}" "$program" "$@"
}

# run_to_end NAME SECONDS: waits for NAME to end and fails unless it exited
# 0, with the last lines of its errors.
run_to_end() {
  wait_exit "$1" "$2"
  [ "$exit_status" -eq 0 ] || fail "$1 exited $exit_status: $(tail -2 "$work/$1.err" | tr -d '\r')"
}

# read_arguments OPTION=VARIABLE... -- CASE NODE [--OPTION VALUE]...: sets
# case_name and node, and for each "--OPTION VALUE" given the VARIABLE that
# OPTION names (all of them "" unless set before); --windows "RUNNER..."
# sets runner and windows.
read_arguments() {
  local -A variable_of=()
  local pair
  while [ "$1" != -- ]; do
    pair=$1
    variable_of[${pair%%=*}]=${pair#*=}
    [ -n "${!variable_of[${pair%%=*}]+set}" ] || printf -v "${pair#*=}" %s ""
    shift
  done
  shift
  [ $# -ge 2 ] || fail "usage: ${0##*/} CASE NODE [--OPTION VALUE]..."
  case_name=$1
  node=$2
  shift 2
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || fail "$1 needs a value"
    if [ "$1" = --windows ]; then
      read -ra runner <<<"$2"
      windows=true
    elif [ -n "${variable_of[$1]:-}" ]; then
      printf -v "${variable_of[$1]}" %s "$2"
    else
      fail "unknown argument $1"
    fi
    shift 2
  done
}

# The relay's console lines.
created=$'Pipe created! \n\r'
connected=$'Wireshark connected. Packages are on their way... \n\r'
header_sent=$'Wrote pcap global header.\n\r'
lost_line() { printf 'Error communicating to the client due to the connection lost [err: %s]\n\r' "$1"; }

# pipe_of NODE: the node's pipe, as this platform names it.
pipe_of() {
  if $windows; then printf '\\\\.\\pipe\\Brellowin%s' "$1"; else printf /tmp/Brellowin%s "$1"; fi
}
# waiting_for NODE: the relay's line once it waits for a client.
waiting_for() { printf 'Waiting for Wireshark to connect on the pipe: %s ...\n\r' "$(pipe_of "$1")"; }

# relay_up NAME NODE: $relay_program for NODE, up and waiting for its first
# client (so its start-up reset of the slot area is behind it).
relay_up() {
  run_program "$1" "$relay_program" "$2"
  wait_for_console "$1" "$(waiting_for "$2")" 60
}

# inject EXPECTED ARGS...: runs $inject_program to its end with ARGS (given
# --node, --udp or --tcp, --src, --dst, --size and --count) and appends the
# records it must yield to the EXPECTED file (none when EXPECTED is "").
inject_runs=0
inject() {
  local expected=$1
  shift
  inject_runs=$((inject_runs + 1))
  local name=inject.$inject_runs
  run_program "$name" "$inject_program" --max-wait 60 "$@"
  run_to_end "$name" 120
  local proto=17 src="" dst="" size="" count=""
  while [ $# -gt 0 ]; do
    case $1 in
      --tcp) proto=1 ;;
      --udp) proto=17 ;;
      --src) src=$2; shift ;;
      --dst) dst=$2; shift ;;
      --size) size=$2; shift ;;
      --count) count=$2; shift ;;
      --node) shift ;;
      *) ;;
    esac
    shift
  done
  grep -q "^Sent $count packets" "$work/$name.out" ||
    fail "brellowin-inject did not report $count packets sent: $(cat "$work/$name.out")"
  [ -n "$expected" ] || return 0
  expected_run "$expected" "$proto" "$src" "$dst" "$size" 0 $((count - 1))
}

# expected_run FILE PROTO SRC:PORT DST:PORT SIZE FIRST LAST: the records of
# packets FIRST..LAST of one injector run, as check_records reads them.
expected_run() {
  awk -v proto="$2" -v src="${3%:*}" -v sport="${3##*:}" -v dst="${4%:*}" -v dport="${4##*:}" \
    -v size="$5" -v first="$6" -v last="$7" \
    'BEGIN { for (q = first; q <= last; q++) print proto, src, sport, dst, dport, size, "*", "inject:" q }' \
    >>"$1"
}

# console_of NAME: NAME's console output as the program printed it: without
# the carriage return that the Windows C runtime's text mode puts before
# every line feed.
console_of() {
  if $windows; then
    LC_ALL=C awk 'BEGIN { RS = "\001"; ORS = "" }
      { gsub(/\r\n/, "\n"); print }' "$work/$1.out"
  else
    cat "$work/$1.out"
  fi
}

# expect_console NAME EXPECTED: NAME's console is EXPECTED, byte for byte.
expect_console() {
  console_of "$1" >"$work/$1.console"
  printf %s "$2" >"$work/$1.expected"
  cmp -s "$work/$1.console" "$work/$1.expected" ||
    fail "$1 printed $(printf %q "$(cat "$work/$1.console")"), expected $(printf %q "$2")"
}

# console_count NAME TEXT: how often NAME's console holds TEXT.
console_count() {
  console_of "$1" >"$work/$1.console"
  count_bytes "$work/$1.console" "$2"
}

# wait_for_console NAME TEXT SECONDS [COUNT]: waits until NAME's console holds
# TEXT (exact bytes) COUNT times (default 1); fails when NAME ends first or
# time runs out.
wait_for_console() {
  local deadline=$((SECONDS + $3))
  local count=${4:-1}
  while [ "$(console_count "$1" "$2")" -lt "$count" ]; do
    if [ -n "${started_pids[$1]:-}" ] && ! running "$1"; then
      [ "$(console_count "$1" "$2")" -ge "$count" ] && return 0
      fail "$1 ended before it printed $(printf %q "$2") $count times"
    fi
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "$1 did not print $(printf %q "$2") $count times within $3 s"
    sleep 0.05
  done
}

# The bytes every capture starts with: magic A1B2C3D4 little-endian, version
# 2.4, zone 0, sigfigs 0, snaplen 65535, link type 101.
readonly kGlobalHeaderHex=d4c3b2a1020004000000000000000000ffff000065000000

expect_global_header() {
  local head
  head=$(head -c 24 "$1" | od -An -v -tx1 | tr -d ' \n')
  [ "$head" = "$kGlobalHeaderHex" ] ||
    fail "${1##*/} starts with $head, not the pcap global header $kGlobalHeaderHex"
}

# The fields decode_capture writes, tab-separated, one line per record; the
# capture checker knows them by these positions (DecodedField in
# tests/support/capture_check.h).
readonly kFields=(frame.len frame.cap_len frame.time_epoch ip.version ip.hdr_len ip.len ip.ttl
  ip.proto ip.src ip.dst ip.checksum.status ip.flags tcp.srcport tcp.dstport tcp.flags
  tcp.window_size_value tcp.checksum.status tcp.payload udp.srcport udp.dstport udp.length
  udp.checksum.status udp.payload)

# tshark_command: tshark with every checksum checked and no reassembly,
# printing kFields; add -r FILE, or -i PIPE -l for a live client.
tshark_command=(tshark -n -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE
  -o udp.check_checksum:TRUE -o tcp.desegment_tcp_streams:FALSE -T fields -E separator=/t
  -E occurrence=f)
for field in "${kFields[@]}"; do tshark_command+=(-e "$field"); done
unset field

# decode_capture FILE OUT: tshark's reading of a capture file, or failure.
decode_capture() {
  "${tshark_command[@]}" -r "$1" >"$2" 2>"$2.err" ||
    fail "tshark could not read ${1##*/}: $(grep -v 'Running as user' "$2.err" | head -3)"
}

# capture_check: the command that runs the capture checker
# (tests/support/capture_check.h), from BRELLOWIN_CAPTURE_CHECK, which the
# build's tests set (under the emulator in the Windows build). Scripts run
# without a build tree (the package tests) get one built from the sources
# into the work directory, on first use.
capture_check=()
capture_check_command() {
  [ "${#capture_check[@]}" -eq 0 ] || return 0
  if [ -n "${BRELLOWIN_CAPTURE_CHECK:-}" ]; then
    read -ra capture_check <<<"$BRELLOWIN_CAPTURE_CHECK"
    return 0
  fi
  local tests_dir
  tests_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  c++ -std=c++17 -O1 -I"$tests_dir" -I"$tests_dir/../src" -o "$work/capture_check" "$tests_dir/support/capture_check.cpp" \
    "$tests_dir/support/capture_check_main.cpp" >"$work/capture_check.log" 2>&1 ||
    fail "could not build the capture checker: $(head -5 "$work/capture_check.log")"
  capture_check=("$work/capture_check")
}

# check_records DECODED EXPECTED FIRST_SECOND LAST_SECOND: DECODED (see
# decode_capture) holds exactly the records EXPECTED lists, in order, each
# stamped within the run; every problem is printed as "record N: ...".
# EXPECTED has one line per record:
#   PROTO SRC SPORT DST DPORT N FRACTION PAYLOAD
# PROTO is the slot's protocol value (1 is TCP, anything else UDP), ports as
# the slot held them, FRACTION the record's microseconds or * for any, and
# PAYLOAD seed:S, inject:Q or flood:Q (see CheckDecodedRecords in
# tests/support/capture_check.h).
check_records() {
  capture_check_command
  "${capture_check[@]}" records "$1" "$2" "$3" "$4" | tr -d '\r' ||
    fail "${1##*/} does not hold the expected records (see above)"
}

# check_sequence DECODED PRODUCER FIRST COUNT: DECODED holds fault_producer
# packets FIRST .. FIRST+COUNT-1 of PRODUCER, in order, checksums right.
check_sequence() {
  capture_check_command
  "${capture_check[@]}" sequence "$1" "$2" "$3" "$4" | tr -d '\r' ||
    fail "${1##*/} does not hold packets $3.. of producer $2 in order (see above)"
}

# record_bytes PROTO N: the bytes one record takes in the capture.
record_bytes() {
  if [ "$1" -eq 1 ]; then echo $((16 + 40 + $2)); else echo $((16 + 28 + $2)); fi
}
