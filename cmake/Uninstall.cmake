# SPDX-License-Identifier: MIT
# The uninstall target: removes the files the last install listed in
# install_manifest.txt, then the folders that install created (recorded by
# RecordCreatedDirs.cmake) where they are empty, and never a folder that
# was there before it.  If the loader's cache knew the library, it is
# brought up to date.
# usage: cmake -DBUILD_DIR=DIR -P Uninstall.cmake
set(manifest "${BUILD_DIR}/install_manifest.txt")
set(created "${BUILD_DIR}/install_created_dirs.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: ${manifest} is missing; nothing was installed from this build")
endif()
file(STRINGS "${manifest}" files)

set(cached_library FALSE)
find_program(LDCONFIG ldconfig PATHS /sbin /usr/sbin)
if(LDCONFIG)
  execute_process(COMMAND "${LDCONFIG}" -p OUTPUT_VARIABLE cache ERROR_QUIET)
  foreach(file IN LISTS files)
    if(file MATCHES "/libwakeq\\.so\\.[0-9]+$" AND cache MATCHES "=> ${file}\n")
      set(cached_library TRUE)
    endif()
  endforeach()
endif()

foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
endforeach()

if(EXISTS "${created}")
  file(STRINGS "${created}" dirs)
  list(REMOVE_DUPLICATES dirs)
  # The deepest first, so that a folder is empty when its turn comes.
  list(SORT dirs ORDER DESCENDING)
  foreach(dir IN LISTS dirs)
    file(GLOB left "${dir}/*" "${dir}/.*")
    if(IS_DIRECTORY "${dir}" AND NOT left)
      message(STATUS "Removing ${dir}/")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endforeach()
  file(REMOVE "${created}")
endif()

if(cached_library)
  execute_process(COMMAND "${LDCONFIG}")
endif()
