# Builds the Debian package from a finished build and inspects it: the files an application and a
# user need are in it, the host's insides are not, and the control data names the package.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -DDPKG_DEB=... -P check_debian_package.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE errors TIMEOUT 240)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB packages ${WORK_DIR}/*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${packages}")
endif()

run(${DPKG_DEB} -c ${packages})
set(contents "${output}")
foreach(expected
    "./usr/bin/pevra-session"
    "/libpevra_session.so.0"
    "./usr/include/pevra-session/pevra_session.h"
    "./usr/include/pevra-session/session_control.h"
    "/cmake/PevraSession/PevraSessionConfig.cmake"
    "/pkgconfig/pevra-session.pc"
    "./usr/share/man/man1/pevra-session.1")
  string(FIND "${contents}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the package: ${expected}\n${contents}")
  endif()
endforeach()
foreach(unexpected session_host.h session_io.h session_wire.h platform.h)
  string(FIND "${contents}" "${unexpected}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the package holds an inner header: ${unexpected}")
  endif()
endforeach()

run(${DPKG_DEB} -I ${packages})
foreach(expected "Package: pevra-session" "Depends: libc6" "shlibs" "postinst")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the control data: ${expected}\n${output}")
  endif()
endforeach()
message(STATUS "package looks right: ${packages}")
