# What `cmake --install` puts where (GNU layout on every platform): the
# programs, the producer library as a shared and a static library with its
# header, a CMake package and pkg-config files for producer programs, the
# manual pages and the README.
include(${CMAKE_CURRENT_LIST_DIR}/package_files.cmake)

# The static library for producer programs holds the slot area, the lane
# and the platform layer too, so that it is one file to link; the project's
# own `producer` library is not installed.
add_library(brellowin_producer_static STATIC
  $<TARGET_OBJECTS:producer_code> $<TARGET_OBJECTS:slot_area> $<TARGET_OBJECTS:lane>
  $<TARGET_OBJECTS:platform>)
set_target_properties(brellowin_producer_static PROPERTIES LINKER_LANGUAGE CXX)
target_compile_definitions(brellowin_producer_static INTERFACE BRELLOWIN_PRODUCER_STATIC)
# It is C++ inside: a program linked by the C compiler (a C-only project)
# needs the C++ runtime named, as the pkg-config file does; the C++ linker
# brings it by itself. With MinGW it is linked statically, with the
# winpthread library it uses: a C program must run where no MinGW runtime
# DLL (libstdc++-6.dll, libwinpthread-1.dll) is installed. (The C driver
# links libgcc statically by itself.)
if(MINGW)
  set(brellowin_cxx_runtime "-Wl,-Bstatic,-lstdc++,-lwinpthread,-Bdynamic")
elseif(NOT MSVC)
  set(brellowin_cxx_runtime stdc++)
endif()
if(DEFINED brellowin_cxx_runtime)
  target_link_libraries(brellowin_producer_static INTERFACE
    $<$<NOT:$<LINK_LANGUAGE:CXX>>:${brellowin_cxx_runtime}>)
endif()
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(brellowin_producer_static INTERFACE Threads::Threads rt)
else()
  # The lanes' security descriptors.
  target_link_libraries(brellowin_producer_static INTERFACE advapi32)
endif()

foreach(library brellowin_producer brellowin_producer_static)
  target_include_directories(${library} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(brellowin_producer PROPERTIES EXPORT_NAME producer)
set_target_properties(brellowin_producer_static PROPERTIES EXPORT_NAME producer_static)

install(TARGETS brellowin-relay brellowin-inject
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(TARGETS brellowin_producer EXPORT BrellowinProducer
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs NAMELINK_COMPONENT sdk
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(TARGETS brellowin_producer_static EXPORT BrellowinProducer
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/src/producer/brellowin_producer.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)

# find_package(BrellowinProducer) gives Brellowin::producer (shared) and
# Brellowin::producer_static.
brellowin_install_cmake_package(BrellowinProducer COMPONENT sdk)

if(WIN32)
  # The same runtime, statically, for C and C++ programs alike (pkg-config
  # can't tell them apart); -static-libgcc for g++, which would otherwise
  # link libgcc_s_seh-1.dll.
  set(brellowin_static_libs "-Wl,-Bstatic,-lstdc++,-lwinpthread,-Bdynamic -static-libgcc -ladvapi32")
else()
  set(brellowin_static_libs "-lstdc++ -lpthread -lrt")
endif()
# pkg-config files.
foreach(pc brellowin-producer brellowin-producer-static)
  brellowin_install_pkg_config(${pc} COMPONENT sdk)
endforeach()

# Wireshark runs the extcap from its extcap folder. On Linux the package puts
# it into Wireshark's global one (Debian: /usr/lib/<triplet>/wireshark/extcap)
# as well as bin/, and the "Brellowin" profile among Wireshark's global
# profiles (Debian: /usr/share/wireshark/profiles), which every user is
# offered and Wireshark copies into the user's own on first use; on Windows
# the installer offers to copy the extcap into the user's
# %APPDATA%\Wireshark\extcap (the `wireshark_extcap` component).
if(TARGET brellowin-extcap)
  install(TARGETS brellowin-extcap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  if(WIN32)
    install(TARGETS brellowin-extcap RUNTIME DESTINATION extcap COMPONENT wireshark_extcap)
  else()
    set(BRELLOWIN_EXTCAP_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/extcap
        CACHE STRING "Where Wireshark looks for extcaps, relative to the install prefix")
    install(TARGETS brellowin-extcap RUNTIME DESTINATION ${BRELLOWIN_EXTCAP_DIR} COMPONENT programs)
    set(BRELLOWIN_WIRESHARK_PROFILES_DIR ${CMAKE_INSTALL_DATADIR}/wireshark/profiles
        CACHE STRING "Where Wireshark looks for global configuration profiles, relative to the install prefix")
    install(FILES ${PROJECT_SOURCE_DIR}/src/extcap/profile/preferences
      DESTINATION ${BRELLOWIN_WIRESHARK_PROFILES_DIR}/Brellowin COMPONENT programs)
  endif()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
# The README's links lead into doc/.
file(GLOB brellowin_documents ${PROJECT_SOURCE_DIR}/doc/*.md)
install(FILES ${brellowin_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc COMPONENT programs)
# The licence, LICENSE (MIT): on Windows as LICENSE.txt beside libpcap's; on
# Linux as each package's Debian copyright file, which names it (Debian
# calls the MIT licence "Expat").
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME LICENSE.txt COMPONENT programs)
else()
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE brellowin_license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" brellowin_copyright "${brellowin_license}")
  set(brellowin_copyright "${CMAKE_MATCH_1}")
  string(FIND "${brellowin_license}" "Permission is hereby granted" brellowin_terms_start)
  string(SUBSTRING "${brellowin_license}" ${brellowin_terms_start} -1 brellowin_terms)
  string(STRIP "${brellowin_terms}" brellowin_terms)
  # A continuation line each, an empty one as " ."
  string(REPLACE "\n\n" "\n.\n" brellowin_terms "${brellowin_terms}")
  string(REPLACE "\n" "\n " brellowin_terms "${brellowin_terms}")
  file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: brellowin

Files: *
Copyright: ${brellowin_copyright}
License: Expat
Comment: the MIT licence (SPDX: MIT), as in the LICENSE file of the sources

License: Expat
 ${brellowin_terms}
")
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT programs)
  if(TARGET brellowin_ns3)
    install(FILES ${PROJECT_BINARY_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/brellowin-ns3 COMPONENT ns3)
  endif()
endif()
if(NOT WIN32)
  # Debian ships manual pages compressed.
  file(GLOB brellowin_man_pages ${PROJECT_SOURCE_DIR}/doc/man/*.[13])
  set(brellowin_compressed_pages)
  foreach(page ${brellowin_man_pages})
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\." "" section ${name})
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND gzip -9 -n -c ${page} > ${PROJECT_BINARY_DIR}/man/${name}.gz
      DEPENDS ${page} VERBATIM)
    list(APPEND brellowin_compressed_pages ${PROJECT_BINARY_DIR}/man/${name}.gz)
    # The C interface's page goes with the header, in the SDK.
    set(component programs)
    if(section STREQUAL "3")
      set(component sdk)
    endif()
    install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${brellowin_compressed_pages})
endif()

# What an install from source leaves to do, said at its end (not for a
# package's staged install, DESTDIR).
if(NOT WIN32)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT prefix STREQUAL \"/usr\")
      set(steps \"\")
      string(REPLACE \":\" \";\" path \"\$ENV{PATH}\")
      list(FIND path \"\${prefix}/${CMAKE_INSTALL_BINDIR}\" on_path)
      if(on_path EQUAL -1)
        string(APPEND steps \"  put \${prefix}/${CMAKE_INSTALL_BINDIR} on PATH\\n\")
      endif()
      if(prefix STREQUAL \"/usr/local\")
        string(APPEND steps \"  ldconfig    (as root: the dynamic linker learns of libbrellowin_producer.so.${PROJECT_VERSION_MAJOR})\\n\")
      else()
        string(APPEND steps \"  export PKG_CONFIG_PATH=\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig    (for producers built with pkg-config)\\n\")
      endif()
      if(BRELLOWIN_INSTALLED_PYTHON_DIR MATCHES \"/lib/python3/dist-packages\$\")
        string(APPEND steps \"  export PYTHONPATH=\${BRELLOWIN_INSTALLED_PYTHON_DIR}    (python3 does not look there)\\n\")
      endif()
      if(EXISTS \"\${prefix}/${CMAKE_INSTALL_BINDIR}/brellowin-extcap\")
        string(APPEND steps \"  \${prefix}/${CMAKE_INSTALL_BINDIR}/brellowin-extcap --install    (Wireshark looks for extcaps in its own folders only)\\n\")
      endif()
      message(\"\\nbrellowin is installed under \${prefix}. What is left to do:\\n\${steps}\")
    endif()
    " COMPONENT programs)
endif()
