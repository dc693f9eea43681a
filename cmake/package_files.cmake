# The files that let other projects find an installed library: a CMake
# package and pkg-config files. Used by the producer's install rules
# (install.cmake) and the ns-3 bridge's (src/ns3).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# brellowin_install_cmake_package(<name> COMPONENT <component> [FILES <file>...])
# find_package(<name>): the export set <name> as <name>Targets.cmake in the
# Brellowin:: namespace, <name>Config.cmake from cmake/<name>Config.cmake.in,
# a version file for the same major version, and FILES beside them.
function(brellowin_install_cmake_package name)
  cmake_parse_arguments(P "" "COMPONENT" "FILES" ${ARGN})
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name} NAMESPACE Brellowin::
    FILE ${name}Targets.cmake DESTINATION ${dir} COMPONENT ${P_COMPONENT})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${name}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${name}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${name}Config.cmake
    ${PROJECT_BINARY_DIR}/${name}ConfigVersion.cmake ${P_FILES}
    DESTINATION ${dir} COMPONENT ${P_COMPONENT})
endfunction()

# brellowin_install_pkg_config(<name> COMPONENT <component>)
# <name>.pc from cmake/<name>.pc.in, with @prefix@, @libdir@, @includedir@,
# @version@, @static_libs@ (the variable brellowin_static_libs) and @rpath@.
# On Linux it names the prefix the files are installed under, so it is
# written at install time (`cmake --install --prefix` may move it), straight
# into the install tree; outside /usr, where the dynamic linker may not look,
# @rpath@ writes the library folder into the programs linked with it. On
# Windows, where the user picks the folder, it finds it from its own place.
function(brellowin_install_pkg_config name)
  cmake_parse_arguments(P "" "COMPONENT" "" ${ARGN})
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(WIN32)
    file(RELATIVE_PATH up /root/${pc_dir} /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(prefix "\${pcfiledir}/${up}")
    set(libdir ${CMAKE_INSTALL_LIBDIR})
    set(includedir ${CMAKE_INSTALL_INCLUDEDIR})
    set(version ${PROJECT_VERSION})
    set(static_libs ${brellowin_static_libs})
    set(rpath "")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${pc_dir} COMPONENT ${P_COMPONENT})
  else()
    install(CODE "
      set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
      set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
      set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
      set(version \"${PROJECT_VERSION}\")
      set(static_libs \"${brellowin_static_libs}\")
      set(rpath \"\")
      if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(rpath \" -Wl,-rpath,\\\${libdir}\")
      endif()
      set(pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${pc_dir}/${name}.pc\")
      message(STATUS \"Installing: \${pc_file}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in\" \"\${pc_file}\" @ONLY NO_SOURCE_PERMISSIONS)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")
      " COMPONENT ${P_COMPONENT})
  endif()
endfunction()
