#!/usr/bin/env bash
# The README's commands, run as it gives them: each fenced block that follows
# a line `<!-- readme-test: NAME -->` is taken word for word.
#
#   readme_test.sh
#
# From the checkout, after `./check` built the presets' linux tree and the
# README's plain build (`build`), in a HOME of the test's own:
#   from-source     the install into ~/.local, and brellowin-extcap --install
#   first-*         the first capture by hand: the relay, tshark on its pipe
#                   with the default profile, the injector; tshark's lines
#                   are the README's (times aside), with no malformed packet,
#                   no retransmission and no protocol guessed from a port
#   wireshark       tshark -C Brellowin on brellowin-all and TCP traffic: no
#                   retransmission
#   c-producer      written to hello.c and built and run as c-build says,
#                   against the ~/.local install; its packets reach tshark
#   python-producer written to hello.py, run with the installed module
#   and the troubleshooting table's messages, from the programs themselves.
# Node 1, the README's, is used: no other test takes it (doc/testing.md).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
readme=$repo/README.md
work=$(mktemp -d "${TMPDIR:-/tmp}/brellowin-readme.XXXXXX")
declare -A pids=()

fail() {
  echo "FAIL: $*" >&2
  echo "kept for inspection: $work" >&2
  exit 1
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# block NAME: the fenced block after the marker of NAME, without the fences.
block() {
  awk -v marker="<!-- readme-test: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$readme"
}
# command_of NAME: the block's one command, its comment cut off.
command_of() { block "$1" | sed 's/[[:space:]]*#.*$//' | grep -v '^$'; }
for name in from-source first-relay first-capture first-traffic first-output wireshark \
  c-producer c-build python-producer; do
  [ -n "$(block "$name")" ] || fail "the README has no block marked $name"
done

# start NAME COMMAND: runs the README's command line in the background.
start() {
  bash -c "$2" >"$work/$1.out" 2>"$work/$1.err" &
  pids[$1]=$!
}
# wait_for FILE TEXT [COUNT]: until FILE holds TEXT COUNT times (60 s).
wait_for() {
  local deadline=$((SECONDS + 60))
  until [ "$(grep -cF -- "$2" "$1" 2>/dev/null || true)" -ge "${3:-1}" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$1 did not show \"$2\" within 60 s: $(tail -3 "$1" 2>/dev/null)"
    sleep 0.05
  done
}
# stop NAME: SIGTERM, since a background job of a script ignores the Ctrl+C
# (SIGINT) that the README's terminals would send.
stop() {
  kill -TERM "${pids[$1]}" 2>/dev/null || true
  wait "${pids[$1]}" 2>/dev/null || true
  unset "pids[$1]"
}
# lines FILE: tshark's packet lines without their times, spaces squeezed.
lines() { grep -E '^ *[0-9]+ ' "$1" | awk '{ $2 = ""; print }' | tr -s ' ' | sed 's/^ //'; }

# A home of the test's own; pyenv's shims find their root through HOME.
if [ -z "${PYENV_ROOT:-}" ] && [ -d "$HOME/.pyenv" ]; then export PYENV_ROOT=$HOME/.pyenv; fi
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME PKG_CONFIG_PATH PYTHONPATH BRELLOWIN_PRODUCER_LIBRARY
mkdir -p "$HOME"

echo "== from source, into ~/.local"
bash -euo pipefail -c "$(block from-source)" >"$work/install.out" 2>&1 ||
  fail "the README's from-source lines failed: $(tail -5 "$work/install.out")"
grep -q "What is left to do:" "$work/install.out" || fail "cmake --install did not say what is left to do"
export PATH=$HOME/.local/bin:$PATH  # what the install says

echo "== a first capture by hand"
relay_command=$(command_of first-relay)
start relay "$relay_command"
wait_for "$work/relay.out" "Waiting for Wireshark to connect"
# (stdbuf: tshark's lines reach the file as they come, not when it ends.)
start capture "stdbuf -oL $(command_of first-capture)"
wait_for "$work/relay.out" "Wireshark connected"
traffic=$(command_of first-traffic)
bash -c "$traffic" >"$work/traffic.out" 2>&1 || fail "$traffic failed: $(cat "$work/traffic.out")"
grep -qF "Sent 10 packets (640 payload bytes) to node 1 in" "$work/traffic.out" ||
  fail "the injector said: $(cat "$work/traffic.out")"
wait_for "$work/capture.out" " 10 " 1
sleep 0.5 # (tshark prints its lines as they come; give a stray one its chance)
stop capture
lines "$work/capture.out" >"$work/capture.lines"
block first-output | grep -v '^ *\.\.\.' >"$work/expected.raw"
lines "$work/expected.raw" >"$work/expected.lines"
[ "$(wc -l <"$work/capture.lines")" -eq 10 ] || fail "tshark showed $(wc -l <"$work/capture.lines") packets, not 10: $(cat "$work/capture.out")"
while read -r line; do
  grep -qxF -- "$line" "$work/capture.lines" || fail "tshark did not show the README's line \"$line\": $(cat "$work/capture.lines")"
done <"$work/expected.lines"
[ "$(sort -u "$work/capture.lines" | sed 's/^[0-9]* //' | sort -u | wc -l)" -eq 1 ] ||
  fail "the packets decode differently: $(cat "$work/capture.lines")"
if grep -Ei "malformed|retransmission" "$work/capture.out"; then fail "the first capture shows the line above"; fi
grep -q "connection lost" "$work/relay.out" || wait_for "$work/relay.out" "connection lost"

echo "== Wireshark: the profile, all nodes, TCP"
mapfile -t wireshark_lines < <(command_of wireshark)
tshark_line=$(printf '%s\n' "${wireshark_lines[@]}" | grep '^tshark ')
tcp_line=$(printf '%s\n' "${wireshark_lines[@]}" | grep 'brellowin-inject')
start all "stdbuf -oL $tshark_line"
wait_for "$work/relay.out" "Wireshark connected" 2
bash -c "$tcp_line" >"$work/tcp.out" 2>&1 || fail "$tcp_line failed: $(cat "$work/tcp.out")"
wait_for "$work/all.out" " 10 " 1
stop all
[ "$(lines "$work/all.out" | grep -c 'TCP .* 50000 → 50001')" -eq 10 ] ||
  fail "$tshark_line did not show 10 TCP segments: $(cat "$work/all.out")"
if grep -Ei "malformed|retransmission" "$work/all.out"; then fail "$tshark_line shows the line above"; fi

echo "== a producer in C, against the install"
mkdir -p "$work/c"
block c-producer >"$work/c/hello.c"
start c_capture "tshark -i /tmp/Brellowin1 -c 10"
wait_for "$work/relay.out" "Wireshark connected" 3
(cd "$work/c" && bash -euo pipefail -c "export PKG_CONFIG_PATH=$HOME/.local/lib/pkgconfig
$(block c-build)") >"$work/c.out" 2>&1 || fail "the C producer failed as the README builds and runs it: $(tail -5 "$work/c.out")"
wait "${pids[c_capture]}" || fail "tshark did not get the C producer's packets: $(tail -3 "$work/c_capture.err")"
unset "pids[c_capture]"
[ "$(lines "$work/c_capture.out" | grep -c 'UDP .* 50000 → 50001 Len=21')" -eq 10 ] ||
  fail "the C producer's packets: $(cat "$work/c_capture.out")"

echo "== a producer in Python, with the installed module"
block python-producer >"$work/hello.py"
(cd "$work" && python3 hello.py) >"$work/python.out" 2>&1 ||
  fail "python3 hello.py failed: $(tail -5 "$work/python.out")"

echo "== troubleshooting: the messages as the README quotes them"
bash -c "$relay_command" >"$work/second.out" 2>&1 && fail "a second relay for node 1 started"
expected_line=$(grep -o 'Another relay already serves node 1 on /tmp/Brellowin1: [^`]*' "$readme")
grep -qF -- "$expected_line" "$work/second.out" || fail "a second relay said: $(cat "$work/second.out")"
stop relay
bash -c "$traffic" >"$work/norelay.out" 2>&1 && fail "the injector sent with no relay"
expected_line=$(grep -o 'no relay serves this node: start brellowin-relay for it (is the node number right?)' "$readme")
grep -qF -- "$expected_line" "$work/norelay.out" || fail "the injector without a relay said: $(cat "$work/norelay.out")"
tshark -i /tmp/Brellowin1 -c 1 >"$work/nodevice.out" 2>&1 && fail "tshark captured a pipe with no relay"
grep -qF 'There is no device named "/tmp/Brellowin1"' "$work/nodevice.out" ||
  fail "tshark without a relay said: $(cat "$work/nodevice.out")"

rm -rf "$work"
echo "PASS: the README's commands"
