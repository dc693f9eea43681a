#!/usr/bin/env bash
# The packages that scripts/package made, installed and used as a user would.
#
#   packages_test.sh CASE --packages DIR --node NODE
#
# CASE
#   deb      the Debian package's fields and file list; then, in a private
#            mount namespace whose /usr, /etc and /var are overlays (nothing
#            on the machine changes), `dpkg -i` as on any Debian 12 machine:
#            the relay and the injector run from PATH, a producer builds
#            with the system's pkg-config and runs, packets reach tshark;
#            tshark lists the extcap's interfaces; the "Brellowin" profile
#            is a global one, which tshark uses for a user with a fresh
#            HOME (with it no TCP segment of the relay's is a
#            retransmission);
#            `dpkg -r` takes everything away again, the profile too
#   windows  the installer and the zip under Wine: every DLL the programs
#            import is Windows' own or shipped beside them; the installer,
#            run silently into a temporary folder, and the unpacked zip each
#            hold the programs, the DLL, import library and header, and the
#            README; the installed relay and injector pass packets to a pipe
#            client, and producers built with MinGW against the installed SDK
#            (CMake package, also from a C-only project; pkg-config; DLL and
#            static library) submit packets; the installer makes the
#            "Brellowin" Wireshark profile (a user's own is left alone) and
#            carries the Python module; its licence page shows the licence
#            and libpcap's; the uninstaller refuses to run while a relay
#            runs or a producer holds the Python module's DLL and says so,
#            then takes the files, the registry keys, the Start Menu folder
#            and the profile it made, with their empty folders, away; the
#            user's home (one of the case's own) gains nothing
# NODE and the two after it are used.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/packaging_lib.sh"

case_name=$1
shift
take_options packages node -- "$@"
# Work folders (kept when a case fails) beside the packages' folder.
export BRELLOWIN_E2E_WORK=${BRELLOWIN_E2E_WORK:-$(dirname "$packages")}
repo=$(cd "$(dirname "$0")/../.." && pwd)
source_dir=$repo/tests/packaging

# only_file PATTERN: the one package file matching PATTERN.
only_file() {
  local matches=()
  shopt -s nullglob
  # shellcheck disable=SC2206
  matches=($1)
  shopt -u nullglob
  [ ${#matches[@]} -eq 1 ] || fail "expected one package $1, found ${#matches[@]}"
  echo "${matches[0]}"
}

# waiting_line PIPE: what the relay prints when it waits for a client.
waiting_line() { printf 'Waiting for Wireshark to connect on the pipe: %s ...\n\r' "$1"; }

# ---------------------------------------------------------------- deb

# The file list, checked before anything is installed.
check_deb_contents() {
  local deb=$1 multiarch=$2 extcap_dir=$3 profiles_dir=$4
  dpkg-deb -f "$deb" Package Version Architecture Section Depends Recommends Maintainer \
    >"$work/fields"
  field() { sed -n "s/^$1: //p" "$work/fields"; }
  [ "$(field Package)" = brellowin ] || fail "the package is called $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "the package has version $(field Version), not $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
  [ "$(field Section)" = net ] || fail "section $(field Section), not net"
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"
  local needed
  for needed in libc6 libpcap0.8; do
    field Depends | tr ',' '\n' | grep -q "^ *$needed\b" || fail "Depends ($(field Depends)) lacks $needed"
  done
  field Recommends | tr ',' '\n' | grep -q '^ *tshark\b' || fail "Recommends ($(field Recommends)) lacks tshark"

  dpkg-deb -c "$deb" >"$work/listing"
  awk '{ print $6 }' "$work/listing" | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/paths"
  local lib=/usr/lib/$multiarch
  local wanted=(
    /usr/bin/brellowin-relay /usr/bin/brellowin-inject /usr/include/brellowin_producer.h
    "$lib/libbrellowin_producer.so" "$lib/libbrellowin_producer.so.${version%%.*}"
    "$lib/libbrellowin_producer.so.$version" "$lib/libbrellowin_producer_static.a"
    "$lib/cmake/BrellowinProducer/BrellowinProducerConfig.cmake"
    "$lib/cmake/BrellowinProducer/BrellowinProducerConfigVersion.cmake"
    "$lib/cmake/BrellowinProducer/BrellowinProducerTargets.cmake"
    "$lib/pkgconfig/brellowin-producer.pc" "$lib/pkgconfig/brellowin-producer-static.pc"
    /usr/share/man/man1/brellowin-relay.1.gz /usr/share/man/man1/brellowin-inject.1.gz
    /usr/share/man/man3/brellowin_producer.3.gz /usr/share/doc/brellowin/doc/slot-area.md
    /usr/share/doc/brellowin/README.md /usr/share/doc/brellowin/copyright /usr/bin/brellowin-extcap
    "$extcap_dir/brellowin-extcap" "$profiles_dir/Brellowin/preferences")
  local path
  for path in "${wanted[@]}"; do
    grep -qxF "$path" "$work/paths" || fail "the package lacks $path"
  done
  # Nothing outside the package's own places: no /usr/local, no build or
  # test files, nobody's files but root's.
  local m=${lib//./\\.}
  local places=(
    '^/usr(/bin|/include|/lib|/share|/share/doc|/share/man|/share/man/man1|/share/man/man3)?$'
    '^/usr/bin/brellowin-[a-z]+$' '^/usr/include/brellowin_producer\.h$'
    "^$m(/cmake|/cmake/BrellowinProducer|/pkgconfig|/wireshark|/wireshark/extcap)?\$"
    "^$m/libbrellowin_producer(_static\\.a|\\.so(\\.[0-9]+)*)\$"
    "^$m/cmake/BrellowinProducer/BrellowinProducer[A-Za-z-]*\\.cmake\$"
    "^$m/pkgconfig/brellowin-producer(-static)?\\.pc\$" "^$m/wireshark/extcap/brellowin-extcap\$"
    '^/usr/lib/python3(/dist-packages(/.*)?)?$' '^/usr/share/doc/brellowin(/.*)?$'
    '^/usr/share/man/man1/brellowin-[a-z]+\.1\.gz$' '^/usr/share/man/man3/brellowin_producer\.3\.gz$'
    "^${profiles_dir%/profiles}(/profiles|/profiles/Brellowin|/profiles/Brellowin/preferences)?\$")
  local place filter=()
  for place in "${places[@]}"; do filter+=(-e "$place"); done
  grep -Ev "${filter[@]}" "$work/paths" >"$work/strays.left" || true
  [ ! -s "$work/strays.left" ] || fail "the package holds files it should not: $(head -5 "$work/strays.left" | tr '\n' ' ')"
  awk '$2 != "root/root" { print $6 }' "$work/listing" | head -3 >"$work/owners"
  [ ! -s "$work/owners" ] || fail "files not owned by root: $(cat "$work/owners")"
  awk '$1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { print $6 } $1 ~ /^-/ && $6 !~ /\/(bin|extcap)\// && $1 != "-rw-r--r--" { print $6 }' \
    "$work/listing" >"$work/modes"
  [ ! -s "$work/modes" ] || fail "files with the wrong mode: $(head -3 "$work/modes" | tr '\n' ' ')"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$lib/pkgconfig/brellowin-producer.pc" | grep -qx 'prefix=/usr' ||
    fail "the package's pkg-config file does not name prefix /usr"
  # The licence, named as Debian names the MIT licence, with its terms.
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/brellowin/copyright >"$work/copyright"
  grep -qx 'License: Expat' "$work/copyright" && grep -qx 'Copyright: 2027 The brellowin developers' "$work/copyright" &&
    grep -qF ' Permission is hereby granted, free of charge,' "$work/copyright" ||
    fail "the package's copyright file does not state the licence: $(head -8 "$work/copyright")"
}

case_deb() {
  local deb multiarch extcap_dir profiles_dir
  deb=$(only_file "$packages/brellowin_${version}_*.deb")
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  tshark -G folders >"$work/folders" 2>/dev/null || true
  extcap_dir=$(sed -n 's/^\(Global \)\{0,1\}[Ee]xtcap path:[[:space:]]*//p' "$work/folders" | head -1)
  [ -n "$extcap_dir" ] || fail "tshark -G folders names no extcap path"
  # Wireshark's global profiles are in its global configuration folder.
  profiles_dir=$(sed -n 's/^Global configuration:[[:space:]]*//p' "$work/folders" | head -1)/profiles
  [ "$profiles_dir" != /profiles ] || fail "tshark -G folders names no global configuration folder"
  check_deb_contents "$deb" "$multiarch" "$extcap_dir" "$profiles_dir"

  # dpkg -i, for real, on overlays of the machine's own /usr, /etc and /var.
  overlay_system /dev/shm/.brellowin-overlay
  dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || fail "dpkg -i failed: $(tail -5 "$work/dpkg-i.log")"
  dpkg -s brellowin 2>/dev/null | grep -qx 'Status: install ok installed' || fail "dpkg does not list brellowin as installed"
  ldconfig -p | grep -q "libbrellowin_producer.so.${version%%.*} " || fail "the dynamic linker does not know libbrellowin_producer.so.${version%%.*}"
  [ "$(command -v brellowin-relay)" = /usr/bin/brellowin-relay ] || fail "brellowin-relay is not on PATH"
  [ "$(man -w brellowin-relay 2>/dev/null)" = /usr/share/man/man1/brellowin-relay.1.gz ] || fail "man does not find brellowin-relay(1)"
  [ "$(pkg-config --modversion brellowin-producer 2>/dev/null)" = "$version" ] ||
    fail "the system's pkg-config does not find brellowin-producer $version"
  expect_version brellowin-relay brellowin-relay
  expect_version brellowin-inject brellowin-inject
  expect_version brellowin-extcap brellowin-extcap
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -o "$work/producer" "$source_dir/sdk_producer.c" \
    $(pkg-config --cflags --libs brellowin-producer) 2>"$work/producer.build" ||
    fail "a producer does not build against the package: $(head -5 "$work/producer.build")"

  : >"$work/expected"
  start relay brellowin-relay "$node"
  wait_for_console relay "$(waiting_line "/tmp/Brellowin$node")" 60
  start client "${tshark_command[@]}" -i "/tmp/Brellowin$node" -l -c 60
  wait_for_console relay $'Wrote pcap global header.\n\r' 60
  start inject brellowin-inject --node "$node" --max-wait 30 --count 30 --size 500 \
    --udp --src 10.42.0.1:7000 --dst 10.42.0.2:7001
  wait_exit inject 90
  [ "$exit_status" -eq 0 ] || fail "brellowin-inject exited $exit_status: $(tail -2 "$work/inject.err")"
  awk 'BEGIN { for (q = 0; q < 30; q++) print 17, "10.42.0.1", 7000, "10.42.0.2", 7001, 500, "*", "inject:" q }' >>"$work/expected"
  wait_seen "$work/client.out" "$work/expected"
  producer_run producer "$work/expected" tcp 10.42.1.1 10.42.1.2 30 900 "$work/producer"
  wait_exit client 90
  [ "$exit_status" -eq 0 ] || fail "tshark exited $exit_status: $(tail -3 "$work/client.err")"
  check_records "$work/client.out" "$work/expected" "$(stat -c %Y "$work/dpkg-i.log")" "$(date +%s)"
  stop relay

  # Wireshark finds the extcap: its interfaces are among tshark's.
  start extcap "$extcap_dir/brellowin-extcap" --extcap-interfaces
  wait_exit extcap 60
  [ "$exit_status" -eq 0 ] || fail "brellowin-extcap --extcap-interfaces exited $exit_status"
  sed -n 's/^interface {value=\([^}]*\)}.*/\1/p' "$work/extcap.out" >"$work/extcap.interfaces"
  [ -s "$work/extcap.interfaces" ] || fail "brellowin-extcap offers no interface"
  tshark -D >"$work/tshark-D.out" 2>/dev/null || true
  local interface
  while read -r interface; do
    grep -qF "$interface" "$work/tshark-D.out" || fail "tshark -D does not list the extcap's $interface"
  done <"$work/extcap.interfaces"

  # The "Brellowin" profile for a user who never ran Wireshark (no personal
  # configuration at all), as the README's Install section promises: no
  # further step.
  mkdir "$work/fresh-home"
  start relay brellowin-relay "$node"
  wait_for_console relay "$(waiting_line "/tmp/Brellowin$node")" 60
  start profiled env -u XDG_CONFIG_HOME HOME="$work/fresh-home" \
    tshark -C Brellowin -n -i brellowin-all -c 6 -w "$work/profiled.pcapng"
  wait_for_console relay $'Wrote pcap global header.\n\r' 60
  start inject brellowin-inject --node "$node" --max-wait 30 --count 6 --size 100 \
    --tcp --src 10.42.2.1:1000 --dst 10.42.2.2:80
  wait_exit inject 90
  [ "$exit_status" -eq 0 ] || fail "brellowin-inject exited $exit_status: $(tail -2 "$work/inject.err")"
  wait_exit profiled 90
  [ "$exit_status" -eq 0 ] || fail "tshark -C Brellowin exited $exit_status: $(grep -v 'Running as' "$work/profiled.err" | tail -3)"
  stop relay
  local with without
  with=$(env -u XDG_CONFIG_HOME HOME="$work/fresh-home" tshark -C Brellowin -r "$work/profiled.pcapng" \
    -Y tcp.analysis.retransmission 2>/dev/null | wc -l)
  without=$(tshark -r "$work/profiled.pcapng" -Y tcp.analysis.retransmission 2>/dev/null | wc -l)
  [ "$without" -gt 0 ] || fail "without the profile no segment is called a retransmission"
  [ "$with" -eq 0 ] || fail "with the installed profile $with segments are retransmissions"

  dpkg -r brellowin >"$work/dpkg-r.log" 2>&1 || fail "dpkg -r failed: $(tail -5 "$work/dpkg-r.log")"
  local path left=()
  while read -r path; do
    [ -d "$path" ] || [ ! -e "$path" ] || left+=("$path")
  done <"$work/paths"
  [ ${#left[@]} -eq 0 ] || fail "dpkg -r left ${left[*]}"
  ! ldconfig -p | grep -q libbrellowin_producer || fail "the dynamic linker still lists the library after dpkg -r"
  mkdir "$work/fresh-home-after"
  if env -u XDG_CONFIG_HOME HOME="$work/fresh-home-after" tshark -C Brellowin -r "$work/profiled.pcapng" \
    >/dev/null 2>"$work/profile-after.err"; then
    fail "after dpkg -r tshark still finds the profile Brellowin"
  fi
  grep -q 'Configuration Profile "Brellowin" does not exist' "$work/profile-after.err" ||
    fail "after dpkg -r tshark -C Brellowin said $(grep -v 'Running as' "$work/profile-after.err" | head -2)"
  note "installed, used and removed $(basename "$deb") ($(field Depends))"
}

# ------------------------------------------------------------ windows

# The DLLs a Windows program may import without shipping them: Windows' own.
readonly kWindowsDlls="kernel32.dll msvcrt.dll ucrtbase.dll advapi32.dll ws2_32.dll user32.dll ntdll.dll bcrypt.dll shell32.dll ole32.dll"

# check_imports DIR: every .exe and .dll under DIR imports only Windows' own
# DLLs or DLLs shipped in its own folder.
check_imports() {
  local file dll checked=0
  while read -r file; do
    checked=$((checked + 1))
    x86_64-w64-mingw32-objdump -p "$file" >"$work/objdump.out" 2>&1 ||
      fail "objdump cannot read ${file#"$1"/}: $(head -2 "$work/objdump.out")"
    while read -r dll; do
      case " $kWindowsDlls " in *" ${dll,,} "*) continue ;; esac
      [[ ${dll,,} == api-ms-win-* ]] && continue
      [ -n "$(find "$(dirname "$file")" -maxdepth 1 -iname "$dll")" ] ||
        fail "${file#"$1"/} imports $dll, which is neither Windows' own nor shipped beside it"
    done < <(awk '/DLL Name:/ { print $3 }' "$work/objdump.out")
  done < <(find "$1" -type f \( -iname '*.exe' -o -iname '*.dll' \) ! -iname 'uninstall.exe')
  [ "$checked" -gt 0 ] || fail "no programs under $1"
}

# windows_path PATH: PATH as Wine sees it, on drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

run_windows() {
  local name=$1
  shift
  start "$name" "${runner[@]}" "$@"
}

# windows_traffic TREE LABEL NODE [PRODUCER...]: the relay and the injector
# of the installed TREE pass packets to a pipe client, with each PRODUCER
# (a Windows program with sdk_producer's interface) sending too.
windows_traffic() {
  local tree=$1 label=$2 traffic_node=$3
  shift 3
  local pipe expected=$work/$label.expected bytes=24 producer i=0
  pipe=$(printf '\\\\.\\pipe\\Brellowin%s' "$traffic_node")
  : >"$expected"
  run_windows "$label.relay" "$tree/bin/brellowin-relay.exe" "$traffic_node"
  wait_for_console "$label.relay" "$(waiting_line "$pipe")" 120
  local records=$((25 * $(record_bytes 17 400) + $# * 20 * $(record_bytes 1 1000)))
  bytes=$((24 + records))
  start "$label.client" "${runner[@]}" "$work/pipe_client.exe" "$pipe" "$work/$label.pcap" \
    --max-bytes "$bytes" --max-seconds 240 --connect-seconds 120
  wait_for_console "$label.relay" $'Wrote pcap global header.\n' 120
  run_windows "$label.inject" "$tree/bin/brellowin-inject.exe" --node "$traffic_node" --max-wait 60 \
    --count 25 --size 400 --udp --src 10.43.0.1:7000 --dst 10.43.0.2:7001
  wait_exit "$label.inject" 180
  [ "$exit_status" -eq 0 ] || fail "$label: brellowin-inject.exe exited $exit_status: $(tail -2 "$work/$label.inject.err")"
  awk 'BEGIN { for (q = 0; q < 25; q++) print 17, "10.43.0.1", 7000, "10.43.0.2", 7001, 400, "*", "inject:" q }' >>"$expected"
  for producer in "$@"; do
    i=$((i + 1))
    node=$traffic_node producer_run "$label.producer$i" "$expected" tcp "10.43.$i.1" "10.43.$i.2" 20 1000 \
      "${runner[@]}" "$producer"
  done
  wait_exit "$label.client" 240
  [ "$exit_status" -eq 0 ] || fail "$label: the pipe client exited $exit_status: $(tail -2 "$work/$label.client.err")"
  expect_size "$work/$label.pcap" "$bytes"
  expect_global_header "$work/$label.pcap"
  decode_capture "$work/$label.pcap" "$work/$label.fields"
  check_records "$work/$label.fields" "$expected" "$first_second" "$(date +%s)"
  stop "$label.relay"
}

# reg_has KEY: the Wine prefix's registry holds KEY. (Through start, as
# every Windows program of the test, so that all meet the same wineserver.)
reg_runs=0
reg_has() {
  reg_runs=$((reg_runs + 1))
  run_windows "reg.$reg_runs" reg query "$1"
  wait_exit "reg.$reg_runs" 120
  [ "$exit_status" -eq 0 ]
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\brellowin'
install_key='HKLM\Software\brellowin\brellowin'
# start_menu: the Start Menu folders named brellowin, of any user.
start_menu() { find "$WINEPREFIX/drive_c" -ipath '*/Start Menu/Programs/brellowin*' -prune 2>/dev/null; }

# check_registered TREE: an installation in TREE as Windows lists it.
check_registered() {
  reg_has "$uninstall_key" || fail "no $uninstall_key after the installation"
  reg_has "$install_key" || fail "no $install_key after the installation"
  [ -n "$(start_menu)" ] || fail "no Start Menu folder brellowin"
  [ -e "$(start_menu | head -1)/Uninstall.lnk" ] || fail "no Uninstall.lnk in $(start_menu | head -1)"
}

# uninstall_windows TREE: its uninstaller, silently (run in place, so that
# it ends before we look), takes away every file, the registry keys, the
# Start Menu folder and the extcap in %APPDATA%.
# A program killed a moment ago may hold its file a little longer, until Wine
# has seen it end: then the uninstaller says so (exit code 2) and is run again.
uninstall_windows() {
  local tree=$1 path tries=0
  while :; do
    run_windows uninstaller "$tree/Uninstall.exe" /S "_?=$(windows_path "$tree")"
    wait_exit uninstaller 300
    tries=$((tries + 1))
    [ "$exit_status" -eq 2 ] && [ "$tries" -lt 30 ] || break
    sleep 1
  done
  [ "$exit_status" -eq 0 ] || fail "the uninstaller exited $exit_status"
  for path in "${shipped[@]}" python/brellowin/__init__.py; do
    [ ! -e "$tree/$path" ] || fail "the uninstaller left $path"
  done
  ! reg_has "$uninstall_key" || fail "the uninstaller left $uninstall_key (Programs and Features lists it)"
  ! reg_has "$install_key" || fail "the uninstaller left $install_key"
  ! reg_has "${install_key%\\*}" || fail "the uninstaller left ${install_key%\\*}, empty"
  [ -z "$(start_menu)" ] || fail "the uninstaller left the Start Menu folder $(start_menu | head -1)"
  if [ -n "$(find "$WINEPREFIX/drive_c/users" -ipath '*/Wireshark/extcap/brellowin-extcap.exe')" ]; then
    fail "the uninstaller left brellowin-extcap.exe in %APPDATA%"
  fi
}

case_windows() {
  local installer zip
  installer=$(only_file "$packages/brellowin-$version-win64.exe")
  zip=$(only_file "$packages/brellowin-$version-win64.zip")
  windows=true
  first_second=$(date +%s)
  export WINEPREFIX=$work/wineprefix
  runner=("$repo/cmake/wine-run" --prefix "$WINEPREFIX")
  # A home of the case's own, which Wine must leave as it found it: no menu
  # entries, icons or MIME types of the installer's programs.
  export HOME=$work/home
  unset XDG_DATA_HOME XDG_CONFIG_HOME
  mkdir -p "$HOME"
  # One wineserver for every program of the case, ended at its end.
  "$repo/cmake/wine-run" --prefix "$WINEPREFIX" --persist
  trap '"$repo/cmake/wine-run" --prefix "$WINEPREFIX" --stop || true' EXIT

  # What the zip holds, and what its programs import.
  unzip -q "$zip" -d "$work/zip" || fail "unzip failed"
  local unpacked=$work/zip/brellowin-$version-win64
  local shipped=(bin/brellowin-relay.exe bin/brellowin-inject.exe bin/brellowin_producer.dll
    lib/libbrellowin_producer.dll.a lib/libbrellowin_producer_static.a include/brellowin_producer.h
    lib/cmake/BrellowinProducer/BrellowinProducerConfig.cmake
    lib/cmake/BrellowinProducer/BrellowinProducerConfigVersion.cmake
    lib/pkgconfig/brellowin-producer.pc share/doc/brellowin/README.md
    share/doc/brellowin/LICENSE.txt share/doc/brellowin/libpcap-copyright.txt bin/brellowin-extcap.exe)
  expect_files "$unpacked" "${shipped[@]}"
  check_imports "$unpacked"
  # The interactive installer's licence page: the project's licence, then
  # libpcap's, not CPack's placeholder.
  python3 "$source_dir/nsis_header.py" "$installer" "brellowin is under the MIT licence" \
    "Copyright (c) 2027 The brellowin developers" "Permission is hereby granted, free of charge" \
    "contain libpcap" "Redistribution and use in source and binary forms" >"$work/licence.out" 2>&1 ||
    fail "the installer's licence page: $(cat "$work/licence.out")"
  ! python3 "$source_dir/nsis_header.py" "$installer" "No license provided" >/dev/null 2>&1 ||
    fail "the installer's licence page is CPack's placeholder"
  cmp -s "$unpacked/share/doc/brellowin/LICENSE.txt" "$repo/LICENSE" || fail "the zip's LICENSE.txt is not LICENSE"

  # A first installation over a user's own "Brellowin" profile, which stays
  # as it is; its uninstaller refuses to run while a relay runs.
  local appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming
  run_windows wineboot wineboot --init
  wait_exit wineboot 300
  [ -d "$appdata" ] || appdata=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*/AppData/Roaming' | head -1)
  [ -d "$appdata" ] || fail "no AppData/Roaming in the Wine prefix"
  local profile=$appdata/Wireshark/profiles/Brellowin
  mkdir -p "$profile"
  printf 'gui.column.format: "No.", "%%m"\n' >"$profile/preferences"
  cp "$profile/preferences" "$work/own.preferences"
  local first=$work/first
  run_windows installer.first "$installer" /S "/D=$(windows_path "$first")"
  wait_exit installer.first 300
  [ "$exit_status" -eq 0 ] || fail "the installer exited $exit_status: $(tail -3 "$work/installer.first.err")"
  cmp -s "$profile/preferences" "$work/own.preferences" || fail "the installer changed the user's own profile"
  check_registered "$first"
  run_windows first.relay "$first/bin/brellowin-relay.exe" "$node"
  wait_for_console first.relay "$(waiting_line "$(printf '\\\\.\\pipe\\Brellowin%s' "$node")")" 120
  run_windows uninstaller.busy "$first/Uninstall.exe" /S "_?=$(windows_path "$first")"
  wait_exit uninstaller.busy 300
  [ "$exit_status" -eq 2 ] || fail "the uninstaller exited $exit_status while a relay ran"
  expect_files "$first" "${shipped[@]}" Uninstall.exe
  check_registered "$first"
  stop first.relay
  uninstall_windows "$first"
  cmp -s "$profile/preferences" "$work/own.preferences" || fail "the uninstaller removed the user's own profile"
  rm -rf "$profile"

  # The installer, silently, into a folder of ours.
  local installed=$work/installed
  run_windows installer "$installer" /S "/D=$(windows_path "$installed")"
  wait_exit installer 300
  [ "$exit_status" -eq 0 ] || fail "the installer exited $exit_status: $(tail -3 "$work/installer.err")"
  expect_files "$installed" "${shipped[@]}" Uninstall.exe python/brellowin/__init__.py \
    python/brellowin/producer.py python/brellowin/brellowin_producer.dll
  cmp -s "$installed/python/brellowin/brellowin_producer.dll" "$installed/bin/brellowin_producer.dll" ||
    fail "the Python module's DLL is not the installed one"
  check_imports "$installed"
  check_registered "$installed"
  # The profile that brellowin-extcap --install makes.
  cmp -s "$profile/preferences" "$repo/src/extcap/profile/preferences" ||
    fail "the installer did not make the Brellowin profile: $(ls -la "$profile" 2>&1 | head -3)"
  local appdata_extcap
  appdata_extcap=$(find "$WINEPREFIX/drive_c/users" -ipath '*/AppData/Roaming/Wireshark/extcap/brellowin-extcap.exe' | head -1)
  [ -n "$appdata_extcap" ] || fail "the installer did not put brellowin-extcap.exe into %APPDATA%\\Wireshark\\extcap"
  cmp -s "$appdata_extcap" "$installed/bin/brellowin-extcap.exe" || fail "the extcap in %APPDATA% is not the installed one"
  local program
  for program in brellowin-relay brellowin-inject brellowin-extcap; do
    expect_version "$program.exe" "${runner[@]}" "$installed/bin/$program.exe"
  done

  # Producers built with MinGW against the installed SDK, as their authors
  # would (the CMake package): one on the DLL, one on the static library.
  # Configured with doc/install.md's line for a MinGW cross build, word for word
  # but for its placeholders, and this project's toolchain file.
  local readme_line
  readme_line=$(grep -m1 -F -- '--toolchain <toolchain file> -DBrellowinProducer_DIR=' "$repo/doc/install.md") ||
    fail "doc/install.md has no line for a MinGW cross build"
  # configure_as_readme PROJECT: $source_dir/PROJECT into $work/PROJECT.
  configure_as_readme() {
    local line=${readme_line//<install folder>/$installed}
    line=${line//<toolchain file>/$repo/cmake/mingw-w64.cmake}
    line=${line/cmake -S . -B build/cmake -S $source_dir/$1 -B $work/$1}
    [[ $line == "cmake -S $source_dir/$1 -B $work/$1 "* ]] || fail "doc/install.md's line is no longer \"cmake -S . -B build ...\": $readme_line"
    eval "$line -DCMAKE_BUILD_TYPE=Release" >"$work/$1.log" 2>&1
  }
  configure_as_readme consumer || fail "find_package(BrellowinProducer) failed: $(tail -8 "$work/consumer.log")"
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    fail "the MinGW producers do not build: $(tail -8 "$work/consumer.log")"
  # A C-only project on the static library, linked as the README says, with
  # no -static of its own: it must need no MinGW runtime DLL.
  configure_as_readme consumer_c ||
    fail "find_package(BrellowinProducer) in a C project failed: $(tail -8 "$work/consumer_c.log")"
  cmake --build "$work/consumer_c" >>"$work/consumer_c.log" 2>&1 ||
    fail "the C-only MinGW project does not link Brellowin::producer_static: $(grep -m3 -i 'undefined\|error' "$work/consumer_c.log")"
  check_imports "$work/consumer_c"
  # And with pkg-config, whose files find the folder from their own place:
  # the README's two lines, the C compiler for cc.
  local pc_line
  for pc_line in "c_pkgconfig brellowin-producer" "c_pkgconfig_static --static brellowin-producer-static"; do
    # shellcheck disable=SC2046,SC2086
    x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -o "$work/consumer/${pc_line%% *}.exe" \
      "$source_dir/sdk_producer.c" $(PKG_CONFIG_PATH=$installed/lib/pkgconfig PKG_CONFIG_LIBDIR= \
      pkg-config ${pc_line#* } --cflags --libs) 2>"$work/${pc_line%% *}.build" ||
      fail "a MinGW producer does not build with pkg-config ${pc_line#* }: $(head -5 "$work/${pc_line%% *}.build")"
  done
  # Those on the DLL find it where Windows looks: beside the program.
  cp "$installed/bin/brellowin_producer.dll" "$work/consumer/"
  check_imports "$work/consumer"
  x86_64-w64-mingw32-g++-posix -O2 -static -o "$work/pipe_client.exe" \
    "$repo/tests/windows_client/pipe_client.cpp" 2>"$work/pipe_client.build" ||
    fail "pipe_client does not build: $(head -3 "$work/pipe_client.build")"

  windows_traffic "$installed" installed "$node" \
    "$work/consumer/sdk_producer_cxx.exe" "$work/consumer/sdk_producer_static.exe" \
    "$work/consumer/c_pkgconfig.exe" "$work/consumer/c_pkgconfig_static.exe" \
    "$work/consumer_c/sdk_producer_c_static.exe"
  windows_traffic "$unpacked" zip $((node + 1))

  # libpcap is in the programs, under its licence: a replay of a capture of
  # one raw IPv4 UDP packet, into the slots of a relay with no client.
  grep -q 'BSD-3-Clause' "$installed/share/doc/brellowin/libpcap-copyright.txt" ||
    fail "the package does not state libpcap's licence"
  printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x65\x00\x00\x00' >"$work/one.pcap"
  printf '\x01\x00\x00\x00\x02\x00\x00\x00\x1f\x00\x00\x00\x1f\x00\x00\x00' >>"$work/one.pcap"
  printf '\x45\x00\x00\x1f\x00\x00\x00\x00\x40\x11\x00\x00\x0a\x2b\x00\x01\x0a\x2b\x00\x02' >>"$work/one.pcap"
  printf '\x1b\x58\x1b\x59\x00\x0b\x00\x00abc' >>"$work/one.pcap"
  local replay_node=$((node + 2))
  run_windows replay.relay "$installed/bin/brellowin-relay.exe" "$replay_node"
  wait_for_console replay.relay "$(waiting_line "$(printf '\\\\.\\pipe\\Brellowin%s' "$replay_node")")" 120
  run_windows replay "$installed/bin/brellowin-inject.exe" --node "$replay_node" --max-wait 60 \
    --replay "$(windows_path "$work/one.pcap")"
  wait_exit replay 180
  [ "$exit_status" -eq 0 ] || fail "brellowin-inject.exe --replay exited $exit_status: $(tail -2 "$work/replay.err")"
  grep -q 'Read 1 frames; skipped 0' "$work/replay.out" ||
    fail "the installed injector's replay printed $(cat "$work/replay.out")"
  stop replay.relay

  # A producer holding the Python module's copy of the DLL keeps the
  # uninstaller from running, as a relay does.
  x86_64-w64-mingw32-gcc-posix -O2 -o "$work/hold_library.exe" "$source_dir/hold_library.c" \
    2>"$work/hold_library.build" || fail "hold_library does not build: $(head -3 "$work/hold_library.build")"
  run_windows holder "$work/hold_library.exe" "$(windows_path "$installed/python/brellowin/brellowin_producer.dll")"
  wait_for_console holder loaded 120
  run_windows uninstaller.held "$installed/Uninstall.exe" /S "_?=$(windows_path "$installed")"
  wait_exit uninstaller.held 300
  [ "$exit_status" -eq 2 ] || fail "the uninstaller exited $exit_status while a producer held the Python module's DLL"
  expect_files "$installed" "${shipped[@]}" Uninstall.exe python/brellowin/brellowin_producer.dll
  stop holder

  uninstall_windows "$installed"
  [ ! -e "$profile" ] || fail "the uninstaller left the Brellowin profile it made"
  # And the folders it made for the profile and the extcap, empty now.
  [ ! -e "$appdata/Wireshark" ] || fail "the uninstaller left $(find "$appdata/Wireshark" | head -3 | tr '\n' ' ')"
  "$repo/cmake/wine-run" --prefix "$WINEPREFIX" --stop || true
  [ -z "$(ls -A "$HOME")" ] || fail "Wine left in the user's home: $(cd "$HOME" && find . -mindepth 1 | head -5 | tr '\n' ' ')"
  note "installer, zip and uninstaller of brellowin $version under Wine"
}

case $case_name in
  deb)
    # A private mount namespace of its own for the overlays (root and
    # unshare are needed), with a fresh /dev/shm and, unless the tree, the
    # packages or the work folder lie under /tmp, a fresh /tmp; with the machine's /tmp it waits for
    # the other end-to-end scripts, as they do.
    if [ -z "${BRELLOWIN_PACKAGES_NAMESPACE:-}" ]; then
      [ "$(id -u)" -eq 0 ] || fail "the deb case installs with dpkg in a private mount namespace: run it as root"
      mounts='mount -t tmpfs -o mode=1777 tmpfs /dev/shm'
      if [[ " $repo/ $packages/ $BRELLOWIN_E2E_WORK/" == *" /tmp/"* ]]; then
        export BRELLOWIN_PACKAGES_SHARED_TMP=1
      else
        mounts+=' && mount -t tmpfs -o mode=1777 tmpfs /tmp'
      fi
      export BRELLOWIN_PACKAGES_NAMESPACE=1 BRELLOWIN_E2E_ISOLATED=1
      exec unshare --mount --propagation private bash -c "$mounts"' && exec bash "$0" "$@"' \
        "$repo/tests/packaging/packages_test.sh" deb --packages "$packages" --node "$node"
    fi
    if [ -n "${BRELLOWIN_PACKAGES_SHARED_TMP:-}" ]; then
      exec {lock}>"${TMPDIR:-/tmp}/brellowin-e2e.lock"
      flock -w 600 "$lock" || fail "another end-to-end test held the lock for 10 minutes"
    fi
    begin packages-deb 600
    require_tshark
    case_deb
    ;;
  windows)
    # Absolute paths, so that isolate sees the ones a fresh /tmp would hide.
    isolate "$repo/tests/packaging/packages_test.sh" windows --packages "$packages" --node "$node"
    begin packages-windows 1200
    require_tshark
    case_windows
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
