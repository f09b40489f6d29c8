# SPDX-License-Identifier: MIT
# wakeq_shared_library(<target> <export map> <header> <sources>...)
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
#
# Beside it, <target>_static is the same library as an archive, named
# lib<target>.a.  Both carry the header's folder as their include folder,
# in the build tree and once installed.
function(wakeq_shared_library target map header)
  add_library(${target} SHARED ${ARGN})
  add_library(${target}_static STATIC ${ARGN})
  set_target_properties(${target}_static PROPERTIES OUTPUT_NAME ${target}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  foreach(t ${target} ${target}_static)
    target_compile_options(${t} PRIVATE
      -Wshadow -Wconversion -Wsign-conversion
      $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    target_include_directories(${t} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${t} PUBLIC Threads::Threads)
  endforeach()
  set_target_properties(${target} PROPERTIES PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map} -Wl,-z,defs -Wl,--as-needed -Wl,-Bsymbolic-functions)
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
