# The packages CPack makes of the install tree (scripts/package drives it):
# on Linux a Debian package, built with CMAKE_INSTALL_PREFIX=/usr; for
# Windows (the MinGW build) an NSIS installer and a zip.
set(BRELLOWIN_PACKAGE_MAINTAINER "brellowin developers <brellowin@localhost>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME brellowin)
set(CPACK_PACKAGE_VENDOR brellowin)
set(CPACK_PACKAGE_CONTACT "${BRELLOWIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Relays the traffic of simulated network nodes to Wireshark as a live capture")
set(CPACK_PACKAGE_INSTALL_DIRECTORY brellowin)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR NSIS ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_NSIS_PACKAGE_NAME "brellowin ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "brellowin ${PROJECT_VERSION}")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_CONTACT "${BRELLOWIN_PACKAGE_MAINTAINER}")
  # A 64-bit installer for the 64-bit programs: it writes to the 64-bit
  # Program Files and registry, and runs where 32-bit programs can't. CPack
  # has no setting for makensis' Target, so its own script template gets the
  # line, at configure time, in a copy that CPack finds first.
  file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in brellowin_nsis_template)
  string(REPLACE "RequestExecutionLevel admin" "RequestExecutionLevel admin\n  Target amd64-unicode"
         brellowin_nsis_template "${brellowin_nsis_template}")
  if(NOT brellowin_nsis_template MATCHES "Target amd64-unicode")
    message(FATAL_ERROR "CPack's NSIS template has changed: no RequestExecutionLevel line")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/nsis/NSIS.template.in "${brellowin_nsis_template}")
  set(CPACK_MODULE_PATH ${PROJECT_BINARY_DIR}/nsis)
  # Wireshark looks for a user's extcaps in %APPDATA%\Wireshark\extcap. The
  # installer works for all users (shell context "all"), so it switches to
  # the installing user's folders for the copy and back.
  set(brellowin_user_extcap "$APPDATA\\Wireshark\\extcap")
  set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  IfFileExists \"$INSTDIR\\extcap\\brellowin-extcap.exe\" 0 brellowin_no_extcap
    SetShellVarContext current
    CreateDirectory \"${brellowin_user_extcap}\"
    CopyFiles /SILENT \"$INSTDIR\\extcap\\brellowin-extcap.exe\" \"${brellowin_user_extcap}\"
    StrCmp $SV_ALLUSERS \"AllUsers\" 0 +2
      SetShellVarContext all
  brellowin_no_extcap:")
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  SetShellVarContext current
  Delete \"${brellowin_user_extcap}\\brellowin-extcap.exe\"
  StrCmp $SV_ALLUSERS \"AllUsers\" 0 +2
    SetShellVarContext all")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRELLOWIN_PACKAGE_MAINTAINER}")
  # The summary is the first line; this is the text below it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The relay takes the packets that producer programs, one or more per
simulated node, put into a shared-memory slot area, wraps each in IPv4 and
TCP or UDP headers and writes them as a pcap stream into a named pipe that
Wireshark or tshark reads as a capture interface. The package holds the
relay, the injector that sends synthetic or replayed traffic, and the
producer library with its header, CMake package and pkg-config files.")
  # Depends from what the programs link (libc, libstdc++, libpcap for the
  # injector's replay).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS tshark)
  # python3 for the Python module the package carries.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark, python3")
endif()

include(${PROJECT_SOURCE_DIR}/cmake/ns3_packaging.cmake)
include(CPack)
cpack_add_component(programs DISPLAY_NAME "Programs"
  DESCRIPTION "brellowin-relay, brellowin-inject and the producer library" REQUIRED)
cpack_add_component(sdk DISPLAY_NAME "Producer SDK"
  DESCRIPTION "Header, import and static libraries, CMake package and pkg-config files")
if(WIN32 AND TARGET brellowin-extcap)
  cpack_add_component(wireshark_extcap DISPLAY_NAME "Wireshark extcap"
    DESCRIPTION "Copies brellowin-extcap.exe into the Wireshark extcap folder of your user profile, where Wireshark finds it")
endif()
