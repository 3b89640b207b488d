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
file(GLOB units RELATIVE "${KORVANE_UNIT_SOURCE}" "${KORVANE_UNIT_SOURCE}/*.in")
foreach(unit IN LISTS units)
  string(REGEX REPLACE "\\.in$" "" name "${unit}")
  configure_file("${KORVANE_UNIT_SOURCE}/${unit}" "${KORVANE_UNIT_BUILD}/${name}" @ONLY)
  file(INSTALL "${KORVANE_UNIT_BUILD}/${name}"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/${KORVANE_UNIT_DIR}")
endforeach()
