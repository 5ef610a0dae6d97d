# What `cmake --install` puts where (the GNU install folders), how a host
# finds the installed library (a pkg-config file and a CMake package), and the
# packages CPack makes: a Debian package of the Linux build and a zip of the
# Windows build.
#
#   cmake --install build --prefix /usr/local
#   cpack --config build/CPackConfig.cmake            # .deb in build/packages
#   cpack --config build/windows/CPackConfig.cmake    # .zip in build/windows/packages
#
# Included from the top-level CMakeLists.txt, so PROJECT_SOURCE_DIR and
# PROJECT_BINARY_DIR are the project's own.

install(TARGETS KestrovanARMEthernet EXPORT KestrovanARMEthernetTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrovan/kv_driver.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrovan)

if(WIN32)
  # The zip: the DLL and kvflash.exe side by side in bin/ (kvflash looks for
  # the DLL beside itself), the import library and the .def file in lib/, the
  # header, and a README for Windows users at the top.
  install(FILES ${PROJECT_SOURCE_DIR}/src/interface/KestrovanARMEthernet.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt DESTINATION .)
  if(TARGET kvflash)
    install(TARGETS kvflash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
else()
  # The programs, each with its manual page.
  set(KV_INSTALLED_TOOLS "")
  if(KV_BUILD_TOOLS)
    foreach(tool kvflash lpcsim kvlog)
      if(TARGET ${tool})
        list(APPEND KV_INSTALLED_TOOLS ${tool})
      endif()
    endforeach()
  endif()
  if(kvflash IN_LIST KV_INSTALLED_TOOLS)
    # kvflash loads libKestrovanARMEthernet.so by name when it is not beside
    # it: the run path points from bin/ to the installed lib/, so a tree
    # installed anywhere finds its own library before the system's.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
      set(KV_KVFLASH_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
    else()
      file(RELATIVE_PATH KV_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
      set(KV_KVFLASH_RPATH "\$ORIGIN/${KV_BIN_TO_LIB}")
    endif()
    set_target_properties(kvflash PROPERTIES INSTALL_RPATH "${KV_KVFLASH_RPATH}")
  endif()
  if(KV_INSTALLED_TOOLS)
    install(TARGETS ${KV_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set(KV_MAN_PAGES "")
  foreach(tool IN LISTS KV_INSTALLED_TOOLS)
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/man/${tool}.1 ${page}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${tool}.1
      COMMENT "Manual page ${tool}(1)"
      VERBATIM)
    list(APPEND KV_MAN_PAGES ${page})
  endforeach()
  if(KV_MAN_PAGES)
    add_custom_target(kv_man_pages ALL DEPENDS ${KV_MAN_PAGES})
    install(FILES ${KV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  # pkg-config: written at install time, so that the prefix is the one
  # installed to (`cmake --install --prefix`, CPack's /usr), not the one
  # configured.
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(KV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(KV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(KV_PC_PREFIX "@KV_PC_PREFIX@")
  set(KV_PC_TEMPLATE ${PROJECT_BINARY_DIR}/pkgconfig/kestrovan-arm-ethernet.pc.in)
  set(KV_PC_FILE ${PROJECT_BINARY_DIR}/pkgconfig/kestrovan-arm-ethernet.pc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/kestrovan-arm-ethernet.pc.in ${KV_PC_TEMPLATE} @ONLY)
  install(CODE "set(KV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${KV_PC_TEMPLATE}\" \"${KV_PC_FILE}\" @ONLY)")
  install(FILES ${KV_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # The CMake package: find_package(KestrovanARMEthernet) gives the imported
  # target Kestrovan::ARMEthernet (the library and the header's folder).
  include(CMakePackageConfigHelpers)
  set(KV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestrovanARMEthernet)
  install(EXPORT KestrovanARMEthernetTargets NAMESPACE Kestrovan::
          FILE KestrovanARMEthernetTargets.cmake DESTINATION ${KV_CMAKE_PACKAGE_DIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/KestrovanARMEthernetConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfig.cmake
    INSTALL_DESTINATION ${KV_CMAKE_PACKAGE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfig.cmake
                ${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfigVersion.cmake
          DESTINATION ${KV_CMAKE_PACKAGE_DIR})
endif()

# CPack. The maintainer named in the Debian package is whoever builds it.
set(KV_PACKAGE_CONTACT "KestrovanARMEthernet maintainers <maintainers@kestrovan.invalid>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_NAME kestrovan-arm-ethernet)
set(CPACK_PACKAGE_VENDOR Kestrovan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Flash-programming driver for NXP LPC23xx/LPC24xx Ethernet bootloaders")
set(CPACK_PACKAGE_DESCRIPTION
    "A shared library that programs, erases, verifies and reads back the flash of NXP LPC23xx/LPC24xx microcontrollers through their Ethernet bootloader, with kvflash (a command-line host), lpcsim (a simulated target) and kvlog (the debug-log decoder).")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME KestrovanARMEthernet-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  # The C and C++ runtimes from dpkg-shlibdeps; iproute2 for the neighbour
  # entry the driver makes for a board (`ip -4 neigh replace`).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2")
  # A shlibs file and the ldconfig trigger for the shared library.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
include(CPack)
