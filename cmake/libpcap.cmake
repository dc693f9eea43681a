# libpcap for the injector's --replay and the extcap's capture filters, as
# one imported target, brellowin_libpcap. Linux: the system's (Debian:
# libpcap-dev). Windows: built from source into the build tree
# (libpcap-windows.cmake). Without it the two programs build with stand-ins
# that say replay and capture filters are not available.
if(WIN32)
  # The recipe is MinGW-w64's (a Visual Studio build goes without, unless
  # asked for with a libpcap source tree: see libpcap-windows.cmake).
  set(brellowin_libpcap_default OFF)
  if(MINGW)
    set(brellowin_libpcap_default ON)
  endif()
  option(BRELLOWIN_WINDOWS_LIBPCAP
         "Build libpcap for the Windows programs (fetches its source once)"
         ${brellowin_libpcap_default})
  if(BRELLOWIN_WINDOWS_LIBPCAP)
    include(${CMAKE_CURRENT_LIST_DIR}/libpcap-windows.cmake)
  else()
    message(STATUS "BRELLOWIN_WINDOWS_LIBPCAP is OFF: no --replay and no capture filters")
  endif()
else()
  find_path(BRELLOWIN_PCAP_INCLUDE_DIR pcap/pcap.h)
  find_library(BRELLOWIN_PCAP_LIBRARY pcap)
  if(BRELLOWIN_PCAP_INCLUDE_DIR AND BRELLOWIN_PCAP_LIBRARY)
    add_library(brellowin_libpcap UNKNOWN IMPORTED GLOBAL)
    set_target_properties(brellowin_libpcap PROPERTIES
      IMPORTED_LOCATION ${BRELLOWIN_PCAP_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${BRELLOWIN_PCAP_INCLUDE_DIR})
  else()
    message(STATUS "libpcap not found (Debian: libpcap-dev): brellowin-inject is built without "
                   "--replay, brellowin-extcap refuses capture filters")
  endif()
endif()

# brellowin_use_libpcap(<target> <source> <stand-in>): <target> is built with
# <source> and libpcap where there is libpcap, else with <stand-in>.
function(brellowin_use_libpcap target source stand_in)
  if(TARGET brellowin_libpcap)
    target_sources(${target} PRIVATE ${source})
    target_link_libraries(${target} PRIVATE brellowin_libpcap)
  else()
    target_sources(${target} PRIVATE ${stand_in})
  endif()
endfunction()
