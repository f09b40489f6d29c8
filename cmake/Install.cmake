# SPDX-License-Identifier: MIT
# Both libraries, shared and static, into one folder (libwakeq finds
# libpxwrap there through $ORIGIN), the headers, a CMake package and the
# pkg-config files.
include(CMakePackageConfigHelpers)

# First of all, which folders this install creates, for the uninstall
# target (cmake/Uninstall.cmake) to remove and no other.
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/wakeq)
set(install_dirs ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${package_dir}
                 ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_MANDIR}/man3 ${CMAKE_INSTALL_DOCDIR}/examples
                 ${CMAKE_INSTALL_DATADIR}/wakeq)
install(CODE "set(DIRS \"${install_dirs}\")
set(LIST \"${PROJECT_BINARY_DIR}/install_created_dirs.txt\")
include(\"${PROJECT_SOURCE_DIR}/cmake/RecordCreatedDirs.cmake\")")
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing what the last install from this build made" VERBATIM)

install(TARGETS pxwrap wakeq pxwrap_static wakeq_static EXPORT wakeqTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT wakeqTargets NAMESPACE wakeq:: DESTINATION ${package_dir})
configure_package_config_file(cmake/wakeqConfig.cmake.in wakeqConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(wakeqConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wakeqConfig.cmake ${PROJECT_BINARY_DIR}/wakeqConfigVersion.cmake
        DESTINATION ${package_dir})

# pkg-config.  With a relative library folder the file finds the prefix from
# where it lies, so `cmake --install --prefix` may move it anywhere; an
# absolute folder stands as given, and so does the prefix when
# WAKEQ_PC_RELOCATABLE is off, as a distribution's package wants it.
option(WAKEQ_PC_RELOCATABLE "pkg-config files find their prefix from where they lie" ON)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR NOT WAKEQ_PC_RELOCATABLE)
  set(WAKEQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # From the folder the file lies in back up to the prefix: ../.. for lib.
  set(pc_dir "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  file(RELATIVE_PATH up "${pc_dir}" "${CMAKE_INSTALL_PREFIX}")
  set(WAKEQ_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(WAKEQ_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(WAKEQ_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc wakeq libpxwrap)
  configure_file(cmake/${pc}.pc.in ${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(DIRECTORY docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 FILES_MATCHING PATTERN "*.3")

# What valgrind is to suppress in a program that links the library.
install(FILES wakeq/valgrind.supp DESTINATION ${CMAKE_INSTALL_DATADIR}/wakeq)

# The examples, with a CMakeLists.txt that builds them against the
# installed package (the tree's own builds them in the tree).
install(FILES examples/demo.c examples/hello.c examples/hello.cpp examples/installed/CMakeLists.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
