# SPDX-License-Identifier: MIT
# wakeq_shared_library(<target> <export map> <sources>...)
#
# A C-interface shared library written in C++: only the names in the export
# map are visible, the C++ runtime is neither exported nor needed, and the
# run path is $ORIGIN alone, in the build tree as after install.
#
# The library's calls of its own exported functions are bound to its own
# definitions when it is linked (-Bsymbolic-functions), so that a host or
# another library defining a function of the same name cannot take them
# over.  Data is left alone: a host that reads an exported variable holds a
# copy of it, which the library must keep using.
function(wakeq_shared_library target map)
  add_library(${target} SHARED ${ARGN})
  # The libraries, unlike the tests, are held to the stricter warnings too.
  target_compile_options(${target} PRIVATE
    -Wshadow -Wconversion -Wsign-conversion
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map} -Wl,-z,defs -Wl,--as-needed -Wl,-Bsymbolic-functions)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
endfunction()
