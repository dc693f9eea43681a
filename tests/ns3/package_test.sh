#!/usr/bin/env bash
# The ns-3 bridge's Debian package, brellowin-ns3, that scripts/package made
# beside the relay's: its fields and file list; then, in a private mount
# namespace whose /usr, /etc and /var are overlays (nothing on the machine
# changes), both packages installed with `dpkg -i` as on any Debian 12
# machine, a tiny simulation built with the system's cmake and pkg-config
# and run through the installed relays; `dpkg -r` takes it away again.
#
#   package_test.sh --packages DIR --node NODE    (NODE and NODE + 1)
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/../packaging/packaging_lib.sh"
source "$(dirname "$0")/tiny_simulations.sh"

take_options packages node -- "$@"
export BRELLOWIN_E2E_WORK=${BRELLOWIN_E2E_WORK:-$(dirname "$packages")}
isolate "$(cd "$(dirname "$0")" && pwd)/package_test.sh" --packages "$packages" --node "$node"
begin package-ns3 280
require_tshark

arch=$(dpkg --print-architecture)
deb=$packages/brellowin-ns3_${version}_$arch.deb
relay_deb=$packages/brellowin_${version}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb") in $packages"
[ -f "$relay_deb" ] || fail "no $(basename "$relay_deb") in $packages"

dpkg-deb -f "$deb" Package Version Architecture Section Depends Maintainer >"$work/fields"
field() { sed -n "s/^$1: //p" "$work/fields"; }
[ "$(field Package)" = brellowin-ns3 ] || fail "the package is called $(field Package)"
[ "$(field Version)" = "$version" ] || fail "the package has version $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
field Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//' >"$work/depends"
grep -qxF "brellowin (= $version)" "$work/depends" || fail "Depends ($(field Depends)) lacks brellowin (= $version)"
for needed in libns3.37 libns3-dev; do
  grep -q "^$needed\b" "$work/depends" || fail "Depends ($(field Depends)) lacks $needed"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=/usr/lib/$multiarch
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort >"$work/paths"
printf '%s\n' /usr/bin/brellowin-ns3-demo /usr/include/brellowin-helper.h \
  "$lib/libbrellowin_ns3.so" "$lib/libbrellowin_ns3.so.${version%%.*}" "$lib/libbrellowin_ns3.so.$version" \
  "$lib/cmake/BrellowinNs3/BrellowinNs3Config.cmake" "$lib/cmake/BrellowinNs3/BrellowinNs3ConfigVersion.cmake" \
  "$lib/cmake/BrellowinNs3/BrellowinNs3Targets.cmake" "$lib/cmake/BrellowinNs3/BrellowinNs3Targets-release.cmake" \
  "$lib/cmake/BrellowinNs3/ns3_libraries.cmake" "$lib/pkgconfig/brellowin-ns3.pc" \
  /usr/share/doc/brellowin-ns3/copyright | sort >"$work/wanted"
cmp -s "$work/paths" "$work/wanted" ||
  fail "the package's files differ from the expected ones: $(diff "$work/wanted" "$work/paths" | grep '^[<>]' | head -5 | tr '\n' ' ')"
# Nothing of the bridge in the relay's package.
! dpkg-deb -c "$relay_deb" | grep -q -e ns3 -e brellowin-helper || fail "the relay's package holds the bridge's files"

overlay_system /dev/shm/.brellowin-ns3-overlay
dpkg -i "$relay_deb" "$deb" >"$work/dpkg-i.log" 2>&1 || fail "dpkg -i failed: $(tail -5 "$work/dpkg-i.log")"
dpkg -s brellowin-ns3 2>/dev/null | grep -qx 'Status: install ok installed' || fail "dpkg does not list brellowin-ns3 as installed"
ldconfig -p | grep -q "libbrellowin_ns3.so.${version%%.*} " || fail "the dynamic linker does not know libbrellowin_ns3.so.${version%%.*}"
build_tiny_simulations
run_tiny_simulations brellowin-relay "$node"
# The demo runs from PATH; without relays it tells why nothing arrives.
start demo brellowin-ns3-demo --offset=300
wait_exit demo 60
[ "$exit_status" -ne 0 ] && grep -q 'outside 0..255' "$work/demo.err" || fail "the installed demo: $(cat "$work/demo.err")"
dpkg -r brellowin-ns3 >"$work/dpkg-r.log" 2>&1 || fail "dpkg -r failed: $(tail -5 "$work/dpkg-r.log")"
while read -r path; do
  [ ! -e "$path" ] || fail "dpkg -r left $path"
done <"$work/paths"
note "installed, used and removed $(basename "$deb") ($(field Depends))"
echo "PASS: package"
