# What `cmake --install` puts where (the GNU install folders), how a host
# finds the installed library (a pkg-config file and a CMake package), and the
# packages CPack makes: the Debian packages of the Linux build and a zip of the
# Windows build.
#
#   cmake --install build --prefix /usr/local
#   cpack --config build/CPackConfig.cmake            # .debs in build/packages
#   cpack --config build/windows/CPackConfig.cmake    # .zip in build/windows/packages
#
# Every rule names its install component, and each Debian package is made of
# one component, as Debian splits a library:
#
#   runtime  libkestrovanarmethernet<SONAME major>: the shared library alone
#   dev      libkestrovanarmethernet-dev: the header, the .so link, the
#            pkg-config file and the CMake package
#   tools    kestrovan-arm-ethernet: kvflash, lpcsim, kvlog, their manual
#            pages and shell completion
#   python   python3-kestrovan: the Python package, when python/ installs it
#
# Included from the top-level CMakeLists.txt, so PROJECT_SOURCE_DIR and
# PROJECT_BINARY_DIR are the project's own.

# On a multiarch system (Debian and its derivatives) the library, its
# pkg-config file and its CMake package go into lib/<multiarch> whatever the
# prefix, as the system's own libraries do: a cross build finds only those,
# and the dynamic linker, pkg-config and find_package search
# /usr/local/lib/<multiarch> as well as /usr/lib/<multiarch>.
option(KV_MULTIARCH_LIBDIR "On a multiarch system, lib/<multiarch> where CMAKE_INSTALL_LIBDIR is lib" ON)
if(KV_MULTIARCH_LIBDIR AND NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
  set(CMAKE_INSTALL_FULL_LIBDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
endif()

install(TARGETS KestrovanARMEthernet EXPORT KestrovanARMEthernetTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrovan/kv_driver.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrovan COMPONENT dev)

if(WIN32)
  # The zip: the DLL and kvflash.exe side by side in bin/ (kvflash looks for
  # the DLL beside itself), the import library and the .def file in lib/, the
  # header, and a README for Windows users and the licence at the top.
  install(FILES ${PROJECT_SOURCE_DIR}/src/interface/KestrovanARMEthernet.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION . COMPONENT tools)
  if(TARGET kvflash)
    install(TARGETS kvflash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
else()
  # The programs, each with its manual page, and kvflash's shell completion.
  set(KV_INSTALLED_TOOLS "")
  if(KV_BUILD_TOOLS)
    foreach(tool kvflash lpcsim kvlog)
      if(TARGET ${tool})
        list(APPEND KV_INSTALLED_TOOLS ${tool})
      endif()
    endforeach()
  endif()
  if(kvflash IN_LIST KV_INSTALLED_TOOLS)
    # kvflash loads the library by name when it is not beside it: the run
    # path points from bin/ to the installed library folder, so a tree
    # installed anywhere finds its own library before the system's.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
      set(KV_KVFLASH_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
    else()
      file(RELATIVE_PATH KV_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
      set(KV_KVFLASH_RPATH "\$ORIGIN/${KV_BIN_TO_LIB}")
    endif()
    set_target_properties(kvflash PROPERTIES INSTALL_RPATH "${KV_KVFLASH_RPATH}")
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/kvflash.bash
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
            RENAME kvflash COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_kvflash
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions COMPONENT tools)
  endif()
  if(KV_INSTALLED_TOOLS)
    install(TARGETS ${KV_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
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
    install(FILES ${KV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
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
configure_file(\"${KV_PC_TEMPLATE}\" \"${KV_PC_FILE}\" @ONLY)" COMPONENT dev)
  install(FILES ${KV_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

  # The CMake package: find_package(KestrovanARMEthernet) gives the imported
  # target Kestrovan::ARMEthernet (the library and the header's folder).
  include(CMakePackageConfigHelpers)
  set(KV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestrovanARMEthernet)
  install(EXPORT KestrovanARMEthernetTargets NAMESPACE Kestrovan::
          FILE KestrovanARMEthernetTargets.cmake DESTINATION ${KV_CMAKE_PACKAGE_DIR} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/KestrovanARMEthernetConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfig.cmake
    INSTALL_DESTINATION ${KV_CMAKE_PACKAGE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfig.cmake
                ${PROJECT_BINARY_DIR}/cmake-package/KestrovanARMEthernetConfigVersion.cmake
          DESTINATION ${KV_CMAKE_PACKAGE_DIR} COMPONENT dev)

  # The licence of an installed tree. The Debian packages carry it in their
  # copyright files instead, so this component is not packaged.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrovan-arm-ethernet COMPONENT license)
endif()

# CPack. The maintainer named in the Debian packages is whoever builds them.
set(KV_PACKAGE_CONTACT "KestrovanARMEthernet maintainers <maintainers@kestrovan.invalid>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_NAME kestrovan-arm-ethernet)
set(CPACK_PACKAGE_VENDOR Kestrovan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_CONTACT}")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Flash-programming driver for NXP LPC23xx/LPC24xx Ethernet bootloaders")
  set(CPACK_PACKAGE_FILE_NAME KestrovanARMEthernet-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # One zip of the library's and the programs' components, and of nothing
  # else that a folder may install for Linux only.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
else()
  include(${PROJECT_SOURCE_DIR}/packaging/debian/packages.cmake)
endif()
