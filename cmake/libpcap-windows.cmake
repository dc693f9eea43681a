# libpcap for the Windows programs: Debian's libpcap source package, built
# with this build's MinGW-w64 compilers as a static library without a
# live-capture module (PCAP_TYPE=null). That is offline reading of pcap and
# pcapng files and the BPF compiler and interpreter, all that the injector's
# --replay and the extcap's capture filters use; the programs import no
# libpcap or Npcap DLL.
#
# It is fetched (scripts/fetch-libpcap-source, which needs the network) and
# built once per build tree, at configure time, into <build>/libpcap; later
# configure runs reuse it. BRELLOWIN_LIBPCAP_SOURCE names an unpacked libpcap
# source tree to build instead, for a machine without the network.
#
# Gives one imported target, brellowin_libpcap. libpcap's licence (3-clause
# BSD) goes into the packages' documentation folder beside the README.
set(BRELLOWIN_LIBPCAP_SOURCE "" CACHE PATH
    "An unpacked libpcap 1.10 source tree for the Windows build (default: fetch Debian's)")

if(NOT MINGW)
  message(FATAL_ERROR "libpcap for Windows is built with MinGW-w64 only; configure with "
                      "-DBRELLOWIN_WINDOWS_LIBPCAP=OFF (no --replay, no capture filters)")
endif()

set(brellowin_libpcap_root ${PROJECT_BINARY_DIR}/libpcap)
set(brellowin_libpcap_library ${brellowin_libpcap_root}/lib/libpcap.a)
set(brellowin_libpcap_include ${brellowin_libpcap_root}/include)
set(brellowin_libpcap_licence ${brellowin_libpcap_root}/libpcap-copyright.txt)
# libpcap's own LICENSE file, for the installer's licence page.
set(brellowin_libpcap_license_file ${brellowin_libpcap_root}/LICENSE)
# What the library was built from and how; a change builds it again.
set(brellowin_libpcap_recipe
    "2;${BRELLOWIN_LIBPCAP_SOURCE};${CMAKE_C_COMPILER};${CMAKE_BUILD_TYPE}")
set(brellowin_libpcap_stamp ${brellowin_libpcap_root}/built)

set(brellowin_libpcap_built "")
if(EXISTS ${brellowin_libpcap_stamp})
  file(READ ${brellowin_libpcap_stamp} brellowin_libpcap_built)
endif()
if(NOT brellowin_libpcap_built STREQUAL brellowin_libpcap_recipe OR
   NOT EXISTS ${brellowin_libpcap_library})
  file(REMOVE_RECURSE ${brellowin_libpcap_root}/lib ${brellowin_libpcap_include}
       ${brellowin_libpcap_root}/build ${brellowin_libpcap_stamp})
  if(BRELLOWIN_LIBPCAP_SOURCE)
    set(brellowin_libpcap_source ${BRELLOWIN_LIBPCAP_SOURCE})
  else()
    set(brellowin_libpcap_source ${brellowin_libpcap_root}/source)
    if(NOT EXISTS ${brellowin_libpcap_source}/CMakeLists.txt)
      if(CMAKE_HOST_WIN32)
        message(FATAL_ERROR "libpcap for Windows: on a Windows host, unpack libpcap 1.10's source "
                            "and configure with -DBRELLOWIN_LIBPCAP_SOURCE=DIR")
      endif()
      file(REMOVE_RECURSE ${brellowin_libpcap_source})
      message(STATUS "libpcap for Windows: fetching Debian's source package")
      execute_process(
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-libpcap-source ${brellowin_libpcap_source}
        RESULT_VARIABLE brellowin_fetched)
      if(NOT brellowin_fetched EQUAL 0)
        message(FATAL_ERROR
          "libpcap for Windows: fetching Debian's libpcap source failed (it needs the network, "
          "dpkg-dev and debian-archive-keyring). Fetch it where the network is with "
          "scripts/fetch-libpcap-source DIR and configure with -DBRELLOWIN_LIBPCAP_SOURCE=DIR.")
      endif()
    endif()
  endif()
  if(NOT EXISTS ${brellowin_libpcap_source}/pcap/pcap.h)
    message(FATAL_ERROR "libpcap for Windows: ${brellowin_libpcap_source} is no libpcap source tree")
  endif()

  message(STATUS "libpcap for Windows: building ${brellowin_libpcap_source}")
  set(brellowin_libpcap_build ${brellowin_libpcap_root}/build)
  # Static only: libpcap 1.10's CMake file names its shared target also when
  # that is off, so the shared one stays configured and only the static one
  # is built. Every optional module is off; no OpenSSL (remote capture only).
  # It runs flex with a header file "NUL:", a plain file off Windows: the
  # build folder is the working folder, so that the file lands there.
  file(MAKE_DIRECTORY ${brellowin_libpcap_build})
  execute_process(
    WORKING_DIRECTORY ${brellowin_libpcap_build}
    COMMAND ${CMAKE_COMMAND} -S ${brellowin_libpcap_source} -B ${brellowin_libpcap_build}
            -G ${CMAKE_GENERATOR}
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
            -DCMAKE_RC_COMPILER=${CMAKE_RC_COMPILER}
            -DCMAKE_BUILD_TYPE=Release
            -DPCAP_TYPE=null -DENABLE_REMOTE=OFF -DINET6=ON
            -DDISABLE_BLUETOOTH=ON -DDISABLE_NETMAP=ON -DDISABLE_DPDK=ON -DDISABLE_DBUS=ON
            -DDISABLE_RDMA=ON -DDISABLE_DAG=ON -DDISABLE_SEPTEL=ON -DDISABLE_SNF=ON
            -DDISABLE_TC=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
    OUTPUT_FILE ${brellowin_libpcap_root}/configure.log
    ERROR_FILE ${brellowin_libpcap_root}/configure.log
    RESULT_VARIABLE brellowin_configured)
  if(NOT brellowin_configured EQUAL 0)
    message(FATAL_ERROR "libpcap for Windows: configuring it failed (flex and bison installed?); "
                        "see ${brellowin_libpcap_root}/configure.log")
  endif()
  cmake_host_system_information(RESULT brellowin_cores QUERY NUMBER_OF_LOGICAL_CORES)
  execute_process(
    WORKING_DIRECTORY ${brellowin_libpcap_build}
    COMMAND ${CMAKE_COMMAND} --build ${brellowin_libpcap_build} --target pcap_static
            -j ${brellowin_cores}
    OUTPUT_FILE ${brellowin_libpcap_root}/build.log
    ERROR_FILE ${brellowin_libpcap_root}/build.log
    RESULT_VARIABLE brellowin_built)
  if(NOT brellowin_built EQUAL 0 OR NOT EXISTS ${brellowin_libpcap_build}/libpcap.a)
    message(FATAL_ERROR "libpcap for Windows: building it failed; "
                        "see ${brellowin_libpcap_root}/build.log")
  endif()
  file(COPY ${brellowin_libpcap_build}/libpcap.a DESTINATION ${brellowin_libpcap_root}/lib)
  file(COPY ${brellowin_libpcap_source}/pcap.h DESTINATION ${brellowin_libpcap_include})
  file(COPY ${brellowin_libpcap_source}/pcap DESTINATION ${brellowin_libpcap_include}
       FILES_MATCHING PATTERN "*.h")
  file(COPY ${brellowin_libpcap_source}/LICENSE DESTINATION ${brellowin_libpcap_root})
  # Debian's statement of the licence, else upstream's.
  if(EXISTS ${brellowin_libpcap_source}/debian/copyright)
    file(READ ${brellowin_libpcap_source}/debian/copyright brellowin_licence_text)
  else()
    file(READ ${brellowin_libpcap_source}/LICENSE brellowin_licence_text)
  endif()
  file(READ ${brellowin_libpcap_source}/VERSION brellowin_libpcap_version)
  string(STRIP "${brellowin_libpcap_version}" brellowin_libpcap_version)
  file(WRITE ${brellowin_libpcap_licence}
    "The Windows programs brellowin-inject.exe and brellowin-extcap.exe contain\n"
    "libpcap ${brellowin_libpcap_version} (https://www.tcpdump.org), built from Debian's source\n"
    "package, under the 3-clause BSD licence (SPDX: BSD-3-Clause). Its copyright\n"
    "and licence, as Debian states them:\n\n${brellowin_licence_text}")
  file(WRITE ${brellowin_libpcap_root}/version "${brellowin_libpcap_version}")
  file(WRITE ${brellowin_libpcap_stamp} "${brellowin_libpcap_recipe}")
endif()
file(READ ${brellowin_libpcap_root}/version BRELLOWIN_LIBPCAP_VERSION)
message(STATUS "libpcap for Windows: ${BRELLOWIN_LIBPCAP_VERSION}, ${brellowin_libpcap_library}")

add_library(brellowin_libpcap STATIC IMPORTED GLOBAL)
set_target_properties(brellowin_libpcap PROPERTIES
  IMPORTED_LOCATION ${brellowin_libpcap_library}
  INTERFACE_INCLUDE_DIRECTORIES ${brellowin_libpcap_include}
  # getaddrinfo() for host names in filters; WSAStartup.
  INTERFACE_LINK_LIBRARIES ws2_32)

include(GNUInstallDirs)
install(FILES ${brellowin_libpcap_licence} DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT programs)
