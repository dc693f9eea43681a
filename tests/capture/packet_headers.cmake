# Packet synthesis tests; included from this directory's CMakeLists.txt.
brellowin_test(packet_headers_test
  SOURCES packet_headers_test.cpp
  LIBRARIES capture slot_area)

# tshark runs on the build host; a cross-built test run under an emulator
# can't reach it.
if(NOT CMAKE_CROSSCOMPILING)
  brellowin_test(packet_headers_tshark_test
    SOURCES packet_headers_tshark_test.cpp
    LIBRARIES capture slot_area)
endif()
