#!/usr/bin/env bash
# brellowin-extcap with real processes: relays, brellowin-inject as the
# producer, and Wireshark's own tshark (and the Qt GUI) running the extcap
# from a personal extcap folder that `--install` set up under a HOME of the
# test's own.
#
#   extcap_test.sh CASE NODE --relay RELAY --inject INJECT --extcap EXTCAP
#       --version VERSION
#
# CASE
#   listing        tshark -D lists exactly the running relays and changes
#                  nothing in /tmp; dead relays and busy ones as they are
#   install        --install/--uninstall, the "Brellowin" profile (no TCP
#                  sequence analysis; one of the user's own kept),
#                  --version, --extcap-dlts/-config,
#                  refused arguments; without tshark the folder of the
#                  Wireshark version dumpcap or wireshark names (both with
#                  none); a second --uninstall says there was nothing
#   output_errors  a capture whose output can't be written (a full disk)
#                  says why and exits 1
#   fifo_file      --fifo naming a regular file: made or emptied, it holds
#                  the capture alone; a folder, a device, a socket refused
#   other_user     (root) a relay of another user is not listed, and a
#                  capture of it says whose it is, exits 1 and never touches
#                  its pipe; brellowin-all passes it by; in the same
#                  /dev/shm, our relay refuses its objects naming their
#                  owner, and a capture says why no relay of ours runs
#   timestamps     arrival time stamps by default (monotonic, within the
#                  capture's time), the relay's own on request; --nodes
#   capture_node   tshark -i brellowin<n> gets exactly the packets sent
#   relay_restart  a relay killed in the middle of a flood and restarted: the
#                  capture goes on, no torn record, nothing after the
#                  restart missing
#   stop           tshark's SIGTERM, tshark SIGKILLed, the fifo closed: the
#                  extcap ends and the relay serves the next client at once
#   all_nodes      brellowin-all: one interface per node, relays joining,
#                  leaving and coming back, frame.interface_name filters
#   filters        capture filters applied, an invalid one refused
#   wait_for_relay --wait-for-relay: a capture that starts before its relay;
#                  tshark given the node by BRELLOWIN_NODES before its relay
#   gui            Wireshark's Qt GUI, headless: lists and captures
#   remote         a relay captured over ssh (`ssh host cat PIPE | tshark -i -`)
#                  through an sshd of the test's own on 127.0.0.1; skipped
#                  (exit status 77) when no sshd can be started here
#   windows        the Windows build under Wine (--windows RUNNER
#                  --wireshark-side PROGRAM): the DLLs the programs import,
#                  --install (a profile of the user's own kept), listing,
#                  a capture into a named pipe that Wireshark's side
#                  created, that pipe's close noticed with no packet to
#                  write
#   windows_filters  the filters case under Wine
#   windows_wait_for_relay  the wait_for_relay case under Wine
#   windows_relay_restart  a relay restarted during a capture, under Wine
#   windows_fifo_file  the fifo_file case under Wine
#   windows_stdout the all-nodes capture on standard output under Wine
#                  (remote capture over ssh): no line-end translation, the
#                  end when the reader goes
#   windows_impostor  under Wine (--impostor PROGRAM): a program that is no
#                  relay holds a node's pipe first, allowing one instance
#                  and allowing any number; the extcap neither lists the
#                  node nor reads that program's stream, the injector finds
#                  no relay, and the node's relay refuses, naming the
#                  program's process
original_arguments=("$@")
source "$(dirname "$0")/../e2e/e2e_lib.sh"

read_arguments --relay=relay_program --inject=inject_program --extcap=extcap_program \
  --version=version --wireshark-side=wireshark_side --impostor=impostor -- "$@"
[ -n "$relay_program" ] && [ -n "$inject_program" ] && [ -n "$extcap_program" ] ||
  fail "--relay, --inject and --extcap are required"
# sshd as root wants its privilege separation folder /run/sshd; a mount
# namespace of the remote case's own gives it a fresh /run to hold it,
# leaving the machine's alone.
if [ "$case_name" = remote ] && [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ] &&
  [ -z "${BRELLOWIN_PRIVATE_RUN:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  export BRELLOWIN_PRIVATE_RUN=1
  exec unshare --mount --propagation private bash -c \
    'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && exec bash "$0" "$@"' \
    "$0" "${original_arguments[@]}"
fi
# The Windows programs meet in the build tree's own Wine prefix, whose
# wineserver must stay the one that every program of the tree shares.
$windows || isolate "$0" "${original_arguments[@]}"

begin "extcap-$case_name" 240
require_tshark

# Wireshark's personal folders live under this HOME only.
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$HOME"
extcap_folder=$HOME/.config/wireshark/extcap
profile_folder=$HOME/.config/wireshark/profiles/Brellowin

install_extcap() {
  "$extcap_program" --install >"$work/install.out" 2>"$work/install.err" ||
    fail "--install failed: $(cat "$work/install.err")"
}

# interfaces: the brellowin interfaces tshark -D lists, one per line.
interfaces() {
  tshark -D 2>"$work/tshark-D.err" | sed -n 's/^[0-9]*\. \(brellowin[^ ]*\) .*/\1/p' | sort
}

# capture NAME ARGS...: tshark capturing into NAME.pcapng, a summary line per
# packet in NAME.out.
capture() {
  local name=$1
  shift
  start "$name" tshark -n -l -P -w "$work/$name.pcapng" "$@"
}

# extcap_of NAME: the pid of the extcap that tshark (or Wireshark) NAME runs
# for its capture (not one of the short runs that list interfaces).
extcap_of() {
  local parent=${started_pids[$1]} pid="" candidate deadline=$((SECONDS + 60))
  while [ -z "$pid" ]; do
    for candidate in $(ps -o pid=,comm= --ppid "$parent" | awk '$2 == "brellowin-extca" { print $1 }'); do
      if tr '\0' '\n' <"/proc/$candidate/cmdline" 2>/dev/null | grep -qx -- --capture; then
        pid=$candidate
      fi
    done
    [ -n "$pid" ] && break
    running "$1" || fail "$1 ended before it started the extcap: $(grep -v 'Running as' "$work/$1.err" | head -3)"
    [ "$SECONDS" -lt "$deadline" ] || fail "$1 started no extcap within 60 s"
    sleep 0.05
  done
  echo "$pid"
}

# wait_gone PID WHAT SECONDS: waits until process PID has ended; prints
# how long that took (a figure, not a verdict).
wait_gone() {
  local start_ns deadline=$((SECONDS + $3))
  start_ns=$(date +%s%N)
  while [ -d "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$2 still running after $3 s"
    sleep 0.02
  done
  note "$2 ended $((($(date +%s%N) - start_ns) / 1000000)) ms after the stop"
}

# expect_capture_of NAME: the tshark of capture NAME (or the pipeline that
# ends in it) ends by itself, its capture holding the records in
# $work/expected.
expect_capture_of() {
  wait_exit "$1" 120
  [ "$exit_status" -eq 0 ] || fail "$1's tshark exited $exit_status: $(grep -v 'Running as' "$work/$1.err" | tail -3)"
  decode "$1"
  check_records "$work/$1.fields" "$work/expected" "$first_second" "$(date +%s)"
}

# decode NAME: tshark's fields of NAME.pcapng (see check_records).
decode() { decode_capture "$work/$1.pcapng" "$work/$1.fields"; }

first_second=$(date +%s)

# skip REASON: the case can't run here; CTest shows it as skipped.
skip() {
  echo "SKIP: $*"
  exit 77
}

case_listing() {
  install_extcap
  [ "$(interfaces)" = brellowin-all ] ||
    fail "with no relay tshark -D lists $(interfaces | tr '\n' ' ')"
  relay_up a "$node"
  relay_up b $((node + 1))
  relay_up c $((node + 4))
  # A relay that ended leaves its FIFO and lock file behind, unlocked.
  relay_up dead $((node + 2))
  stop dead
  # A relay busy with a client is still listed.
  start client cat /tmp/Brellowin$((node + 1))
  wait_for_console b "$connected" 30
  # Something at a pipe path that is no relay's.
  mkfifo -m 600 /tmp/Brellowin$((node + 3))
  # What a listing could touch: the relays' files (names, inodes, sizes,
  # modification and change times).
  relay_files() { find /tmp -maxdepth 1 -name 'Brellowin*' -printf '%p %y %i %s %T@ %C@\n' | sort; }
  local before after
  before=$(relay_files)
  local expected
  expected=$(printf '%s\n' brellowin-all "brellowin$node" "brellowin$((node + 1))" "brellowin$((node + 4))" | sort)
  [ "$(interfaces)" = "$expected" ] ||
    fail "tshark -D lists $(interfaces | tr '\n' ' '), expected $(echo $expected)"
  "$extcap_program" --extcap-interfaces --extcap-version >/dev/null ||
    fail "--extcap-interfaces with a bare --extcap-version failed"
  "$extcap_program" --extcap-interfaces --extcap-version=4.0 >"$work/list.out" ||
    fail "--extcap-interfaces failed"
  grep -qx "interface {value=brellowin$node}{display=Brellowin node $node}" "$work/list.out" ||
    fail "no line for node $node in $(cat "$work/list.out")"
  grep -qx "interface {value=brellowin-all}{display=Brellowin, all nodes}" "$work/list.out" ||
    fail "no line for brellowin-all in $(cat "$work/list.out")"
  after=$(relay_files)
  [ "$before" = "$after" ] || fail "listing changed /tmp: $(diff <(echo "$before") <(echo "$after"))"
  # The relays saw no client come and go.
  expect_console a "$(printf 'Pipe created! \n\r')$(waiting_for "$node")"
  # A relay started right after a listing starts normally.
  relay_up d $((node + 2))
}

case_install() {
  local output
  output=$("$extcap_program" --version)
  [ "$output" = "brellowin-extcap $version" ] || fail "--version printed $(printf %q "$output")"
  # Where it goes: the folder that this machine's tshark names; with no
  # tshark on the PATH, the folder of the version that dumpcap or wireshark
  # gives (Wireshark 4.2 moved it); with no Wireshark at all, both.
  local tools=$work/tools
  mkdir -p "$tools/dumpcap" "$tools/wireshark42" "$tools/none"
  ln -s "$(command -v dumpcap)" "$tools/dumpcap/dumpcap"
  # The one version this machine can't run.
  printf '#!/bin/sh\necho "Wireshark 4.2.5 (v4.2.5-0-g1234567)"\n' >"$tools/wireshark42/wireshark"
  chmod +x "$tools/wireshark42/wireshark"
  local dumpcap_version
  dumpcap_version=$(dumpcap --version | sed -n '1s/^Dumpcap (Wireshark) \([0-9]*\.[0-9]*\).*/\1/p')
  local dumpcap_folder=$extcap_folder
  case $dumpcap_version in
    [0-3].* | 4.[01]) ;;
    *) dumpcap_folder=$HOME/.local/lib/wireshark/extcap ;;
  esac
  local new_folder=$HOME/.local/lib/wireshark/extcap
  local places=(
    "tshark|$PATH|$extcap_folder"
    "dumpcap|$tools/dumpcap|$dumpcap_folder"
    "wireshark 4.2|$tools/wireshark42|$new_folder"
    "no Wireshark|$tools/none|$new_folder $extcap_folder")
  local place where path folders folder
  for place in "${places[@]}"; do
    IFS='|' read -r where path folders <<<"$place"
    rm -rf "$HOME/.config" "$HOME/.local"
    PATH=$path "$extcap_program" --install >"$work/install.out" 2>"$work/install.err" ||
      fail "--install ($where) failed: $(cat "$work/install.err")"
    for folder in $folders; do
      [ -x "$folder/brellowin-extcap" ] || fail "--install ($where) put no executable into $folder"
      cmp -s "$folder/brellowin-extcap" "$extcap_program" || fail "$folder/brellowin-extcap is not the program"
      grep -qxF "Installed $folder/brellowin-extcap" "$work/install.out" ||
        fail "--install ($where) did not say where it went: $(cat "$work/install.out")"
    done
    [ "$(find "$HOME" -name brellowin-extcap -type f | wc -l)" -eq "$(wc -w <<<"$folders")" ] ||
      fail "--install ($where) put copies elsewhere: $(find "$HOME" -name brellowin-extcap)"
    grep -qx 'tcp.analyze_sequence_numbers: FALSE' "$profile_folder/preferences" ||
      fail "the Brellowin profile does not turn TCP sequence analysis off"
    # Installing again over an installed copy is fine.
    PATH=$path "$extcap_program" --install >/dev/null 2>&1 || fail "a second --install ($where) failed"
    # --uninstall finds every copy, whatever the PATH.
    if [ "$where" != tshark ]; then
      "$extcap_program" --uninstall >"$work/uninstall.out" 2>&1 || fail "--uninstall ($where) failed"
      [ -z "$(find "$HOME" -name brellowin-extcap)" ] || fail "--uninstall ($where) left $(find "$HOME" -name brellowin-extcap)"
    fi
  done
  rm -rf "$HOME/.config"
  install_extcap
  rm -rf "$HOME/.local"
  [ "$(interfaces)" = brellowin-all ] || fail "after --install tshark -D lists $(interfaces | tr '\n' ' ')"

  # The profile at work: the same TCP flow with and without it.
  relay_up relay "$node"
  capture tcp -i "brellowin$node" -c 6
  wait_for_console relay "$connected" 60
  : >"$work/expected"
  inject "$work/expected" --node "$node" --tcp --src 10.31.0.1:1000 --dst 10.31.0.2:80 --size 100 --count 6
  wait_exit tcp 60
  [ "$exit_status" -eq 0 ] || fail "tshark exited $exit_status"
  local default_count profile_count
  default_count=$(tshark -r "$work/tcp.pcapng" -Y tcp.analysis.retransmission 2>/dev/null | wc -l)
  profile_count=$(tshark -C Brellowin -r "$work/tcp.pcapng" -Y tcp.analysis.retransmission 2>/dev/null | wc -l)
  [ "$default_count" -gt 0 ] || fail "without the profile no segment is called a retransmission"
  [ "$profile_count" -eq 0 ] || fail "with the profile $profile_count segments are retransmissions"
  tshark -G folders 2>/dev/null | grep -q '^Personal configuration:' || fail "tshark -G folders says nothing"

  # What Wireshark asks besides the interfaces.
  local interface want
  for interface in "brellowin$node" brellowin-all; do
    output=$("$extcap_program" --extcap-interface "$interface" --extcap-dlts)
    [[ $output == "dlt {number=101}{name=RAW}{display=Raw IPv4"*"}" ]] ||
      fail "--extcap-dlts for $interface printed $(printf %q "$output")"
  done
  # The options, as Wireshark's interface options show them.
  local timestamps_option='arg {number=1}{call=--timestamps}{display=Time stamps}*{type=selector}
value {arg=1}{value=arrival}{display=Arrival time}{default=true}
value {arg=1}{value=relay}{display=The relay'"'"'s stamps}{default=false}'
  output=$("$extcap_program" --extcap-interface "brellowin$node" --extcap-config)
  # shellcheck disable=SC2053
  [[ $output == "arg {number=0}{call=--wait-for-relay}{display=Wait for the relay to start}"*"{type=boolflag}{default=false}"$'\n'$timestamps_option ]] ||
    fail "--extcap-config printed $(printf %q "$output")"
  output=$("$extcap_program" --extcap-interface brellowin-all --extcap-config)
  # shellcheck disable=SC2053
  [[ $output == $timestamps_option$'\n'"arg {number=2}{call=--nodes}{display=Nodes}"*"{type=string}"* ]] ||
    fail "--extcap-config for brellowin-all printed $(printf %q "$output")"

  # Refused: exit status 2 and the reason.
  local refused=(
    "no such interface: brellowin256|--extcap-interface brellowin256 --extcap-dlts"
    "no such interface: brellowin01|--extcap-interface brellowin01 --extcap-dlts"
    "no such interface: brellowin|--extcap-interface brellowin --extcap-dlts"
    "no such interface: eth0|--extcap-interface eth0 --capture --fifo $work/unused"
    "unknown option --bogus|--bogus"
    "--capture needs --fifo|--extcap-interface brellowin1 --capture"
    "--fifo needs a value|--extcap-interface brellowin1 --capture --fifo"
    "no --extcap-interface given|--extcap-dlts"
    "--timestamps takes arrival or relay, not local|--extcap-interface brellowin1 --capture --fifo $work/unused --timestamps local"
    "--nodes takes node numbers 0..255|--extcap-interface brellowin-all --capture --fifo $work/unused --nodes 1,256"
    "--nodes takes node numbers 0..255|--extcap-interface brellowin-all --capture --fifo $work/unused --nodes 5-3"
    "--nodes takes node numbers 0..255|--extcap-interface brellowin-all --capture --fifo $work/unused --nodes 1;2"
  )
  local entry status
  for entry in "${refused[@]}"; do
    read -ra arguments <<<"${entry#*|}"
    status=0
    "$extcap_program" "${arguments[@]}" >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" -eq 2 ] || fail "brellowin-extcap ${entry#*|} exited $status, expected 2"
    grep -qF -- "${entry%%|*}" "$work/refused.err" ||
      fail "brellowin-extcap ${entry#*|} said $(head -1 "$work/refused.err")"
  done

  "$extcap_program" --uninstall >"$work/uninstall.out" 2>&1 || fail "--uninstall failed: $(cat "$work/uninstall.out")"
  [ ! -e "$extcap_folder/brellowin-extcap" ] || fail "--uninstall left the extcap"
  [ ! -e "$profile_folder/preferences" ] || fail "--uninstall left the profile's preferences"
  grep -q "^Removed $extcap_folder/brellowin-extcap" "$work/uninstall.out" ||
    fail "--uninstall said $(cat "$work/uninstall.out")"
  [ -z "$(interfaces)" ] || fail "after --uninstall tshark -D lists $(interfaces | tr '\n' ' ')"
  # Once more: nothing there, and it says so.
  "$extcap_program" --uninstall >"$work/uninstall2.out" 2>&1 || fail "a second --uninstall failed"
  grep -q '^Nothing to remove: brellowin-extcap is not installed' "$work/uninstall2.out" ||
    fail "a second --uninstall said $(cat "$work/uninstall2.out")"

  expect_profile_kept "$profile_folder" native_install_run
}

# expect_profile_kept FOLDER RUN: a "Brellowin" profile in FOLDER that is
# not what --install writes stays as it is through --install and
# --uninstall (RUN NAME ARGS... runs the extcap), whether it was the user's
# from the start or ours, edited since.
expect_profile_kept() {
  local folder=$1 run=$2 before
  for before in own edited; do
    rm -rf "$folder"
    if [ "$before" = own ]; then
      mkdir -p "$folder"
      printf '# My own Brellowin profile\ntcp.analyze_sequence_numbers: TRUE\n' >"$folder/preferences"
      cp "$folder/preferences" "$work/preferences.$before"
      "$run" "install.$before" --install
      cmp -s "$folder/preferences" "$work/preferences.$before" || fail "--install overwrote a profile of the user's"
      grep -q "^Kept the Wireshark configuration profile \"Brellowin\" in .*: it is not the one brellowin-extcap writes" \
        "$work/install.$before.out" || fail "--install over a profile of the user's said $(cat "$work/install.$before.out")"
    else
      "$run" "install.$before" --install
      printf 'gui.max_export_objects: 2000\n' >>"$folder/preferences"
      cp "$folder/preferences" "$work/preferences.$before"
    fi
    "$run" "uninstall.$before" --uninstall
    cmp -s "$folder/preferences" "$work/preferences.$before" ||
      fail "--uninstall removed or changed a profile of the user's ($before)"
    grep -q "^Kept the Wireshark configuration profile \"Brellowin\"" "$work/uninstall.$before.out" ||
      fail "--uninstall of a profile of the user's ($before) said $(cat "$work/uninstall.$before.out")"
  done
  rm -rf "$folder"
}

# native_install_run NAME ARGS...: the extcap run to its end, successful.
native_install_run() {
  local name=$1
  shift
  "$extcap_program" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    fail "brellowin-extcap $* failed: $(cat "$work/$name.err")"
}

# windows_install_run NAME ARGS...: the same under Wine, its output's line
# ends as Linux's.
windows_install_run() {
  local name=$1
  shift
  run_program "$name" "$extcap_program" "$@"
  run_to_end "$name" 120
  tr -d '\r' <"$work/$name.out" >"$work/$name.text" && mv "$work/$name.text" "$work/$name.out"
}

case_output_errors() {
  # A file system of 64 KiB, full from the start, then filled by records.
  local disk=$work/disk
  mkdir "$disk"
  mount -t tmpfs -o size=64k tmpfs "$disk" 2>/dev/null || skip "no tmpfs mount here (needs root)"
  at_exit "umount '$disk'"
  # The header is the first write: it fails at once. The reader leaving is
  # the ordinary end (the stop case); a write that fails is not.
  dd if=/dev/zero of="$disk/filler" bs=4k 2>/dev/null || true
  local interface
  for interface in "brellowin$node" brellowin-all; do
    start full "$extcap_program" --capture --extcap-interface "$interface" --fifo "$disk/full.pcap" --wait-for-relay
    wait_exit full 60
    [ "$exit_status" -eq 1 ] || fail "$interface onto a full disk exited $exit_status"
    grep -qx "brellowin-extcap: cannot write the capture to $disk/full.pcap: No space left on device" "$work/full.err" ||
      fail "$interface onto a full disk said $(printf %q "$(cat "$work/full.err")")"
  done
  rm "$disk/filler" "$disk/full.pcap"
  # A full disk in the middle of a capture, after records went out.
  relay_up relay "$node"
  start later "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$disk/capture.pcap"
  wait_for_console relay "$connected" 60
  start flood "$inject_program" --node "$node" --max-wait 60 --count 1000000 --udp \
    --src 10.50.0.1:1 --dst 10.50.0.2:2 --size 1000
  wait_exit later 120
  [ "$exit_status" -eq 1 ] || fail "a capture onto a full disk exited $exit_status"
  grep -qx "brellowin-extcap: cannot write the capture to $disk/capture.pcap: No space left on device" "$work/later.err" ||
    fail "a capture onto a full disk said $(printf %q "$(cat "$work/later.err")")"
  stop flood
}

# --fifo naming no FIFO (on Windows no named pipe): a regular file, made or
# emptied, holds this capture alone, whole for capinfos; anything else
# there is refused at once with the reason, before any relay is touched.
# Every other case captures into a FIFO (a named pipe).
case_fifo_file() {
  relay_up relay "$node"
  local total before file captures=0
  total=$((24 + 10 * $(record_bytes 17 200)))
  for before in none longer empty; do
    file=$work/capture.$before.pcap
    case $before in
      # An earlier, longer capture's bytes, or anyone's.
      longer) head -c $((3 * total)) /dev/zero | tr '\0' x >"$file" ;;
      empty) : >"$file" ;;
    esac
    run_program "file.$before" "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$file"
    captures=$((captures + 1))
    wait_for_console relay "$connected" 60 "$captures"
    : >"$work/expected.$before"
    inject "$work/expected.$before" --node "$node" --udp --src 10.53.0.1:1000 --dst 10.53.0.2:2000 --size 200 --count 10
    wait_for_size "$file" "$total" 60
    stop "file.$before"
    expect_size "$file" "$total"
    capinfos -c -M "$file" >"$work/capinfos.out" 2>&1 ||
      fail "capinfos says of the capture into a file ($before before): $(tail -2 "$work/capinfos.out")"
    grep -qx 'Number of packets: *10' "$work/capinfos.out" ||
      fail "capinfos counts $(grep 'Number of packets' "$work/capinfos.out") in the capture ($before before)"
    decode_capture "$file" "$work/$before.fields"
    check_records "$work/$before.fields" "$work/expected.$before" "$first_second" "$(date +%s)"
  done

  local refused=("$work/folder")
  mkdir "$work/folder"
  if $windows; then
    refused+=(NUL)
  else
    refused+=(/dev/null "$work/socket")
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/socket"
  fi
  local kind=fifo path
  $windows && kind="named pipe"
  for path in "${refused[@]}"; do
    run_program refused "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$path"
    wait_exit refused 60
    [ "$exit_status" -eq 1 ] || fail "a capture into $path exited $exit_status"
    [ "$(tr -d '\r' <"$work/refused.err")" = "brellowin-extcap: the capture fifo $path is neither a $kind nor a regular file" ] ||
      fail "a capture into $path said $(printf %q "$(cat "$work/refused.err")")"
  done
  [ "$(console_count relay "$connected")" -eq "$captures" ] || fail "a refused capture connected to the relay"
}

case_windows_fifo_file() {
  $windows || fail "the windows_fifo_file case needs --windows RUNNER"
  case_fifo_file
}

case_other_user() {
  [ "$(id -u)" -eq 0 ] || skip "needs root, to run a relay as another user (nobody)"
  command -v setpriv >/dev/null 2>&1 || skip "no setpriv here (util-linux)"
  local theirs=$node ours=$((node + 1))
  # nobody's copy of the relay, in a folder it can reach.
  local bin
  bin=$(mktemp -d /tmp/brellowin-other-user.XXXXXX)
  chmod 755 "$bin"
  cp "$relay_program" "$bin/brellowin-relay"
  chmod 755 "$bin/brellowin-relay"
  # The relays of one /dev/shm serve one user at a time: nobody's has one of
  # its own (as in a container of its own), its FIFO in the /tmp of ours.
  start theirs unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=1777 tmpfs /dev/shm &&
     exec setpriv --reuid=65534 --regid=65534 --clear-groups "$0" "$1"' \
    "$bin/brellowin-relay" "$theirs"
  wait_for_console theirs "$(waiting_for "$theirs")" 60
  [ "$(stat -c %u "/tmp/Brellowin$theirs")" -eq 65534 ] || fail "the relay's FIFO is not nobody's"
  relay_up ours "$ours"
  install_extcap
  [ "$(interfaces)" = "$(printf '%s\n' brellowin-all "brellowin$ours" | sort)" ] ||
    fail "tshark -D lists $(interfaces | tr '\n' ' ')"
  # Asked for it: whose it is, exit status 1, with and without waiting.
  local option
  for option in "" --wait-for-relay; do
    mkfifo "$work/fifo.other$option"
    start reader cat "$work/fifo.other$option"
    # shellcheck disable=SC2086
    start other "$extcap_program" --capture --extcap-interface "brellowin$theirs" \
      --fifo "$work/fifo.other$option" $option
    wait_exit other 60
    [ "$exit_status" -eq 1 ] || fail "capturing another user's relay ($option) exited $exit_status"
    grep -qx "brellowin-extcap: the relay of node $theirs belongs to user nobody; only that user can capture it" \
      "$work/other.err" || fail "capturing another user's relay said $(cat "$work/other.err")"
    wait_exit reader 30
  done
  # Not offered to tshark either.
  start tshark_other tshark -i "brellowin$theirs" -c 1
  wait_exit tshark_other 60
  [ "$exit_status" -ne 0 ] || fail "tshark capturing another user's relay exited 0"
  grep -q "There is no device named \"brellowin$theirs\"" "$work/tshark_other.err" ||
    fail "tshark said $(grep -v 'Running as' "$work/tshark_other.err" | head -3)"
  # brellowin-all passes it by: it looks at the nodes in order, so once it
  # has connected the higher one it has passed the other user's.
  capture all -i brellowin-all
  wait_for_console ours "$connected" 60
  : >"$work/expected"
  inject "$work/expected" --node "$ours" --udp --src 10.51.0.1:1 --dst 10.51.0.2:2 --size 100 --count 5
  wait_for_lines "$work/all.out" 5 60
  stop all
  # Nobody touched its pipe.
  expect_console theirs "$(printf 'Pipe created! \n\r')$(waiting_for "$theirs")"

  # In the same /dev/shm, nobody's relay keeps ours from starting: ours
  # names the object and its owner, and a capture says why none runs.
  stop ours
  stop theirs
  rm -f /dev/shm/BRELLOWINMONITORING /dev/shm/BRELLOWINMONITORINGMUTEX /dev/shm/sem.IPNET_*
  start theirs setpriv --reuid=65534 --regid=65534 --clear-groups "$bin/brellowin-relay" "$theirs"
  wait_for_console theirs "$(waiting_for "$theirs")" 60
  local owned_by_nobody="is owned by uid 65534 (nobody), mode 0600"
  run_program refused "$relay_program" "$ours"
  wait_exit refused 60
  [ "$exit_status" -eq 1 ] || fail "our relay beside nobody's exited $exit_status"
  expect_console refused "Refused the mutex BRELLOWINMONITORINGMUTEX: /dev/shm/BRELLOWINMONITORINGMUTEX \
$owned_by_nobody. A relay takes only objects of its own user that nobody else may open, so the \
relays of one machine serve one user at a time: end that user's relays and producers, remove the \
object and start again.$(printf '\n\r')"
  for option in "" --wait-for-relay; do
    : >"$work/capture.refused$option"
    # shellcheck disable=SC2086
    start capture_refused "$extcap_program" --capture --extcap-interface "brellowin$ours" \
      --fifo "$work/capture.refused$option" $option
    wait_exit capture_refused 60
    [ "$exit_status" -eq 1 ] || fail "a capture beside nobody's objects ($option) exited $exit_status"
    grep -qx "brellowin-extcap: no relay of this user can run: /dev/shm/BRELLOWINMONITORING \
$owned_by_nobody. Relays take only objects of their own user that nobody else may open, so the \
relays of one machine serve one user at a time." "$work/capture_refused.err" ||
      fail "a capture beside nobody's objects said $(cat "$work/capture_refused.err")"
  done
  expect_console theirs "$(printf 'Pipe created! \n\r')$(waiting_for "$theirs")"
}

# epochs FILE: each packet's time stamp in microseconds since 1970.
epochs() {
  tshark -r "$1" -T fields -e frame.time_epoch 2>/dev/null |
    awk '{ split($1, part, "."); printf "%s%s\n", part[1], substr(part[2] "000000", 1, 6) }'
}
now_us() { date +%s%6N; }

case_timestamps() {
  install_extcap
  relay_up relay "$node"
  # Arrival stamps (the default): packets sent after a moment carry stamps
  # after it, and no stamp goes back. The clocks of this machine are the
  # extcap's: a little slack for the wall clock's slewing.
  local slack=200000 before middle after
  before=$(now_us)
  capture arrival -i "brellowin$node" -c 40
  wait_for_console relay "$connected" 60
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.52.0.1:1 --dst 10.52.0.2:2 --size 100 --count 20
  wait_for_lines "$work/arrival.out" 20 60
  middle=$(now_us)
  inject "$work/expected" --node "$node" --tcp --src 10.52.0.3:1 --dst 10.52.0.4:2 --size 60000 --count 20
  wait_exit arrival 60
  after=$(now_us)
  [ "$exit_status" -eq 0 ] || fail "tshark exited $exit_status"
  decode arrival
  check_records "$work/arrival.fields" "$work/expected" "$first_second" "$(date +%s)"
  epochs "$work/arrival.pcapng" >"$work/arrival.epochs"
  awk -v before="$before" -v middle="$middle" -v after="$after" -v slack="$slack" '
    NR > 1 && $1 < last { printf "packet %d is stamped %d us before the one ahead of it\n", NR, last - $1; bad++ }
    $1 < before - slack || $1 > after + slack { printf "packet %d stamped %d, outside the capture (%d..%d)\n", NR, $1, before, after; bad++ }
    NR <= 20 && $1 > middle + slack { printf "packet %d stamped %d, after the first run ended (%d)\n", NR, $1, middle; bad++ }
    NR > 20 && $1 < middle - slack { printf "packet %d stamped %d, before the second run started (%d)\n", NR, $1, middle; bad++ }
    { last = $1 }
    END { exit bad > 0 || NR != 40 }' "$work/arrival.epochs" || fail "arrival time stamps wrong (above)"

  # The relay's own, on request: its seconds and the producer's fraction
  # (the injector's microseconds scaled to 0..65535), untouched.
  capture relay_stamps -i "brellowin$node" -o "extcap.brellowin$node.timestamps:relay" -c 20
  wait_for_console relay "$connected" 60 2
  : >"$work/expected.relay"
  inject "$work/expected.relay" --node "$node" --udp --src 10.52.1.1:1 --dst 10.52.1.2:2 --size 100 --count 20
  wait_exit relay_stamps 60
  decode relay_stamps
  check_records "$work/relay_stamps.fields" "$work/expected.relay" "$first_second" "$(date +%s)"
  epochs "$work/relay_stamps.pcapng" | awk '$1 % 1000000 > 65535 { bad++ } END { exit bad > 0 || NR != 20 }' ||
    fail "with the relay's stamps some microseconds exceed 65535: $(epochs "$work/relay_stamps.pcapng" | head -3)"

  # brellowin-all: arrival stamps, only the nodes asked for. The other relay
  # has the lower number: passed by before the chosen one is connected.
  relay_up skipped $((node - 1))
  capture all -i brellowin-all -o "extcap.brellowin_all.nodes:$node" -c 10
  wait_for_console relay "$connected" 60 3
  local pid
  pid=$(extcap_of all)
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "--nodes $node" ||
    fail "tshark ran the extcap as $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  : >"$work/expected.all"
  inject "$work/expected.all" --node "$node" --udp --src 10.52.2.1:1 --dst 10.52.2.2:2 --size 100 --count 10
  wait_exit all 60
  tshark -r "$work/all.pcapng" -T fields -e frame.interface_name 2>/dev/null | sort -u >"$work/all.interfaces"
  [ "$(cat "$work/all.interfaces")" = "brellowin$node" ] || fail "brellowin-all captured $(cat "$work/all.interfaces")"
  epochs "$work/all.pcapng" | awk -v before="$before" '$1 < before || (NR > 1 && $1 < last) { bad++ } { last = $1 } END { exit bad > 0 }' ||
    fail "brellowin-all's time stamps are not arrival times"
  expect_console skipped "$(printf 'Pipe created! \n\r')$(waiting_for $((node - 1)))"
}

case_capture_node() {
  install_extcap
  relay_up relay "$node"
  local total=$((40 + 40 + 3 + 2))
  capture node -i "brellowin$node" -c "$total"
  wait_for_console relay "$connected" 60
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.32.0.1:1000 --dst 10.32.0.2:2000 --size 100 --count 40
  inject "$work/expected" --node "$node" --tcp --src 10.32.0.3:3000 --dst 10.32.0.4:80 --size 1400 --count 40
  inject "$work/expected" --node "$node" --udp --src 10.32.0.5:53 --dst 10.32.0.6:53 --size 65507 --count 3
  inject "$work/expected" --node "$node" --tcp --src 10.32.0.7:1 --dst 10.32.0.8:2 --size 8 --count 2
  expect_capture_of node
  # Nothing of the extcap on tshark's error output.
  if grep -q 'brellowin-extcap: ' "$work/node.err"; then fail "tshark reported $(grep 'brellowin-extcap: ' "$work/node.err")"; fi
}

case_relay_restart() {
  install_extcap
  relay_up relay "$node"
  local flood=(--udp --src 10.33.0.1:1000 --dst 10.33.0.2:2000 --size 30000)
  local after=(--udp --src 10.33.0.3:1000 --dst 10.33.0.4:2000 --size 500)
  capture restart -i "brellowin$node"
  wait_for_console relay "$connected" 60
  # A flood of large records; the relay dies while it writes them.
  start flood "$inject_program" --node "$node" --max-wait 60 --count 100000 "${flood[@]}"
  wait_for_lines "$work/restart.out" 200 60
  stop relay
  stop flood
  relay_up relay "$node"
  wait_for_console relay "$connected" 60
  : >"$work/after.expected"
  inject "$work/after.expected" --node "$node" "${after[@]}" --count 50
  local before_count
  before_count=$(grep -c ' 10\.33\.0\.1 ' "$work/restart.out" || true)
  wait_for_lines "$work/restart.out" $((before_count + 50)) 60
  # SIGTERM: tshark closes its file properly.
  kill -TERM "${started_pids[restart]}"
  wait_exit restart 60
  decode restart
  # The flood's records, each whole: packets 0..k-1 from the first relay,
  # then those that waited in the slot area from the second (what the dead
  # relay held is lost, nothing comes twice); then all 50 of the second
  # relay's.
  local runs="" flood_count=0 seq first=-1 last=-1 waited
  while read -r seq; do
    seq=$((16#$seq))
    flood_count=$((flood_count + 1))
    if [ "$first" -lt 0 ]; then
      first=$seq
    elif [ "$seq" -ne $((last + 1)) ]; then
      runs+="$first $last"$'\n'
      first=$seq
    fi
    last=$seq
  done < <(awk -F'\t' '$9 == "10.33.0.1" { print substr($23, 1, 16) }' "$work/restart.fields")
  [ "$first" -lt 0 ] || runs+="$first $last"$'\n'
  runs=${runs%$'\n'}
  [ "$flood_count" -ge 200 ] || fail "only $flood_count records of the flood arrived"
  [ "$(wc -l <<<"$runs")" -le 2 ] && [ "${runs%% *}" = 0 ] ||
    fail "the flood arrived as runs $(tr '\n' ',' <<<"$runs"), expected 0..k-1 and then what waited"
  : >"$work/expected"
  while read -r first last; do
    expected_run "$work/expected" 17 10.33.0.1:1000 10.33.0.2:2000 30000 "$first" "$last"
  done <<<"$runs"
  cat "$work/after.expected" >>"$work/expected"
  check_records "$work/restart.fields" "$work/expected" "$first_second" "$(date +%s)"
  waited=$(grep -ao '[0-9]* packets\? waits\? for node' "$work/relay.out" | tr -dc 0-9)
  if [ "$(wc -l <<<"$runs")" -eq 2 ]; then
    read -r first last < <(tail -1 <<<"$runs")
    [ "$((last - first + 1))" = "${waited:-0}" ] ||
      fail "the second relay said ${waited:-no} packets waited; the flood's second run was $first..$last"
  fi
  note "flood records $(tr '\n' ',' <<<"$runs") ($flood_count; ${waited:-0} waited for the second relay), 50 after"
  if grep -q 'brellowin-extcap: ' "$work/restart.err"; then fail "tshark reported $(grep 'brellowin-extcap: ' "$work/restart.err")"; fi
}

# next_client_served CLIENTS: a plain client of the relay's pipe is
# connected while the relay is quiet (CLIENTS: the connections so far, this
# one included) and gets the packets that follow.
next_clients=0
next_client_served() {
  next_clients=$((next_clients + 1))
  local name=next.$next_clients
  start "$name" cat /tmp/Brellowin$node
  wait_for_console relay "$connected" 60 "$1"
  wait_for_size "$work/$name.out" 24 30
  inject "" --node "$node" --udp --src 10.34.0.1:1 --dst 10.34.0.2:2 --size 100 --count 3
  wait_for_size "$work/$name.out" $((24 + 3 * $(record_bytes 17 100))) 30
  stop "$name"
}

case_stop() {
  install_extcap
  relay_up relay "$node"
  local connections=0 way pid
  for way in sigterm tshark_killed; do
    capture "$way" -i "brellowin$node"
    pid=$(extcap_of "$way")
    connections=$((connections + 1))
    wait_for_console relay "$connected" 60 "$connections"
    inject "" --node "$node" --udp --src 10.34.0.1:1 --dst 10.34.0.2:2 --size 100 --count 2
    wait_for_lines "$work/$way.out" 2 60
    if [ "$way" = sigterm ]; then
      kill -TERM "${started_pids[$way]}"
    else
      kill -KILL "${started_pids[$way]}"
    fi
    wait_gone "$pid" "the extcap ($way)" 25
    stop "$way"
    connections=$((connections + 1))
    next_client_served "$connections"
  done

  # Wireshark's side played here: the reader of the fifo leaves.
  mkfifo "$work/fifo"
  start reader cat "$work/fifo"
  start extcap "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$work/fifo"
  wait_for_size "$work/reader.out" 24 60
  connections=$((connections + 1))
  wait_for_console relay "$connected" 60 "$connections"
  stop reader
  wait_exit extcap 25
  [ "$exit_status" -eq 0 ] || fail "the extcap exited $exit_status when its fifo closed"
  [ ! -s "$work/extcap.err" ] || fail "the extcap said $(cat "$work/extcap.err")"
  connections=$((connections + 1))
  next_client_served "$connections"

  # Its parent dies without a word while the fifo's reader lives on and the
  # relay is quiet: nothing fails, the extcap must notice by itself.
  mkfifo "$work/fifo.orphan"
  start orphan_reader cat "$work/fifo.orphan"
  start parent bash -c '"$@" & echo $! >"'"$work/extcap.pid"'"; wait' _ \
    "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$work/fifo.orphan"
  wait_for_size "$work/orphan_reader.out" 24 60
  connections=$((connections + 1))
  wait_for_console relay "$connected" 60 "$connections"
  pid=$(cat "$work/extcap.pid")
  kill -KILL "${started_pids[parent]}"
  wait_gone "$pid" "the extcap (parent gone)" 25
  # The reader then sees the end of the capture.
  wait_exit orphan_reader 25
  stop parent
  connections=$((connections + 1))
  next_client_served "$connections"
}

case_all_nodes() {
  install_extcap
  local a=$node b=$((node + 1)) c=$((node + 2))
  relay_up relay.a "$a"
  relay_up relay.b "$b"
  capture all -i brellowin-all
  wait_for_console relay.a "$connected" 60
  wait_for_console relay.b "$connected" 60
  flow() { echo "--udp --src 10.35.0.$1:$((1000 + $1)) --dst 10.35.1.$1:2000 --size $((100 + $1))"; }
  : >"$work/expected.a"
  : >"$work/expected.b"
  : >"$work/expected.c"
  # Interleaved, so that arrival order mixes the nodes.
  local round
  for round in 1 2 3; do
    inject "$work/expected.a" --node "$a" $(flow 1) --count 10
    inject "$work/expected.b" --node "$b" $(flow 2) --count 10
  done
  wait_for_lines "$work/all.out" 60 60
  # b goes away, c starts and joins, b comes back under its old interface.
  stop relay.b
  relay_up relay.c "$c"
  wait_for_console relay.c "$connected" 60
  relay_up relay.b "$b"
  wait_for_console relay.b "$connected" 60
  inject "$work/expected.c" --node "$c" $(flow 3) --count 20
  inject "$work/expected.b" --node "$b" $(flow 2) --count 10
  inject "$work/expected.a" --node "$a" $(flow 1) --count 10
  wait_for_lines "$work/all.out" 100 60
  stop all
  # Every packet under its own node's interface, the ids in joining order.
  tshark -r "$work/all.pcapng" -T fields -e frame.interface_id -e frame.interface_name \
    -e frame.interface_description -e ip.src >"$work/interfaces" 2>/dev/null ||
    fail "tshark could not read the all-nodes capture"
  awk -v a="$a" -v b="$b" -v c="$c" -F'\t' '
    { split($4, ip, "."); want = ip[4] == 1 ? a : ip[4] == 2 ? b : c
      id = ip[4] - 1
      if ($1 != id || $2 != "brellowin" want || $3 != "Brellowin node " want) {
        printf "packet %d from %s: interface %s %s (%s)\n", NR, $4, $1, $2, $3; bad++ } }
    END { exit bad > 0 }' "$work/interfaces" || fail "packets under the wrong interface (above)"
  [ "$(awk -F'\t' '$1 != last { changes++; last = $1 } END { print changes }' "$work/interfaces")" -gt 2 ] ||
    fail "the nodes' packets are not interleaved"
  local which n
  for which in a b c; do
    eval "n=\$$which"
    tshark -r "$work/all.pcapng" -Y "frame.interface_name == \"brellowin$n\"" -w "$work/node.$which.pcapng" \
      2>/dev/null || fail "tshark could not filter the all-nodes capture"
    decode "node.$which"
    check_records "$work/node.$which.fields" "$work/expected.$which" "$first_second" "$(date +%s)"
  done
}

# The capture filters of the filters cases (Linux and Windows): each drops
# the first injector run (after the |) and keeps the second, filter_keep,
# which passes every one of them.
filter_keep=(--udp --src 10.36.0.1:1000 --dst 10.36.0.2:7000 --size 200)
filter_cases=("udp port 7000|--udp --src 10.36.0.1:1000 --dst 10.36.0.2:6000 --size 200"
  "src host 10.36.0.1 and not tcp|--tcp --src 10.36.0.1:1000 --dst 10.36.0.2:7000 --size 200"
  "greater 220|--udp --src 10.36.0.1:1000 --dst 10.36.0.2:7000 --size 100")
invalid_filter="udp port (("

case_filters() {
  install_extcap
  relay_up relay "$node"
  local keep=("${filter_keep[@]}")
  local entry i=0
  for entry in "${filter_cases[@]}"; do
    i=$((i + 1))
    capture "filter.$i" -i "brellowin$node" -f "${entry%%|*}" -c 5
    wait_for_console relay "$connected" 60 "$i"
    : >"$work/expected.$i"
    inject "" --node "$node" ${entry#*|} --count 5
    inject "$work/expected.$i" --node "$node" "${keep[@]}" --count 5
    wait_exit "filter.$i" 60
    [ "$exit_status" -eq 0 ] || fail "tshark -f '${entry%%|*}' exited $exit_status"
    decode "filter.$i"
    check_records "$work/filter.$i.fields" "$work/expected.$i" "$first_second" "$(date +%s)"
  done
  # An invalid filter ends the capture with libpcap's reason.
  start invalid tshark -i "brellowin$node" -f "$invalid_filter" -c 1
  wait_exit invalid 60
  [ "$exit_status" -ne 0 ] || fail "tshark with an invalid filter exited 0"
  grep -q 'brellowin-extcap: invalid capture filter "udp port ((": .*syntax error' "$work/invalid.err" ||
    fail "tshark reported $(grep -v 'Running as' "$work/invalid.err" | head -3)"
  check_filter_checks
}

# Wireshark's check of a filter: the reason on standard output, or nothing
# (an empty filter is no filter).
check_filter_checks() {
  local filter output
  run_program check.invalid "$extcap_program" --extcap-interface "brellowin$node" --extcap-capture-filter "$invalid_filter"
  wait_exit check.invalid 120
  output=$(tr -d '\r' <"$work/check.invalid.out")
  [[ $output == *"syntax error"* ]] || fail "the filter check printed $(printf %q "$output")"
  for filter in "udp port 7000" ""; do
    run_program check "$extcap_program" --extcap-interface "brellowin$node" --extcap-capture-filter "$filter"
    wait_exit check 120
    [ "$exit_status" -eq 0 ] && [ ! -s "$work/check.out" ] ||
      fail "the filter check refused \"$filter\": $(cat "$work/check.out")"
  done
}

# expect_no_relay_refused FIFO READER CAPTURE: without --wait-for-relay and
# with no relay, a capture into FIFO gets the global header (READER copies
# it into CAPTURE), then the reason and exit status 1.
expect_no_relay_refused() {
  run_program none "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$1"
  wait_exit none 120
  [ "$exit_status" -eq 1 ] || fail "with no relay the extcap exited $exit_status"
  grep -q "no relay is running for node $node" "$work/none.err" || fail "it said $(cat "$work/none.err")"
  wait_exit "$2" 120
  expect_size "$3" 24
  expect_global_header "$3"
}

case_wait_for_relay() {
  mkfifo "$work/fifo.none" "$work/fifo.wait"
  start reader.none cat "$work/fifo.none"
  expect_no_relay_refused "$work/fifo.none" reader.none "$work/reader.none.out"

  start reader cat "$work/fifo.wait"
  start extcap "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$work/fifo.wait" \
    --wait-for-relay
  wait_for_size "$work/reader.out" 24 60
  relay_up relay "$node"
  wait_for_console relay "$connected" 60
  : >"$work/expected"
  inject "$work/expected" --node "$node" --tcp --src 10.37.0.1:1000 --dst 10.37.0.2:80 --size 300 --count 20
  wait_for_size "$work/reader.out" $((24 + 20 * $(record_bytes 1 300))) 60
  stop extcap
  decode_capture "$work/reader.out" "$work/reader.fields"
  check_records "$work/reader.fields" "$work/expected" "$first_second" "$(date +%s)"

  # How tshark users set the option (the README's words).
  install_extcap
  capture option -i "brellowin$node" -o "extcap.brellowin$node.waitforrelay:true"
  local pid
  pid=$(extcap_of option)
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- ' --wait-for-relay' ||
    fail "tshark ran the extcap as $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  stop option

  # A tshark started before the relay: the node is listed because
  # BRELLOWIN_NODES names it, and the capture waits for the relay.
  stop relay
  [ -z "$(interfaces | grep -x "brellowin$node")" ] || fail "tshark -D lists brellowin$node with no relay"
  [ "$(BRELLOWIN_NODES="$node" interfaces | grep -x "brellowin$node")" = "brellowin$node" ] ||
    fail "with BRELLOWIN_NODES=$node tshark -D lists $(BRELLOWIN_NODES="$node" interfaces | tr '\n' ' ')"
  BRELLOWIN_NODES=$node capture before -i "brellowin$node" -o "extcap.brellowin$node.waitforrelay:true" -c 10
  extcap_of before >/dev/null
  relay_up relay.after "$node"
  wait_for_console relay.after "$connected" 60
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.37.1.1:1000 --dst 10.37.1.2:2000 --size 100 --count 10
  expect_capture_of before
}

case_gui() {
  command -v wireshark >/dev/null 2>&1 ||
    fail "Wireshark's Qt GUI is not installed (apt-get install wireshark-qt)"
  install_extcap
  relay_up relay "$node"
  export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  wireshark -D >"$work/gui-D.out" 2>"$work/gui-D.err" || fail "wireshark -D failed: $(tail -3 "$work/gui-D.err")"
  grep -q "brellowin$node (Brellowin node $node)" "$work/gui-D.out" ||
    fail "wireshark -D does not list node $node: $(cat "$work/gui-D.out")"
  grep -q "brellowin-all (Brellowin, all nodes)" "$work/gui-D.out" ||
    fail "wireshark -D does not list brellowin-all"
  # The GUI itself, capturing through the extcap.
  start gui wireshark -k -i "brellowin$node" -w "$work/gui.pcapng"
  local pid
  pid=$(extcap_of gui)
  wait_for_console relay "$connected" 120
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.38.0.1:1000 --dst 10.38.0.2:2000 --size 100 --count 10
  local deadline=$((SECONDS + 60))
  until [ "$(tshark -r "$work/gui.pcapng" 2>/dev/null | wc -l)" -ge 10 ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "Wireshark's capture file holds fewer than 10 packets after 60 s"
    sleep 0.1
  done
  kill -TERM "${started_pids[gui]}"
  wait_gone "$pid" "the extcap (Wireshark ended)" 60
  decode gui
  check_records "$work/gui.fields" "$work/expected" "$first_second" "$(date +%s)"
}

case_remote() {
  local sshd=/usr/sbin/sshd
  [ -x "$sshd" ] || skip "no sshd here (apt-get install openssh-server)"
  command -v ssh >/dev/null 2>&1 || skip "no ssh client here (apt-get install openssh-client)"
  local keys=$work/ssh
  mkdir -m 700 "$keys"
  ssh-keygen -q -t ed25519 -N '' -f "$keys/host_key" || fail "ssh-keygen failed"
  ssh-keygen -q -t ed25519 -N '' -f "$keys/user_key" || fail "ssh-keygen failed"
  cp "$keys/user_key.pub" "$keys/authorized_keys"
  # (See the top: as root, /run/sshd comes from a mount namespace of its own.)
  if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    skip "sshd needs /run/sshd, which only a private mount namespace could give this test"
  fi
  local port="" try
  for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM % 20000)))
    cat >"$keys/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$port
HostKey $keys/host_key
AuthorizedKeysFile $keys/authorized_keys
PidFile $keys/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PrintMotd no
PrintLastLog no
UseDNS no
CONFIG
    start "sshd.$try" "$sshd" -D -e -f "$keys/sshd_config"
    local deadline=$((SECONDS + 30)) up=false
    while running "sshd.$try" && [ "$SECONDS" -lt "$deadline" ]; do
      if grep -q "Server listening on 127.0.0.1 port $port" "$work/sshd.$try.err"; then
        up=true
        break
      fi
      sleep 0.05
    done
    $up && break
    grep -q "Address already in use" "$work/sshd.$try.err" ||
      skip "sshd does not start here: $(tail -2 "$work/sshd.$try.err" | tr '\n' ' ')"
    stop "sshd.$try"
    port=""
  done
  [ -n "$port" ] || skip "no free port for sshd found"
  local ssh_command=(ssh -F /dev/null -i "$keys/user_key" -p "$port" -o IdentitiesOnly=yes
    -o BatchMode=yes -o UserKnownHostsFile="$keys/known_hosts" -o StrictHostKeyChecking=accept-new
    "$(id -un)@127.0.0.1")
  "${ssh_command[@]}" true >"$work/ssh-check.out" 2>&1 ||
    skip "ssh to the test's sshd fails: $(tail -2 "$work/ssh-check.out" | tr '\n' ' ')"

  relay_up relay "$node"
  # The relay's pipe read on the "remote" machine, tshark reading here: as
  # `ssh host cat PIPE | tshark -i -`, with a FIFO in place of the shell's
  # pipe, so that the test sees tshark end whatever ssh still does.
  # (start gives a process $work/NAME.in as its input when that is a FIFO.)
  mkfifo "$work/remote.in"
  start remote tshark -n -l -i - -c 30 -w "$work/remote.pcapng"
  start ssh bash -c '"${@:2}" >"$1"' _ "$work/remote.in" "${ssh_command[@]}" cat "/tmp/Brellowin$node"
  wait_for_console relay "$connected" 60
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.40.0.1:1000 --dst 10.40.0.2:2000 --size 500 --count 15
  inject "$work/expected" --node "$node" --tcp --src 10.40.0.3:1000 --dst 10.40.0.4:80 --size 1400 --count 15
  expect_capture_of remote
  stop ssh

  # Wireshark's sshdump, with the same command as its remote capture command.
  # It wants the host in the known hosts of the user that runs it.
  mkdir -p -m 700 "$HOME/.ssh"
  cp "$keys/known_hosts" "$HOME/.ssh/known_hosts"
  local sshdump
  sshdump=$(tshark -G folders 2>/dev/null | sed -n 's/^Extcap path:[[:space:]]*//p')/sshdump
  [ -x "$sshdump" ] || fail "Wireshark's sshdump is not at $sshdump"
  local connections=1
  # The relay notices the cat's end at its next write: that packet is lost.
  inject "" --node "$node" --udp --src 10.40.0.9:9 --dst 10.40.0.9:9 --size 10 --count 1
  mkfifo "$work/sshdump.fifo"
  start sshdump_reader cat "$work/sshdump.fifo"
  start sshdump "$sshdump" --extcap-interface=sshdump --capture --fifo "$work/sshdump.fifo" \
    --remote-host 127.0.0.1 --remote-port "$port" --remote-username "$(id -un)" \
    --sshkey "$keys/user_key" --remote-capture-command "cat /tmp/Brellowin$node"
  connections=$((connections + 1))
  wait_for_console relay "$connected" 60 "$connections"
  : >"$work/expected.sshdump"
  inject "$work/expected.sshdump" --node "$node" --udp --src 10.40.1.1:1000 --dst 10.40.1.2:2000 --size 300 --count 10
  wait_for_size "$work/sshdump_reader.out" $((24 + 10 * $(record_bytes 17 300))) 60
  stop sshdump
  stop sshdump_reader
  decode_capture "$work/sshdump_reader.out" "$work/sshdump.fields"
  check_records "$work/sshdump.fields" "$work/expected.sshdump" "$first_second" "$(date +%s)"
  inject "" --node "$node" --udp --src 10.40.0.9:9 --dst 10.40.0.9:9 --size 10 --count 1

  # brellowin-extcap run remotely into ssh's standard output, one node and
  # then all nodes: when the capture ends in a quiet period, ssh learns it
  # at the extcap's next quiet-second write, and the extcap ends, freeing
  # the remote relay, with no packet needed.
  mkfifo "$work/node.in"
  start node tshark -n -l -i - -c 10 -w "$work/node.pcapng"
  start ssh.node bash -c '"${@:2}" >"$1"' _ "$work/node.in" "${ssh_command[@]}" \
    "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo -
  connections=$((connections + 1))
  wait_for_console relay "$connected" 60 "$connections"
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.40.4.1:1000 --dst 10.40.4.2:2000 --size 100 --count 10
  expect_capture_of node
  wait_exit ssh.node 30

  relay_up relay.other $((node + 1))
  mkfifo "$work/all.in"
  start all tshark -n -l -i - -c 20 -w "$work/all.pcapng"
  start ssh.all bash -c '"${@:2}" >"$1"' _ "$work/all.in" "${ssh_command[@]}" \
    "$extcap_program" --capture --extcap-interface brellowin-all --fifo -
  connections=$((connections + 1))
  wait_for_console relay "$connected" 60 "$connections"
  wait_for_console relay.other "$connected" 60
  : >"$work/expected.one"
  : >"$work/expected.two"
  inject "$work/expected.one" --node "$node" --udp --src 10.40.2.1:1000 --dst 10.40.2.2:2000 --size 200 --count 10
  inject "$work/expected.two" --node $((node + 1)) --udp --src 10.40.3.1:1000 --dst 10.40.3.2:2000 --size 200 --count 10
  wait_exit all 120
  [ "$exit_status" -eq 0 ] || fail "ssh brellowin-extcap | tshark exited $exit_status"
  wait_exit ssh.all 30
  local which n
  for which in one two; do
    n=$node
    [ "$which" = two ] && n=$((node + 1))
    tshark -r "$work/all.pcapng" -Y "frame.interface_name == \"brellowin$n\"" -w "$work/all.$which.pcapng" \
      2>/dev/null || fail "tshark could not filter the remote all-nodes capture"
    decode "all.$which"
    check_records "$work/all.$which.fields" "$work/expected.$which" "$first_second" "$(date +%s)"
  done
  # No packet is needed to free the relay for its next client.
  start next cat "/tmp/Brellowin$node"
  connections=$((connections + 1))
  wait_for_console relay "$connected" 60 "$connections"
}

case_windows() {
  $windows || fail "the windows case needs --windows RUNNER"
  [ -n "$wireshark_side" ] || fail "--wireshark-side is required"
  # Programs that need no DLL beyond Windows' own: libpcap is linked in.
  local objdump=x86_64-w64-mingw32-objdump dll program
  command -v "$objdump" >/dev/null 2>&1 || fail "$objdump is not installed (binutils-mingw-w64-x86-64)"
  for program in "$extcap_program" "$inject_program"; do
    for dll in $("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
      case ${dll,,} in
        kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll | ws2_32.dll) ;;
        *) fail "$(basename "$program") needs $dll" ;;
      esac
    done
  done

  # --install with no tshark on Windows' PATH: %APPDATA%\Wireshark\extcap.
  local prefix=""
  [ "${runner[1]:-}" = --prefix ] && prefix=${runner[2]}
  # The build tree's prefix outlives a run: a profile an earlier run left
  # (one that failed half-way) would be taken for the user's.
  [ -z "$prefix" ] || rm -rf "$prefix"/drive_c/users/*/AppData/Roaming/Wireshark/profiles/Brellowin
  run_program install "$extcap_program" --install
  wait_exit install 120
  [ "$exit_status" -eq 0 ] || fail "--install under Wine exited $exit_status: $(cat "$work/install.err")"
  grep -q 'AppData.Roaming.Wireshark.extcap.brellowin-extcap\.exe' "$work/install.out" ||
    fail "--install put the extcap elsewhere: $(cat "$work/install.out")"
  if [ -n "$prefix" ]; then
    local installed
    installed=$(find "$prefix/drive_c/users" -path '*/AppData/Roaming/Wireshark/extcap/brellowin-extcap.exe')
    [ -n "$installed" ] && cmp -s "$installed" "$extcap_program" || fail "no copy of the extcap in the Wine prefix"
    tr -d '\r' <"${installed%/extcap/*}/profiles/Brellowin/preferences" |
      grep -qx 'tcp.analyze_sequence_numbers: FALSE' ||
      fail "no Brellowin profile in the Wine prefix"
  fi
  run_program uninstall "$extcap_program" --uninstall
  wait_exit uninstall 120
  [ "$exit_status" -eq 0 ] || fail "--uninstall under Wine exited $exit_status: $(cat "$work/uninstall.err")"
  if [ -n "$prefix" ]; then
    [ -z "$(find "$prefix/drive_c/users" -path '*/Wireshark/extcap/brellowin-extcap.exe')" ] ||
      fail "--uninstall left the extcap in the Wine prefix"
    [ ! -e "${installed%/extcap/*}/profiles/Brellowin/preferences" ] ||
      fail "--uninstall left the profile's preferences in the Wine prefix"
    expect_profile_kept "${installed%/extcap/*}/profiles/Brellowin" windows_install_run
  fi

  relay_up relay "$node"
  run_program list "$extcap_program" --extcap-interfaces --extcap-version=4.0
  wait_exit list 120
  [ "$exit_status" -eq 0 ] || fail "--extcap-interfaces exited $exit_status"
  tr -d '\r' <"$work/list.out" >"$work/list.txt"
  grep -qx "interface {value=brellowin$node}{display=Brellowin node $node}" "$work/list.txt" ||
    fail "node $node is not listed: $(cat "$work/list.txt")"
  [ "$(grep -c '^interface {value=brellowin[0-9]' "$work/list.txt")" -eq 1 ] ||
    fail "other nodes listed: $(cat "$work/list.txt")"
  # Listing connected nothing: the relay still waits for its first client.
  expect_console relay "$(printf 'Pipe created! \n\r')$(waiting_for "$node")"

  local fifo='\\.\pipe\brellowin-test-fifo'
  local record total
  record=$(record_bytes 17 100)
  total=$((24 + 20 * record))
  run_program side "$wireshark_side" "$fifo" "$work/side.capture" "$total" 120
  wait_for_console side listening 120
  run_program extcap "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$fifo"
  wait_for_size "$work/side.capture" 24 120
  wait_for_console relay "$connected" 120
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.39.0.1:1000 --dst 10.39.0.2:2000 --size 100 --count 20
  wait_exit side 120
  expect_size "$work/side.capture" "$total"
  expect_global_header "$work/side.capture"
  decode_capture "$work/side.capture" "$work/side.fields"
  check_records "$work/side.fields" "$work/expected" "$first_second" "$(date +%s)"
  # Wireshark's side has closed the pipe while the relay is quiet: the
  # extcap sees it without a record to write, ends, and frees the relay.
  local closed_ns
  closed_ns=$(date +%s%N)
  wait_exit extcap 120
  note "the extcap ended $((($(date +%s%N) - closed_ns) / 1000000)) ms after Wireshark's side closed its pipe"
  [ "$exit_status" -eq 0 ] || fail "the extcap exited $exit_status after its fifo closed"
}

# The filters case under Wine, Wireshark's side played by wireshark_side.
case_windows_filters() {
  $windows || fail "the windows_filters case needs --windows RUNNER"
  [ -n "$wireshark_side" ] || fail "--wireshark-side is required"
  local fifo="\\\\.\\pipe\\brellowin-test-fifo-$node"
  relay_up relay "$node"
  local total entry filter i=0
  total=$((24 + 5 * $(record_bytes 17 200)))
  for entry in "${filter_cases[@]}"; do
    i=$((i + 1))
    filter=${entry%%|*}
    run_program "side.$i" "$wireshark_side" "$fifo" "$work/side.$i.capture" "$total" 120
    wait_for_console "side.$i" listening 120
    run_program "extcap.$i" "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$fifo" \
      --extcap-capture-filter "$filter"
    wait_for_size "$work/side.$i.capture" 24 120
    wait_for_console relay "$connected" 120 "$i"
    : >"$work/expected.$i"
    inject "" --node "$node" ${entry#*|} --count 5
    inject "$work/expected.$i" --node "$node" "${filter_keep[@]}" --count 5
    wait_exit "side.$i" 120
    expect_size "$work/side.$i.capture" "$total"
    decode_capture "$work/side.$i.capture" "$work/side.$i.fields"
    check_records "$work/side.$i.fields" "$work/expected.$i" "$first_second" "$(date +%s)"
    # Wireshark's side has gone: the extcap sees its pipe closed and ends.
    wait_exit "extcap.$i" 120
    [ "$exit_status" -eq 0 ] || fail "the extcap with filter '$filter' exited $exit_status"
  done
  # An invalid filter ends the capture with libpcap's reason, after the
  # extcap opened Wireshark's pipe (else Wireshark would wait for it).
  run_program side.invalid "$wireshark_side" "$fifo" "$work/side.invalid.capture" 0 120
  wait_for_console side.invalid listening 120
  run_program invalid "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$fifo" \
    --extcap-capture-filter "$invalid_filter"
  wait_exit invalid 120
  [ "$exit_status" -eq 1 ] || fail "the extcap with an invalid filter exited $exit_status"
  grep -q 'brellowin-extcap: invalid capture filter "udp port ((": .*syntax error' "$work/invalid.err" ||
    fail "the extcap said $(cat "$work/invalid.err")"
  wait_exit side.invalid 120
  check_filter_checks
}

# The wait_for_relay case under Wine.
case_windows_wait_for_relay() {
  $windows || fail "the windows_wait_for_relay case needs --windows RUNNER"
  [ -n "$wireshark_side" ] || fail "--wireshark-side is required"
  local fifo="\\\\.\\pipe\\brellowin-test-fifo-$node"
  run_program side.none "$wireshark_side" "$fifo" "$work/side.none.capture" 0 120
  wait_for_console side.none listening 120
  expect_no_relay_refused "$fifo" side.none "$work/side.none.capture"

  local total
  total=$((24 + 20 * $(record_bytes 1 300)))
  run_program side "$wireshark_side" "$fifo" "$work/side.capture" "$total" 120
  wait_for_console side listening 120
  run_program extcap "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$fifo" \
    --wait-for-relay
  wait_for_size "$work/side.capture" 24 120
  relay_up relay "$node"
  wait_for_console relay "$connected" 120
  : >"$work/expected"
  inject "$work/expected" --node "$node" --tcp --src 10.37.0.1:1000 --dst 10.37.0.2:80 --size 300 --count 20
  wait_exit side 120
  expect_size "$work/side.capture" "$total"
  decode_capture "$work/side.capture" "$work/side.fields"
  check_records "$work/side.fields" "$work/expected" "$first_second" "$(date +%s)"
  wait_exit extcap 120
  [ "$exit_status" -eq 0 ] || fail "the extcap exited $exit_status after its fifo closed"
}

# A relay killed and started again during a capture under Wine: the
# capture goes on with the new relay's packets and without its global
# header.
case_windows_relay_restart() {
  $windows || fail "the windows_relay_restart case needs --windows RUNNER"
  [ -n "$wireshark_side" ] || fail "--wireshark-side is required"
  local fifo="\\\\.\\pipe\\brellowin-test-fifo-$node" record
  record=$(record_bytes 17 500)
  relay_up relay.1 "$node"
  run_program side "$wireshark_side" "$fifo" "$work/side.capture" 0 240
  wait_for_console side listening 120
  run_program extcap "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$fifo"
  wait_for_size "$work/side.capture" 24 120
  wait_for_console relay.1 "$connected" 120
  : >"$work/expected"
  inject "$work/expected" --node "$node" --udp --src 10.33.0.1:1000 --dst 10.33.0.2:2000 --size 500 --count 30
  wait_for_size "$work/side.capture" $((24 + 30 * record)) 120
  stop relay.1
  relay_up relay.2 "$node"
  wait_for_console relay.2 "$connected" 120
  inject "$work/expected" --node "$node" --udp --src 10.33.0.3:1000 --dst 10.33.0.4:2000 --size 500 --count 20
  wait_for_size "$work/side.capture" $((24 + 50 * record)) 120
  stop extcap
  wait_exit side 120
  expect_size "$work/side.capture" $((24 + 50 * record))
  expect_global_header "$work/side.capture"
  decode_capture "$work/side.capture" "$work/side.fields"
  check_records "$work/side.fields" "$work/expected" "$first_second" "$(date +%s)"
}

# A program that is no relay holds the node's pipe before the relay,
# allowing one instance and allowing any number (which Wine, ignoring
# FILE_FLAG_FIRST_PIPE_INSTANCE, lets a relay join); a relay of ours serves
# the next node.
case_windows_impostor() {
  $windows || fail "the windows_impostor case needs --windows RUNNER"
  [ -n "$wireshark_side" ] && [ -n "$impostor" ] || fail "--wireshark-side and --impostor are required"
  local ours=$((node + 1)) fifo="\\\\.\\pipe\\brellowin-test-fifo-$node" instances label process said
  relay_up relay "$ours"
  for instances in 1 unlimited; do
    label=impostor.$instances
    run_program "$label" "$impostor" "$(pipe_of "$node")" "$instances"
    wait_for_console "$label" "serving as process " 120
    process=$(tr -d '\r' <"$work/$label.out" | sed -n 's/^serving as process \([0-9]*\)$/\1/p')
    [ -n "$process" ] || fail "$label printed $(cat "$work/$label.out")"

    # Not listed, and a capture of it reads nothing from it.
    run_program "list.$instances" "$extcap_program" --extcap-interfaces --extcap-version=4.0
    wait_exit "list.$instances" 120
    [ "$exit_status" -eq 0 ] || fail "--extcap-interfaces exited $exit_status"
    [ "$(tr -d '\r' <"$work/list.$instances.out" | sed -n 's/^interface {value=\(brellowin[0-9]*\)}.*/\1/p')" = "brellowin$ours" ] ||
      fail "with the pipe of node $node held by another program, the extcap lists $(tr -d '\r' <"$work/list.$instances.out" | grep '^interface')"
    run_program "side.$instances" "$wireshark_side" "$fifo" "$work/side.$instances.capture" 0 120
    wait_for_console "side.$instances" listening 120
    run_program none "$extcap_program" --capture --extcap-interface "brellowin$node" --fifo "$fifo"
    wait_exit none 120
    [ "$exit_status" -eq 1 ] || fail "the capture of another program's pipe exited $exit_status"
    grep -q "no relay is running for node $node" "$work/none.err" || fail "it said $(cat "$work/none.err")"
    wait_exit "side.$instances" 120
    expect_size "$work/side.$instances.capture" 24

    # The library sends nothing to it.
    run_program "inject.$instances" "$inject_program" --node "$node" --udp --count 1 --max-wait 5
    wait_exit "inject.$instances" 120
    [ "$exit_status" -ne 0 ] || fail "brellowin-inject sent to the pipe of another program"
    grep -q 'no relay serves this node' "$work/inject.$instances.err" ||
      fail "brellowin-inject said $(cat "$work/inject.$instances.err")"
    [ "$(console_count "$label" "client connected")" -eq 0 ] || fail "the extcap or the injector connected to $label"

    # The relay refuses, and says who holds the pipe.
    run_program "relay.$instances" "$relay_program" "$node"
    wait_exit "relay.$instances" 120
    [ "$exit_status" -eq 1 ] || fail "the relay beside $label exited $exit_status, expected 1"
    said=$(console_of "relay.$instances"; echo x)
    said=${said%x}
    [[ $said =~ ^Error\ creating\ pipe!\ \[err:\ [0-9]+\]$'\n\r'(.*)$ ]] &&
      [ "${BASH_REMATCH[1]}" = "Another program, process $process, serves the pipe $(pipe_of "$node"), not a relay of this user: end it first, or start this relay for another node."$'\n\r' ] ||
      fail "the relay beside $label printed $(printf %q "$said")"
    note "beside another program's pipe of $instances instance(s) the relay said $(printf %q "$said")"
    stop "$label"
  done
  expect_console relay "$created$(waiting_for "$ours")"
}

# pcapng_bytes RECORDS SIZE NODE...: the length of an all-nodes capture that
# holds the NODEs' interfaces and RECORDS UDP packets of SIZE payload bytes.
pcapng_bytes() {
  local records=$1 packet=$((28 + $2)) bytes=28 n name description
  shift 2
  for n in "$@"; do
    name="brellowin$n" description="Brellowin node $n"
    bytes=$((bytes + 16 + 4 + (${#name} + 3) / 4 * 4 + 4 + (${#description} + 3) / 4 * 4 + 4 + 4))
  done
  echo $((bytes + records * (28 + (packet + 3) / 4 * 4 + 4)))
}

# Remote capture from a Windows host: the all-nodes capture written to
# standard output, as an ssh session carries it, with a relay that joins
# during the capture. Every record holds 0x0a bytes (the 10.x addresses)
# and the section header's magic is CR LF LF CR in bytes, so any line-end
# translation shows; the extcap ends when the reader goes.
case_windows_stdout() {
  $windows || fail "the windows_stdout case needs --windows RUNNER"
  local a=$node b=$((node + 1))
  relay_up relay.a "$a"
  local total
  total=$(pcapng_bytes 30 100 "$a" "$b")
  mkfifo "$work/stdout.fifo"
  # The reader takes the whole capture and goes.
  start reader bash -c 'head -c "$1" <"$2"' _ "$total" "$work/stdout.fifo"
  start extcap bash -c '"${@:2}" >"$1"' _ "$work/stdout.fifo" "${runner[@]}" "$extcap_program" \
    --capture --extcap-interface brellowin-all --fifo -
  wait_for_console relay.a "$connected" 120
  : >"$work/expected.a"
  : >"$work/expected.b"
  inject "$work/expected.a" --node "$a" --udp --src 10.41.0.1:1000 --dst 10.41.0.2:2000 --size 100 --count 10
  relay_up relay.b "$b"
  wait_for_console relay.b "$connected" 120
  inject "$work/expected.b" --node "$b" --udp --src 10.41.1.1:1000 --dst 10.41.1.2:2000 --size 100 --count 10
  inject "$work/expected.a" --node "$a" --udp --src 10.41.0.1:1000 --dst 10.41.0.2:2000 --size 100 --count 10
  wait_exit reader 120
  expect_size "$work/reader.out" "$total"
  [ "$(head -c 4 "$work/reader.out" | od -An -tx1 | tr -d ' \n')" = 0a0d0d0a ] ||
    fail "the capture does not begin with a pcapng section header"
  local which n
  for which in a b; do
    eval "n=\$$which"
    tshark -r "$work/reader.out" -Y "frame.interface_name == \"brellowin$n\"" -w "$work/stdout.$which.pcap" \
      -F pcap 2>"$work/convert.err" || fail "tshark cannot read the capture: $(head -3 "$work/convert.err")"
    decode_capture "$work/stdout.$which.pcap" "$work/stdout.$which.fields"
    check_records "$work/stdout.$which.fields" "$work/expected.$which" "$first_second" "$(date +%s)"
  done
  # The reader has gone: a standard output that is no named pipe shows it at
  # the next write, so the next record ends the extcap, and the relay is
  # free for its next client.
  inject "" --node "$a" --udp --src 10.41.0.1:1000 --dst 10.41.0.2:2000 --size 100 --count 1
  wait_exit extcap 120
  [ "$exit_status" -eq 0 ] || fail "the extcap exited $exit_status after its reader went"
  run_program next "$extcap_program" --capture --extcap-interface "brellowin$a" --fifo -
  wait_for_console relay.a "$connected" 120 2
  stop next
}

case $case_name in
  listing | install | output_errors | fifo_file | other_user | timestamps | capture_node | relay_restart | \
    stop | all_nodes | filters | wait_for_relay | gui | remote | windows | windows_filters | \
    windows_fifo_file | windows_stdout | windows_wait_for_relay | windows_relay_restart | windows_impostor)
    "case_$case_name" ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
