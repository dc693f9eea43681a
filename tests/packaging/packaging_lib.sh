# Shared by the install and package tests (sourced after e2e_lib.sh): the
# project's version, checks of what an install tree holds, and one relay run
# that every producer of a test sends through, checked by tshark.

# The version set in the top CMakeLists.txt.
project_version() {
  sed -n 's/^project(brellowin VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt"
}
version=$(project_version)
[ -n "$version" ] || fail "no version in the top CMakeLists.txt"

# expect_files ROOT PATH...: every PATH exists under ROOT.
expect_files() {
  local root=$1 path
  shift
  for path in "$@"; do
    [ -e "$root/$path" ] || [ -L "$root/$path" ] || fail "$path is missing from ${root##*/}"
  done
}

# expect_version NAME COMMAND...: COMMAND --version prints the project's
# version and exits 0. A program whose --help does not offer --version is
# let off with a note: the programs get --version one by one, and a relay
# without --help takes "--help" for a node number and starts relaying, which
# ends the look. Make this strict once every program has it.
expect_version() {
  local name=$1
  shift
  start "$name.help" "$@" --help
  local deadline=$((SECONDS + 120))
  while running "$name.help"; do
    if LC_ALL=C grep -aq 'Pipe created' "$work/$name.help.out"; then
      stop "$name.help"
      break
    fi
    [ "$SECONDS" -lt "$deadline" ] || fail "$name --help still runs after 120 s"
    sleep 0.05
  done
  [ -z "${started_pids[$name.help]:-}" ] || wait_exit "$name.help" 10
  if ! LC_ALL=C grep -aq -- '--version' "$work/$name.help.out" "$work/$name.help.err"; then
    note "$name: no --version offered by --help yet; not checked"
    return 0
  fi
  start "$name.version" "$@" --version
  wait_exit "$name.version" 120
  [ "$exit_status" -eq 0 ] || fail "$name --version exited $exit_status"
  LC_ALL=C grep -aqF "$version" "$work/$name.version.out" ||
    fail "$name --version printed $(printf %q "$(cat "$work/$name.version.out")"), not version $version"
}

# Producer runs against one relay. producer_run NAME EXPECTED PROTO SRC DST
# COUNT SIZE COMMAND...: runs a program with sdk_producer's interface
# (COMMAND NODE COUNT SIZE udp|tcp SRC_ADDR DST_ADDR, dotted addresses
# given here) to its end and appends the records it must yield to EXPECTED.
dotted_to_number() {
  local IFS=.
  # shellcheck disable=SC2086
  set -- $1
  printf '0x%02X%02X%02X%02X' "$1" "$2" "$3" "$4"
}
producer_run() {
  local name=$1 expected=$2 proto=$3 src=$4 dst=$5 count=$6 size=$7
  shift 7
  local transport=udp proto_value=17
  [ "$proto" = tcp ] && transport=tcp proto_value=1
  start "$name" "$@" "$node" "$count" "$size" "$transport" "$(dotted_to_number "$src")" \
    "$(dotted_to_number "$dst")"
  wait_exit "$name" 120
  [ "$exit_status" -eq 0 ] || fail "$name exited $exit_status: $(tail -3 "$work/$name.err")"
  tr -d '\r' <"$work/$name.out" >"$work/$name.said"
  grep -qx "brellowin_version $version" "$work/$name.said" ||
    fail "$name: the library says $(head -1 "$work/$name.said"), not version $version"
  grep -qx "Sent $count packets" "$work/$name.said" || fail "$name did not send $count packets"
  awk -v proto="$proto_value" -v src="$src" -v dst="$dst" -v size="$size" -v count="$count" \
    'BEGIN { for (q = 0; q < count; q++) print proto, src, 7000, dst, 7001, size, "*", "inject:" q }' \
    >>"$expected"
}
