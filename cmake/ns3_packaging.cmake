# The ns-3 bridge (the `ns3` component) is a Debian package of its own,
# brellowin-ns3, so that the relay's package does not pull in ns-3. The
# relay's package leaves the component out; CPackConfig-ns3.cmake, beside
# CPackConfig.cmake, makes the other (scripts/package runs it).
if(TARGET brellowin_ns3 AND NOT WIN32)
  # A package of one piece installs the components its project entries
  # name (build folder, project, component, folder).
  get_cmake_property(brellowin_components COMPONENTS)
  list(REMOVE_ITEM brellowin_components ns3)
  set(CPACK_INSTALL_CMAKE_PROJECTS)
  foreach(component IN LISTS brellowin_components)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${PROJECT_BINARY_DIR} ${PROJECT_NAME} ${component} /)
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/CPackConfig-ns3.cmake "\
include(\"${PROJECT_BINARY_DIR}/CPackConfig.cmake\")
set(CPACK_PACKAGE_NAME brellowin-ns3)
set(CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR};${PROJECT_NAME};ns3;/\")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"Shows ns-3 simulations live in Wireshark through the brellowin relays\")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION \"BrellowinHelper hooks the IPv4 traffic of an ns-3 simulation's nodes and
hands every UDP and TCP packet to the brellowin relay of its node while the
simulation runs, so that Wireshark shows each node as an interface of its
own. The package holds the helper library with its header, CMake package
(find_package(BrellowinNs3)) and pkg-config file, and the example
simulation brellowin-ns3-demo.\")
# The library needs the relay's producer library, which dpkg-shlibdeps
# can't see outside the relay's package: the dependencies are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"brellowin (= ${PROJECT_VERSION}), libns3.37 (>= 3.37), libns3-dev (>= 3.37), libc6, libstdc++6\")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wireshark)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS \"\")
")
endif()
