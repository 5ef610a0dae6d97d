# The Debian packages, one per install component (see cmake/install.cmake),
# each with its changelog and machine-readable copyright file. Included from
# cmake/install.cmake on Linux.
#
# CPack itself is set up at the end of the top-level CMakeLists.txt, once
# every folder has added its install rules, so that a component is packaged
# only when something installs into it (the Python package's component is
# empty in a build without python/, and the tools' without KV_BUILD_TOOLS).

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(KV_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrovan-arm-ethernet)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(KV_DEB_RUNTIME libkestrovanarmethernet${PROJECT_VERSION_MAJOR})
set(KV_DEB_DEV libkestrovanarmethernet-dev)
set(KV_DEB_TOOLS kestrovan-arm-ethernet)
set(KV_DEB_PYTHON python3-kestrovan)
# The single package of earlier versions held what is now split in three:
# the runtime and dev packages take their files over from it.
set(KV_DEB_TAKES_OVER "${KV_DEB_TOOLS} (<< ${KV_DEB_VERSION})")
# What every package's description says of the driver, after its own first
# words (each line of a description at most 80 characters).
set(KV_DEB_DESCRIBES
  "KestrovanARMEthernet programs, erases, verifies and reads back the flash of
NXP LPC23xx/LPC24xx microcontrollers through their Ethernet bootloader (the
ISP command language, one line per UDP datagram on port 41825).")

# runtime: the library alone. Its dependencies come from dpkg-shlibdeps at
# packaging time (packaging/debian/cpack-project.cmake.in); iproute2 for the
# neighbour entry the driver makes for a board (`ip -4 neigh replace`).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KV_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "iproute2")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_BREAKS "${KV_DEB_TAKES_OVER}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_REPLACES "${KV_DEB_TAKES_OVER}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Flash-programming driver for NXP LPC23xx/LPC24xx Ethernet bootloaders
${KV_DEB_DESCRIBES}
.
This package holds the shared library, which host applications load by its
SONAME and whose _kv_ exports they call.")
configure_file(${CMAKE_CURRENT_LIST_DIR}/shlibs.in ${PROJECT_BINARY_DIR}/packaging/runtime/shlibs @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/runtime/shlibs ${CMAKE_CURRENT_LIST_DIR}/triggers)

# dev: what a host needs to build against the library.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KV_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KV_DEB_RUNTIME} (= ${KV_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "${KV_DEB_TAKES_OVER}")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "${KV_DEB_TAKES_OVER}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Flash-programming driver for NXP LPC23xx/LPC24xx: development files
${KV_DEB_DESCRIBES}
.
This package holds what a host application needs to build against the
library: the C header kestrovan/kv_driver.h, the libKestrovanARMEthernet.so
link, the pkg-config file kestrovan-arm-ethernet and the CMake package
KestrovanARMEthernet (the imported target Kestrovan::ARMEthernet).")

# tools: the programs. kvflash loads the library at run time, so
# dpkg-shlibdeps cannot see that it needs it: the dependency is stated, on
# the library of this very build.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KV_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${KV_DEB_RUNTIME} (= ${KV_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Command-line flash programmer for NXP LPC23xx/LPC24xx over Ethernet
${KV_DEB_DESCRIBES}
.
This package holds the programs that come with the driver:
 * kvflash: a command-line host that programs, erases, verifies, blank-checks
   and reads back a board, or many boards at once;
 * lpcsim: a simulated target that answers as the bootloader does, for
   hosts developed and tested without a board;
 * kvlog: turns the driver's debug log back into plain text.
Each comes with its manual page; kvflash with completion for bash and zsh.")

# python: the Python package over the library (pure Python, ctypes).
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KV_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${KV_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python interface to the NXP LPC23xx/LPC24xx flash-programming driver
${KV_DEB_DESCRIBES}
.
This package holds the Python package kestrovan, pure Python over ctypes, for
production test stations that flash a board and then test it.")

# The changelog's date: the last commit's, so that a package made again from
# the same sources is the same (SOURCE_DATE_EPOCH, when set, wins).
set(KV_DEB_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT KV_DEB_EPOCH)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE KV_DEB_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(KV_DEB_SAVED_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(KV_DEB_EPOCH MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${KV_DEB_EPOCH})
endif()
string(TIMESTAMP KV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${KV_DEB_SAVED_EPOCH}")

# The copyright file, from LICENSE: its copyright line, and its text as the
# Expat licence's paragraph (each line indented, a blank line as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE KV_LICENSE)
if(NOT KV_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the licence text")
endif()
set(KV_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" KV_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" KV_LICENSE_TEXT "${KV_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " KV_LICENSE_TEXT " ${KV_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
          ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  COMMENT "Debian changelog"
  VERBATIM)
add_custom_target(kv_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)

configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/cpack-project.cmake.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/cpack-project.cmake
     INPUT ${PROJECT_BINARY_DIR}/packaging/cpack-project.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-project.cmake)

# Once the whole tree is read: the components that have install rules become
# packages, each with its documents.
function(kv_debian_packages)
  get_cmake_property(installed COMPONENTS)
  set(CPACK_COMPONENTS_ALL "")
  foreach(component runtime dev tools python)
    if(NOT component IN_LIST installed)
      continue()
    endif()
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    string(TOUPPER ${component} upper)
    set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    # Only the package gets these: a plain `cmake --install` does not.
    install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
            DESTINATION ${doc} COMPONENT ${component} EXCLUDE_FROM_ALL)
    set(overrides ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}.lintian-overrides)
    if(EXISTS ${overrides})
      install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
              RENAME ${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
  endforeach()
  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kv_debian_packages)
