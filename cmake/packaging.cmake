# What an application or a packager takes from this project: the shared library with the session
# control operations, its headers, a CMake package and a pkg-config file, the man page, a Debian
# package, and the checks that all of these work from outside the source tree.

include(CMakePackageConfigHelpers)

# --- The shared library --------------------------------------------------------------------------

# The same objects as pevra_session_core, linked whole, so that nothing is compiled twice. The
# generated source exists only because a library target needs one of its own.
set(PEVRA_SHARED_STUB ${CMAKE_CURRENT_BINARY_DIR}/pevra_session_shared.cpp)
file(CONFIGURE OUTPUT ${PEVRA_SHARED_STUB}
     CONTENT "// Everything comes from pevra_session_core.\n")
add_library(pevra_session SHARED ${PEVRA_SHARED_STUB})
target_link_libraries(pevra_session PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,pevra_session_core>")
target_include_directories(pevra_session PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PEVRA_GENERATED_INCLUDE}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(pevra_session PUBLIC cxx_std_20)
set_target_properties(pevra_session PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pevra_session.map)
if(NOT APPLE)
  target_link_options(pevra_session PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/pevra_session.map -Wl,--no-undefined
    -Wl,-z,relro -Wl,-z,now)
endif()

# --- The example application (built with everything else, so it cannot rot) ----------------------

add_executable(pevra_session_example examples/session_example.cpp)
target_link_libraries(pevra_session_example PRIVATE pevra_session pevra_warnings)

# --- The man page --------------------------------------------------------------------------------

set(PEVRA_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/docs/pevra-session.1)
find_program(PEVRA_GZIP gzip)
if(PEVRA_GZIP)
  # Debian installs man pages compressed; -n keeps the archive free of names and times.
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pevra-session.1.gz
    COMMAND ${PEVRA_GZIP} -9n -c ${PEVRA_MAN_PAGE} > ${CMAKE_CURRENT_BINARY_DIR}/pevra-session.1.gz
    DEPENDS ${PEVRA_MAN_PAGE} VERBATIM)
  add_custom_target(pevra_man_page ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/pevra-session.1.gz)
  set(PEVRA_INSTALLED_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/pevra-session.1.gz)
else()
  set(PEVRA_INSTALLED_MAN_PAGE ${PEVRA_MAN_PAGE})
endif()

# --- Installation --------------------------------------------------------------------------------

# Three components, one Debian package each: `executable` (pevra-session: the executable and its
# man page), `library` (libpevra-session0: the shared library under its soname) and `development`
# (libpevra-session-dev: headers, the link-time name, the CMake package and the pkg-config file).
set(PEVRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PevraSession)
set(PEVRA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(PEVRA_PACKAGE_MAINTAINER "pevra-session maintainers <maintainers@pevra-session.org>"
    CACHE STRING "The Maintainer of the Debian packages, as \"Name <address>\"")

install(TARGETS pevra-session RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT executable)
install(TARGETS pevra_session EXPORT PevraSessionTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
# Only what an application needs; nothing of the host's insides.
install(FILES
  include/pevra-session/session_paths.h
  include/pevra-session/session_note.h
  include/pevra-session/session_control.h
  include/pevra-session/session_list.h
  include/pevra-session/session_state.h
  include/pevra-session/pevra_session.h
  ${PEVRA_GENERATED_INCLUDE}/pevra-session/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pevra-session COMPONENT development)
install(FILES ${PEVRA_INSTALLED_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT executable)

install(EXPORT PevraSessionTargets NAMESPACE PevraSession:: DESTINATION ${PEVRA_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/PevraSessionConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfig.cmake INSTALL_DESTINATION ${PEVRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfigVersion.cmake DESTINATION ${PEVRA_CMAKE_DIR}
  COMPONENT development)

# The pkg-config file names the prefix that the installation really uses, which is known only at
# install time: `cmake --install --prefix` and CPack both choose their own.
install(CODE "
  set(PEVRA_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PEVRA_PKGCONFIG_DIR}/pevra-session.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/pevra-session.pc.in\" \"\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
" COMPONENT development)

# What Debian wants of every package: its copyright and its changelog in /usr/share/doc/PACKAGE,
# the changelog compressed without names or times; the executable's package also says why it is
# linked statically.
set(PEVRA_DEBIAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(cmake/debian/changelog ${PEVRA_DEBIAN_DIR}/changelog @ONLY)
if(PEVRA_GZIP)
  add_custom_command(OUTPUT ${PEVRA_DEBIAN_DIR}/changelog.gz
    COMMAND ${PEVRA_GZIP} -9n -c ${PEVRA_DEBIAN_DIR}/changelog > ${PEVRA_DEBIAN_DIR}/changelog.gz
    DEPENDS ${PEVRA_DEBIAN_DIR}/changelog VERBATIM)
  add_custom_target(pevra_debian_changelog ALL DEPENDS ${PEVRA_DEBIAN_DIR}/changelog.gz)
  set(PEVRA_CHANGELOG ${PEVRA_DEBIAN_DIR}/changelog.gz)
else()
  set(PEVRA_CHANGELOG ${PEVRA_DEBIAN_DIR}/changelog)
endif()
foreach(component_package IN ITEMS executable:pevra-session library:libpevra-session0
                                   development:libpevra-session-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES cmake/debian/copyright ${PEVRA_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES cmake/debian/pevra-session.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME pevra-session
  COMPONENT executable)

# --- The Debian packages -------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pevra-session)
set(CPACK_PACKAGE_VENDOR "pevra-session")
set(CPACK_PACKAGE_CONTACT "${PEVRA_PACKAGE_MAINTAINER}")
# Each component's description below starts with its own summary line; a package-wide summary
# would be put in front of every one.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL executable library development)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_EXECUTABLE_PACKAGE_NAME pevra-session)
set(CPACK_DEBIAN_EXECUTABLE_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_EXECUTABLE_DESCRIPTION
  "keeps a terminal session alive independently of the application that shows it
pevra-session runs a program on a pseudo-terminal owned by a long-lived host
process, so that the program survives the terminal view that shows it; a view
that attaches again sees the program's screen modes and recent output. Sessions
can be named, listed and ended from a shell, with JSON output for scripts.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libpevra-session0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# Registers the library's soname (shlibs; only the library's package has one) and activates the
# ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# CPack calls ldconfig from generated maintainer scripts; Debian wants the trigger instead, which
# a script run after packaging puts in their place.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/use_ldconfig_trigger.cmake)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "session control library for applications that embed pevra-session
The library with which an application that embeds pevra-session in a terminal
view asks which program a session runs, lists and ends sessions, and installs
the helper executable. It has a C interface and a C++20 one.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpevra-session-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libpevra-session0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE_ALL OFF)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "development files for the pevra-session session control library
Headers of the C and C++ interfaces, the CMake package PevraSession and the
pkg-config file pevra-session, for building applications that embed
pevra-session in a terminal view.")
include(CPack)

# --- Checks from outside the tree ----------------------------------------------------------------

if(PEVRA_TESTS)
  add_executable(pevra_c_api_check tests/c_api/c_api_check.c)
  target_link_libraries(pevra_c_api_check PRIVATE pevra_session pevra_warnings)
  target_compile_definitions(pevra_c_api_check PRIVATE _GNU_SOURCE)
  set_target_properties(pevra_c_api_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
  add_test(NAME c_api.c COMMAND pevra_c_api_check)
  set_tests_properties(c_api.c PROPERTIES TIMEOUT 60)

  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME c_api.python
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/c_api/c_api_check.py
              $<TARGET_FILE:pevra_session>)
    set_tests_properties(c_api.python PROPERTIES TIMEOUT 60)
    if(PEVRA_SANITIZE)
      # An instrumented library loaded into an uninstrumented interpreter needs the sanitizer's
      # runtime loaded first; the interpreter's own allocations are not ours to check for leaks.
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
        OUTPUT_VARIABLE PEVRA_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
        OUTPUT_VARIABLE PEVRA_UBSAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
      set_tests_properties(c_api.python PROPERTIES ENVIRONMENT
        "LD_PRELOAD=${PEVRA_ASAN_RUNTIME}:${PEVRA_UBSAN_RUNTIME};ASAN_OPTIONS=detect_leaks=0")
    endif()
  endif()

  # Installing and packaging check the layout, not the code; the sanitizer build, whose library
  # needs its runtime preloaded in every consumer, leaves them to the normal build.
  if(NOT PEVRA_SANITIZE)
    add_test(NAME packaging.installed_tree
      COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/packaging-check/installed
        -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_installed_tree.cmake)
    set_tests_properties(packaging.installed_tree PROPERTIES TIMEOUT 300)

    find_program(PEVRA_DPKG_DEB dpkg-deb)
    find_program(PEVRA_LINTIAN lintian)
    if(PEVRA_DPKG_DEB)
      add_test(NAME packaging.debian
        COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/packaging-check/debian
          -DCPACK=${CMAKE_CPACK_COMMAND} -DDPKG_DEB=${PEVRA_DPKG_DEB}
          -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
          -DLINTIAN=${PEVRA_LINTIAN}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_debian_package.cmake)
      set_tests_properties(packaging.debian PROPERTIES TIMEOUT 600)
    endif()
  endif()
endif()
