# The ns-3 bridge (src/ns3) is built when ns-3's headers and libraries are
# found (Debian: libns3-dev); otherwise the configure step says so in one
# line. BRELLOWIN_NS3=ON makes a missing ns-3 an error.
set(BRELLOWIN_NS3 AUTO CACHE STRING "Build the ns-3 bridge: ON, OFF, or AUTO (when ns-3 is found)")
set_property(CACHE BRELLOWIN_NS3 PROPERTY STRINGS AUTO ON OFF)
set(brellowin_with_ns3 OFF)
if(NOT BRELLOWIN_NS3 STREQUAL "OFF" AND NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/ns3_libraries.cmake)
  brellowin_find_ns3(brellowin_with_ns3 core network internet internet-apps applications csma
    point-to-point)
  if(NOT brellowin_with_ns3)
    if(BRELLOWIN_NS3 STREQUAL "ON")
      message(FATAL_ERROR "ns-3 not found (Debian: libns3-dev) and BRELLOWIN_NS3 is ON")
    endif()
    message(STATUS "ns-3 not found (Debian: libns3-dev): the ns-3 bridge is not built")
  endif()
endif()
if(WIN32 AND NOT BRELLOWIN_NS3 STREQUAL "OFF")
  message(STATUS "ns-3 runs on Linux only: the ns-3 bridge is not built")
endif()
if(brellowin_with_ns3)
  add_subdirectory(${PROJECT_SOURCE_DIR}/src/ns3 ${PROJECT_BINARY_DIR}/src/ns3)
endif()
