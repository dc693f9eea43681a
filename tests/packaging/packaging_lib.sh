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
# version and exits 0.
expect_version() {
  local name=$1
  shift
  start "$name.version" "$@" --version
  wait_exit "$name.version" 120
  [ "$exit_status" -eq 0 ] || fail "$name --version exited $exit_status"
  LC_ALL=C grep -aqF "$version" "$work/$name.version.out" ||
    fail "$name --version printed $(printf %q "$(cat "$work/$name.version.out")"), not version $version"
}

# Producer runs against one relay. producer_run NAME EXPECTED PROTO SRC DST
# COUNT SIZE COMMAND...: runs a program with sdk_producer's interface
# (COMMAND NODE COUNT SIZE udp|tcp SRC_ADDR DST_ADDR, dotted addresses
# given here) to its end and appends the records it must yield to EXPECTED:
# through the node's lane, which the library takes, with the headers it builds.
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
    'BEGIN { for (q = 0; q < count; q++) print "lane:" proto, src, 7000, dst, 7001, size, "*", "inject:" q }' \
    >>"$expected"
}

# wait_seen FILE EXPECTED: waits until a live tshark's FILE holds a line for
# every record EXPECTED lists: what the next program sends comes after them,
# whether each went through the lane or the slot area, which keep no order
# between them.
wait_seen() { wait_for_lines "$1" "$(wc -l <"$2")" 60; }

# take_options NAME... -- ARGUMENT...: the "--NAME VALUE" pairs of the
# ARGUMENTs into the variables NAME, every one of them required; any other
# argument is an error. --build and --packages name folders, made absolute.
take_options() {
  local names=() name
  while [ "$1" != -- ]; do
    names+=("$1")
    shift
  done
  shift
  for name in "${names[@]}"; do printf -v "$name" '%s' ""; done
  while [ $# -gt 0 ]; do
    name=${1#--}
    [ "$name" != "$1" ] && [[ " ${names[*]} " == *" $name "* ]] || fail "unknown argument $1"
    [ $# -ge 2 ] || fail "$1 needs a value"
    case $name in
      build | packages) printf -v "$name" '%s' "$(cd "$2" && pwd)" ;;
      *) printf -v "$name" '%s' "$2" ;;
    esac
    shift 2
  done
  for name in "${names[@]}"; do
    [ -n "${!name}" ] || fail "$(printf -- '--%s ' "${names[@]}")are required"
  done
}

# install_build PC: the build tree $build installed into $work/prefix
# ($prefix); $libdir is the library folder that the pkg-config file PC.pc
# names, relative to the prefix.
install_build() {
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(tail -5 "$work/install.log")"
  libdir=$(sed -n 's/^libdir=${prefix}\///p' "$prefix"/lib*/pkgconfig/"$1".pc 2>/dev/null | head -1)
  [ -n "$libdir" ] || fail "no $1.pc under $prefix/lib*/pkgconfig"
}

# expect_soname LIBRARY: the installed lib/LIBRARY.so has the soname of the
# project's major version.
expect_soname() {
  local soname
  soname=$(objdump -p "$prefix/$libdir/$1.so" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "$1.so.${version%%.*}" ] || fail "the library's soname is $soname"
}

# overlay_system DIR: overlays on /usr, /etc and /var, their upper layers in
# DIR (in this namespace's own /dev/shm), so that `dpkg -i` installs for
# real, its dependency checks see this Debian's packages, ldconfig runs, and
# all of it vanishes with the namespace. The relay must not be installed
# already.
overlay_system() {
  local dir
  for dir in usr etc var; do
    mkdir -p "$1/$dir.upper" "$1/$dir.work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$1/$dir.upper,workdir=$1/$dir.work" "/$dir" ||
      fail "cannot mount an overlay on /$dir (the test needs root and a mount namespace)"
  done
  [ ! -e /usr/bin/brellowin-relay ] || fail "brellowin is installed on this machine already; the test needs it absent"
}
