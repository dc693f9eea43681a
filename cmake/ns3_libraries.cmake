# Imported targets Brellowin::ns3-MODULE for ns-3's libraries, found by file.
# Debian's own CMake package for ns-3 3.37 (libns3-dev) can't be loaded: it
# names helper programs that no package ships (/usr/libexec/ns3/...) and
# include folders of packages that libns3-dev does not pull in, and
# find_package(ns3) stops with an error. The headers and the shared
# libraries themselves are all there.
#
# brellowin_find_ns3(RESULT MODULE...): RESULT is TRUE when the headers and
# every MODULE's library were found; the targets then exist.
function(brellowin_find_ns3 result)
  set(${result} FALSE PARENT_SCOPE)
  find_path(BRELLOWIN_NS3_INCLUDE_DIR ns3/core-module.h PATH_SUFFIXES ns3.37)
  # A folder that the cache kept, or that was given, must hold ns-3 still.
  if(NOT EXISTS "${BRELLOWIN_NS3_INCLUDE_DIR}/ns3/core-module.h")
    return()
  endif()
  set(targets)
  foreach(module IN LISTS ARGN)
    set(target Brellowin::ns3-${module})
    if(TARGET ${target})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER ${module} name)
    find_library(BRELLOWIN_NS3_${name}_LIBRARY
      NAMES ns3-${module} ns3.37-${module}-default ns3.37-${module}-release ns3.37-${module})
    if(NOT BRELLOWIN_NS3_${name}_LIBRARY)
      return()
    endif()
    list(APPEND targets ${target} ${BRELLOWIN_NS3_${name}_LIBRARY})
  endforeach()
  while(targets)
    list(POP_FRONT targets target library)
    add_library(${target} SHARED IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${library}
      INTERFACE_INCLUDE_DIRECTORIES ${BRELLOWIN_NS3_INCLUDE_DIR})
  endwhile()
  set(${result} TRUE PARENT_SCOPE)
endfunction()
