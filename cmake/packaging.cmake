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
# The licence (LICENSE, MIT). The Windows installer's licence page shows it
# followed by libpcap's, which the Windows programs contain; the packages
# carry both (install.cmake).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE brellowin_license_text)
  string(PREPEND brellowin_license_text "brellowin is under the MIT licence:\n\n")
  if(DEFINED brellowin_libpcap_license_file)
    file(READ ${brellowin_libpcap_license_file} brellowin_libpcap_license_text)
    string(APPEND brellowin_license_text
      "\n\nbrellowin-inject.exe and brellowin-extcap.exe contain libpcap "
      "${BRELLOWIN_LIBPCAP_VERSION} (https://www.tcpdump.org), under its licence, the 3-clause "
      "BSD licence:\n\n${brellowin_libpcap_license_text}")
  endif()
  # Line ends the licence page's edit control shows on every Windows.
  string(REGEX REPLACE "\r?\n" "\r\n" brellowin_license_text "${brellowin_license_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/nsis/installer-licence.txt "${brellowin_license_text}")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_BINARY_DIR}/nsis/installer-licence.txt)
endif()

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
  # Wireshark looks for a user's extcaps in %APPDATA%\Wireshark\extcap and
  # for its configuration profiles in %APPDATA%\Wireshark\profiles. The
  # installer works for all users (shell context "all", set by CPack's
  # script for an administrator, which this installer requires), so it
  # switches to the installing user's folders for those and back to "all"
  # unconditionally: CPack's own registry keys and Start Menu entries, which
  # follow, are the machine's.
  set(brellowin_user_extcap "$APPDATA\\Wireshark\\extcap")
  set(brellowin_user_profile "$APPDATA\\Wireshark\\profiles\\Brellowin")
  set(brellowin_registry_key "Software\\${CPACK_PACKAGE_VENDOR}\\brellowin")
  # The "Brellowin" profile that brellowin-extcap --install makes, unless the
  # user has one already; the registry remembers that the installer made it.
  set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  SetShellVarContext current
  IfFileExists \"$INSTDIR\\extcap\\brellowin-extcap.exe\" 0 brellowin_no_extcap
    CreateDirectory \"${brellowin_user_extcap}\"
    CopyFiles /SILENT \"$INSTDIR\\extcap\\brellowin-extcap.exe\" \"${brellowin_user_extcap}\"
  brellowin_no_extcap:
  StrCpy $0 \"${brellowin_user_profile}\"
  IfFileExists \"$0\\preferences\" brellowin_profile_done 0
    CreateDirectory \"$0\"
    CopyFiles /SILENT \"$INSTDIR\\share\\brellowin\\profile\\preferences\" \"$0\"
    SetShellVarContext all
    WriteRegStr SHCTX \"${brellowin_registry_key}\" \"CreatedProfile\" \"$0\"
  brellowin_profile_done:
  SetShellVarContext all")
  # Before anything is removed: a program that still runs (a relay, an
  # injector, the extcap in a capture, a producer holding the DLL or the
  # Python module's copy of it) keeps its file open, so that the uninstaller
  # would leave it behind. Opening each for writing tells (Windows refuses it
  # for a running image); the uninstaller then says so and stops, exit code 2.
  set(brellowin_running_check "")
  foreach(file "$INSTDIR\\bin\\brellowin-relay.exe" "$INSTDIR\\bin\\brellowin-inject.exe"
          "$INSTDIR\\bin\\brellowin-extcap.exe" "$INSTDIR\\bin\\brellowin_producer.dll"
          "$INSTDIR\\python\\brellowin\\brellowin_producer.dll"
          "$INSTDIR\\extcap\\brellowin-extcap.exe" "${brellowin_user_extcap}\\brellowin-extcap.exe")
    string(APPEND brellowin_running_check "
  StrCpy $1 \"${file}\"
  Call un.BrellowinCheckNotRunning")
  endforeach()
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  SetShellVarContext current
  ${brellowin_running_check}
  Delete \"${brellowin_user_extcap}\\brellowin-extcap.exe\"
  RMDir \"${brellowin_user_extcap}\"
  SetShellVarContext all
  ReadRegStr $0 SHCTX \"${brellowin_registry_key}\" \"CreatedProfile\"
  StrCmp $0 \"\" brellowin_profile_kept 0
    Delete \"$0\\preferences\"
    ; Wireshark's own files (recent, ...) keep a profile that was used.
    RMDir \"$0\"
  brellowin_profile_kept:
  DeleteRegValue SHCTX \"${brellowin_registry_key}\" \"CreatedProfile\"
  ; The folders the extcap and the profile went into, when nothing else is
  ; in them.
  SetShellVarContext current
  RMDir \"$APPDATA\\Wireshark\\profiles\"
  RMDir \"$APPDATA\\Wireshark\"
  SetShellVarContext all")
  # The check, as a function of the uninstaller.
  string(REPLACE "Section \"Uninstall\"" "Function un.BrellowinCheckNotRunning
  IfFileExists $1 0 brellowin_not_there
  ClearErrors
  FileOpen $2 $1 a
  IfErrors 0 brellowin_free
    MessageBox MB_OK|MB_ICONSTOP \"$1 is in use: a brellowin program is still running (a relay, an injector, a capture in Wireshark or a producer). End it and run the uninstaller again.\" /SD IDOK
    SetErrorLevel 2
    Quit
  brellowin_free:
  FileClose $2
  brellowin_not_there:
FunctionEnd

Section \"Uninstall\"" brellowin_nsis_template "${brellowin_nsis_template}")
  if(NOT brellowin_nsis_template MATCHES "un.BrellowinCheckNotRunning")
    message(FATAL_ERROR "CPack's NSIS template has changed: no Uninstall section")
  endif()
  # CPack removes its key, Software\<vendor>\brellowin, and leaves the
  # vendor's, empty.
  set(brellowin_key_removal "DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@\"")
  string(REPLACE "${brellowin_key_removal}" "${brellowin_key_removal}
  DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\""
         brellowin_nsis_template "${brellowin_nsis_template}")
  if(NOT brellowin_nsis_template MATCHES "Software\\\\@CPACK_PACKAGE_VENDOR@\"")
    message(FATAL_ERROR "CPack's NSIS template has changed: no removal of its registry key")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/nsis/NSIS.template.in "${brellowin_nsis_template}")
  set(CPACK_MODULE_PATH ${PROJECT_BINARY_DIR}/nsis)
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
