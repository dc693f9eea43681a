# Sourced by ./check and ./demo: installs the Debian packages that the build
# and the tests need when they are missing (as root), or prints the exact
# install line and stops.
ensure_packages() {
  local missing=()
  local tool package
  for pair in "$@"; do
    tool=${pair%%=*}
    package=${pair#*=}
    case $tool in
      /*) compgen -G "$tool" >/dev/null || missing+=("$package") ;;
      *) command -v "$tool" >/dev/null 2>&1 || missing+=("$package") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

# What building and running the relay needs.
RELAY_PACKAGES=(cmake=cmake g++=g++ make=make tshark=tshark /usr/include/pcap/pcap.h=libpcap-dev)

# What the whole test run needs on top.
TEST_PACKAGES=(
  "${RELAY_PACKAGES[@]}"
  /usr/src/googletest/CMakeLists.txt=googletest
  clang++=clang
  "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a=libclang-rt-14-dev"
  x86_64-w64-mingw32-g++-posix=g++-mingw-w64-x86-64-posix
  # libpcap for the Windows build, from Debian's source package
  # (scripts/fetch-libpcap-source).
  flex=flex
  bison=bison
  dpkg-source=dpkg-dev
  /usr/share/keyrings/debian-archive-keyring.gpg=debian-archive-keyring
  "/usr/lib/wine/wine64=wine64"
  /usr/include/benchmark/benchmark.h=libbenchmark-dev
  # The Python module's tests, on Debian's python3.
  /usr/lib/python3/dist-packages/pytest/__init__.py=python3-pytest
  /usr/lib/python3/dist-packages/scapy/__init__.py=python3-scapy
  /usr/lib/python3/dist-packages/mypy/__init__.py=python3-mypy
  capinfos=tshark
  wireshark=wireshark-qt
  /usr/sbin/sshd=openssh-server
  # The ns-3 bridge and its tests (ns-3's libraries link GSL).
  /usr/include/ns3/core-module.h=libns3-dev
  /usr/include/gsl/gsl_version.h=libgsl-dev
)

# What building and testing the packages needs on top.
PACKAGE_PACKAGES=(
  makensis=nsis
  dpkg-shlibdeps=dpkg-dev
  dpkg-architecture=dpkg-dev
  pkg-config=pkgconf
  gzip=gzip
  man=man-db
  zip=zip
  unzip=unzip
  unshare=util-linux
)
