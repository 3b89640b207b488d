# SPDX-License-Identifier: Apache-2.0
# Writes korvane's systemd units with the absolute paths of this
# installation and installs them. Run by `cmake --install` (see
# CMakeLists.txt, which sets the KORVANE_* variables before).
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${KORVANE_${dir}}")
    set(KORVANE_FULL_${dir} "${KORVANE_${dir}}")
  else()
    set(KORVANE_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${KORVANE_${dir}}")
  endif()
endforeach()
foreach(name IN LISTS KORVANE_UNITS)
  configure_file("${KORVANE_UNIT_SOURCE}/${name}.in" "${KORVANE_UNIT_BUILD}/${name}" @ONLY)
  file(INSTALL "${KORVANE_UNIT_BUILD}/${name}"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/${KORVANE_UNIT_DIR}")
endforeach()
