# Builds the three Debian packages from a finished build and checks them as a packager and a user
# would: each holds what it should and nothing of the host's insides, lintian finds nothing but
# the overridden static executable, and the packages unpacked into a scratch root give an
# executable that runs and a library that the example (CMake) and the C check (pkg-config) build
# and run against.
#
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -DDPKG_DEB=...
#       -DC_COMPILER=... -DCXX_COMPILER=... [-DLINTIAN=...] -P check_debian_package.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE errors TIMEOUT 240)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

function(expect_in text)
  foreach(expected ${ARGN})
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "missing: ${expected}\n${text}")
    endif()
  endforeach()
endfunction()

function(expect_not_in text)
  foreach(unexpected ${ARGN})
    string(FIND "${text}" "${unexpected}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "should not be there: ${unexpected}\n${text}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
foreach(package pevra-session libpevra-session0 libpevra-session-dev)
  file(GLOB found ${WORK_DIR}/${package}_*.deb)
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one ${package} package, found: ${found}")
  endif()
  set(deb_${package} ${found})
endforeach()

execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE multiarch
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(libdir usr/lib/${multiarch})

# Contents.
run(${DPKG_DEB} -c ${deb_pevra-session})
expect_in("${output}" "./usr/bin/pevra-session" "./usr/share/man/man1/pevra-session.1.gz"
  "./usr/share/doc/pevra-session/copyright" "./usr/share/doc/pevra-session/changelog.gz"
  "./usr/share/lintian/overrides/pevra-session")
expect_not_in("${output}" ".so" "/include/")
run(${DPKG_DEB} -c ${deb_libpevra-session0})
expect_in("${output}" "./${libdir}/libpevra_session.so.0" "/usr/share/doc/libpevra-session0/copyright")
expect_not_in("${output}" "/include/" "/bin/" "pkgconfig" "libpevra_session.so ")
run(${DPKG_DEB} -c ${deb_libpevra-session-dev})
expect_in("${output}" "./usr/include/pevra-session/pevra_session.h"
  "./usr/include/pevra-session/session_control.h" "./usr/include/pevra-session/session_list.h"
  "./usr/include/pevra-session/session_state.h"
  "./usr/include/pevra-session/version.h" "./${libdir}/libpevra_session.so -> "
  "./${libdir}/cmake/PevraSession/PevraSessionConfig.cmake"
  "./${libdir}/pkgconfig/pevra-session.pc" "./usr/share/doc/libpevra-session-dev/copyright")
expect_not_in("${output}" session_host.h session_io.h session_wire.h platform.h "/bin/")

# Control data: the soname registered, the ldconfig trigger, the dev package pinned to its library.
run(${DPKG_DEB} -I ${deb_libpevra-session0})
expect_in("${output}" "Package: libpevra-session0" "Section: libs" "shlibs")
run(${DPKG_DEB} -I ${deb_libpevra-session0} shlibs)
expect_in("${output}" "libpevra_session 0 libpevra-session0")
run(${DPKG_DEB} -I ${deb_libpevra-session0} triggers)
expect_in("${output}" "activate-noawait ldconfig")
run(${DPKG_DEB} -I ${deb_libpevra-session0})
expect_not_in("${output}" "postinst" "postrm")
run(${DPKG_DEB} -I ${deb_libpevra-session-dev})
expect_in("${output}" "Package: libpevra-session-dev" "Depends: libpevra-session0 (=")
run(${DPKG_DEB} -I ${deb_pevra-session})
expect_in("${output}" "Package: pevra-session" "Section: utils")

# lintian: no error and no warning; the static executable's tag is overridden in the package.
# (Informational tags of a debug build, such as missing fortification, are left to the release.)
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is missing; scripts/install-dependencies.sh installs it")
endif()
if(LINTIAN)
  run(${LINTIAN} --fail-on error,warning
      ${deb_pevra-session} ${deb_libpevra-session0} ${deb_libpevra-session-dev})
  string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" complaints "${output}")
  if(complaints)
    message(FATAL_ERROR "lintian:\n${output}")
  endif()
endif()

# Unpacked into a scratch root, as dpkg would install them.
set(root ${WORK_DIR}/root)
foreach(package pevra-session libpevra-session0 libpevra-session-dev)
  run(${DPKG_DEB} -x ${deb_${package}} ${root})
endforeach()
run(${root}/usr/bin/pevra-session --version)
expect_in("${output}" "pevra-session ")

# CMake: the example against the imported target.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/example
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Debug)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)
set(ENV{LD_LIBRARY_PATH} ${root}/${libdir})
file(WRITE ${WORK_DIR}/bundled "abc")
run(${WORK_DIR}/example/session_example install ${WORK_DIR}/bundled ${WORK_DIR}/copies)
if(NOT output STREQUAL "${WORK_DIR}/copies/pevra-session-e71fa2190541574b\n")
  message(FATAL_ERROR "the example installed the helper as: ${output}")
endif()

# pkg-config: the C check, compiled as C, with the root as the system root.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
set(ENV{PKG_CONFIG_LIBDIR} ${root}/${libdir}/pkgconfig)
run(pkg-config --cflags --libs pevra-session)
string(STRIP "${output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c11 -D_GNU_SOURCE -o ${WORK_DIR}/c_api_check
    ${SOURCE_DIR}/tests/c_api/c_api_check.c ${flags})
run(${WORK_DIR}/c_api_check)
message(STATUS "packages look right and work: ${WORK_DIR}")
