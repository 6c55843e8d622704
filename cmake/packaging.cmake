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
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(pevra_session PUBLIC cxx_std_20)
set_target_properties(pevra_session PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pevra_session.map)
if(NOT APPLE)
  target_link_options(pevra_session PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/pevra_session.map -Wl,--no-undefined)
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

set(PEVRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PevraSession)
set(PEVRA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS pevra-session RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pevra_session EXPORT PevraSessionTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Only what an application needs; nothing of the host's insides.
install(FILES
  include/pevra-session/session_paths.h
  include/pevra-session/session_note.h
  include/pevra-session/session_control.h
  include/pevra-session/session_state.h
  include/pevra-session/pevra_session.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pevra-session)
install(FILES ${PEVRA_INSTALLED_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(EXPORT PevraSessionTargets NAMESPACE PevraSession:: DESTINATION ${PEVRA_CMAKE_DIR})
configure_package_config_file(cmake/PevraSessionConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfig.cmake INSTALL_DESTINATION ${PEVRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/PevraSessionConfigVersion.cmake DESTINATION ${PEVRA_CMAKE_DIR})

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
")

# --- The Debian package --------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pevra-session)
set(CPACK_PACKAGE_VENDOR "pevra-session")
set(CPACK_PACKAGE_CONTACT "pevra-session developers <pevra-session@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "keeps a terminal session alive independently of the application that shows it")
set(CPACK_PACKAGE_DESCRIPTION
  "pevra-session runs a program on a pseudo-terminal owned by a long-lived host process, so that\
 the program survives the terminal view that shows it; a view that attaches again sees the\
 program's screen modes and recent output. The package also holds the library with which an\
 application asks which program a session runs, ends a session and installs the helper.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Registers the library's soname and runs ldconfig after installing and removing it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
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
    if(PEVRA_DPKG_DEB)
      add_test(NAME packaging.debian
        COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/packaging-check/debian
          -DCPACK=${CMAKE_CPACK_COMMAND} -DDPKG_DEB=${PEVRA_DPKG_DEB}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_debian_package.cmake)
      set_tests_properties(packaging.debian PROPERTIES TIMEOUT 300)
    endif()
  endif()
endif()
