#!/usr/bin/env bash
# The SDK as a producer author meets it: the build tree installed into a
# temporary prefix; producers built against it (C with pkg-config, shared and
# static; C++ with find_package, and C against the static library) each send
# packets through the installed relay, which a live tshark checks record by
# record; the installed injector too.
#
#   install_test.sh --build BUILD_DIR --node NODE
source "$(dirname "$0")/../e2e/e2e_lib.sh"
source "$(dirname "$0")/packaging_lib.sh"

take_options build node -- "$@"
isolate "$(cd "$(dirname "$0")" && pwd)/install_test.sh" --build "$build" --node "$node"
begin install-sdk 600
require_tshark
source_dir=$(cd "$(dirname "$0")" && pwd)

install_build brellowin-producer

# The layout, and the library's soname and version.
expect_files "$prefix" bin/brellowin-relay bin/brellowin-inject include/brellowin_producer.h \
  "$libdir/libbrellowin_producer.so" "$libdir/libbrellowin_producer.so.${version%%.*}" \
  "$libdir/libbrellowin_producer.so.$version" "$libdir/libbrellowin_producer_static.a" \
  "$libdir/cmake/BrellowinProducer/BrellowinProducerConfig.cmake" \
  "$libdir/cmake/BrellowinProducer/BrellowinProducerConfigVersion.cmake" \
  "$libdir/pkgconfig/brellowin-producer.pc" "$libdir/pkgconfig/brellowin-producer-static.pc" \
  share/man/man1/brellowin-relay.1.gz share/man/man1/brellowin-inject.1.gz \
  share/doc/brellowin/README.md
expect_soname libbrellowin_producer
[ "$(readlink "$prefix/$libdir/libbrellowin_producer.so.${version%%.*}")" = "libbrellowin_producer.so.$version" ] ||
  fail "libbrellowin_producer.so.${version%%.*} does not point at libbrellowin_producer.so.$version"
# Only the library's own functions are exported.
nm -D --defined-only "$prefix/$libdir/libbrellowin_producer.so" | awk '$2 == "T" { print $3 }' >"$work/exports"
grep -qvx 'brellowin_[a-z_]*' "$work/exports" && fail "the library exports $(grep -vx 'brellowin_[a-z_]*' "$work/exports" | head -3)"
for page in brellowin-relay brellowin-inject; do
  gzip -dc "$prefix/share/man/man1/$page.1.gz" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - \
    >"$work/$page.man" 2>"$work/$page.man.err" || fail "man cannot show $page(1)"
  [ ! -s "$work/$page.man.err" ] || fail "$page(1) has mistakes: $(head -3 "$work/$page.man.err")"
  grep -q "${page^^}(1)" "$work/$page.man" || fail "$page(1) does not show as $page(1)"
done
expect_version brellowin-relay "$prefix/bin/brellowin-relay"
expect_version brellowin-inject "$prefix/bin/brellowin-inject"
# brellowin-extcap: in bin/ and where Wireshark looks.
expect_files "$prefix" bin/brellowin-extcap "$libdir/wireshark/extcap/brellowin-extcap"
expect_version brellowin-extcap "$prefix/bin/brellowin-extcap"

# The producers, built as their authors would.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion brellowin-producer)" = "$version" ] || fail "pkg-config gives version $(pkg-config --modversion brellowin-producer)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/c_shared" "$source_dir/sdk_producer.c" \
  $(pkg-config --cflags --libs brellowin-producer) 2>"$work/c_shared.build" ||
  fail "the C producer does not build with pkg-config: $(head -5 "$work/c_shared.build")"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/c_static" "$source_dir/sdk_producer.c" \
  $(pkg-config --static --cflags --libs brellowin-producer-static) 2>"$work/c_static.build" ||
  fail "the C producer does not build with pkg-config --static: $(head -5 "$work/c_static.build")"
ldd "$work/c_static" | grep -q brellowin && fail "the static build still needs the shared library"
cmake -S "$source_dir/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" 2>&1 ||
  fail "find_package(BrellowinProducer) failed: $(tail -8 "$work/consumer.log")"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  fail "the find_package producers do not build: $(tail -8 "$work/consumer.log")"
# A C-only project (project(... C)) on the static library's imported target.
cmake -S "$source_dir/consumer_c" -B "$work/consumer_c" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/consumer_c.log" 2>&1 ||
  fail "find_package(BrellowinProducer) in a C project failed: $(tail -8 "$work/consumer_c.log")"
cmake --build "$work/consumer_c" >>"$work/consumer_c.log" 2>&1 ||
  fail "the C-only project does not link Brellowin::producer_static: $(grep -m3 -i 'undefined\|error' "$work/consumer_c.log")"
# Another major version is refused.
mkdir -p "$work/major"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(major NONE)\nfind_package(BrellowinProducer %s REQUIRED)\n' \
  "$((${version%%.*} + 1))" >"$work/major/CMakeLists.txt"
cmake -S "$work/major" -B "$work/major/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/major.log" 2>&1 &&
  fail "find_package(BrellowinProducer $((${version%%.*} + 1))) accepted version $version"

# One relay, one live tshark, every producer in turn.
: >"$work/expected"
start relay "$prefix/bin/brellowin-relay" "$node"
wait_for_console relay "Waiting for Wireshark to connect on the pipe: /tmp/Brellowin$node ..."$'\n\r' 60
total=$((40 + 30 + 25 + 35 + 15 + 20))
start client "${tshark_command[@]}" -i "/tmp/Brellowin$node" -l -c "$total"
wait_for_console relay $'Wrote pcap global header.\n\r' 60
# By the run path its pkg-config file wrote into it, as a user runs it.
producer_run c_shared "$work/expected" udp 10.41.0.1 10.41.0.2 40 300 "$work/c_shared"
wait_seen "$work/client.out" "$work/expected"
producer_run c_static "$work/expected" tcp 10.41.1.1 10.41.1.2 30 1200 "$work/c_static"
wait_seen "$work/client.out" "$work/expected"
producer_run cxx_shared "$work/expected" tcp 10.41.2.1 10.41.2.2 25 65495 "$work/consumer/sdk_producer_cxx"
wait_seen "$work/client.out" "$work/expected"
producer_run c_static_cmake "$work/expected" udp 10.41.3.1 10.41.3.2 35 8 "$work/consumer/sdk_producer_static"
wait_seen "$work/client.out" "$work/expected"
producer_run c_only_cmake "$work/expected" udp 10.41.5.1 10.41.5.2 15 500 "$work/consumer_c/sdk_producer_c_static"
wait_seen "$work/client.out" "$work/expected"
start inject "$prefix/bin/brellowin-inject" --node "$node" --max-wait 30 --count 20 --size 100 \
  --tcp --src 10.41.4.1:7000 --dst 10.41.4.2:7001
wait_exit inject 90
[ "$exit_status" -eq 0 ] || fail "the installed brellowin-inject exited $exit_status: $(tail -2 "$work/inject.err")"
awk 'BEGIN { for (q = 0; q < 20; q++) print 1, "10.41.4.1", 7000, "10.41.4.2", 7001, 100, "*", "inject:" q }' >>"$work/expected"
wait_exit client 90
[ "$exit_status" -eq 0 ] || fail "tshark exited $exit_status: $(tail -3 "$work/client.err")"
check_records "$work/client.out" "$work/expected" "$(stat -c %Y "$work/install.log")" "$(date +%s)"
note "$total packets from six producers built against the install"
echo "PASS: install"
