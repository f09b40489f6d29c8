# SPDX-License-Identifier: MIT
# Run at install time, before anything is installed: appends to LIST each
# folder the install is about to create (the destinations given in DIRS and
# the folders above them that do not exist yet), so that the uninstall
# removes those and no folder that was there before.
foreach(dir IN LISTS DIRS)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(dir "$ENV{DESTDIR}${dir}")
  while(NOT EXISTS "${dir}")
    file(APPEND "${LIST}" "${dir}\n")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
