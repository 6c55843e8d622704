# Installs the build into a fresh prefix and uses it as an outside application would: the example
# is configured with find_package(PevraSession), and the C check is compiled with the flags that
# pkg-config gives. Both programs are then run against the installed library.
#
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
#       -P check_installed_tree.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output TIMEOUT 240)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(header session_paths.h session_note.h session_control.h session_state.h pevra_session.h)
  if(NOT EXISTS ${prefix}/include/pevra-session/${header})
    message(FATAL_ERROR "not installed: include/pevra-session/${header}")
  endif()
endforeach()
file(GLOB headers RELATIVE ${prefix}/include/pevra-session ${prefix}/include/pevra-session/*)
list(LENGTH headers count)
if(NOT count EQUAL 5)
  message(FATAL_ERROR "headers beyond the public five were installed: ${headers}")
endif()
file(GLOB_RECURSE pages ${prefix}/share/man/man1/pevra-session.1*)
if(NOT pages OR NOT EXISTS ${prefix}/bin/pevra-session)
  message(FATAL_ERROR "the executable or the man page is missing from ${prefix}")
endif()

file(GLOB_RECURSE libraries ${prefix}/libpevra_session.so)
list(GET libraries 0 library)
get_filename_component(libdir ${library} DIRECTORY)

# CMake: the example against the imported target.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/example
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Debug)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)
file(WRITE ${WORK_DIR}/bundled "abc")
run(${WORK_DIR}/example/session_example install ${WORK_DIR}/bundled ${WORK_DIR}/copies)
if(NOT output STREQUAL "${WORK_DIR}/copies/pevra-session-e71fa2190541574b\n")
  message(FATAL_ERROR "the example installed the helper as: ${output}")
endif()

# pkg-config: the C check, compiled as C.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(pkg-config --cflags --libs pevra-session)
string(STRIP "${output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c11 -D_GNU_SOURCE -o ${WORK_DIR}/c_api_check
    ${SOURCE_DIR}/tests/c_api/c_api_check.c ${flags})
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/c_api_check)
message(STATUS "installed tree works: ${prefix}")
