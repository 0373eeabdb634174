# Builds the consumer project in WORK_DIR and runs its program, with the
# compiler library taken one of two ways (MODE):
#   subdirectory  the toolchain's source tree SOURCE_DIR added with add_subdirectory;
#   package       the toolchain built in BINARY_DIR installed into a fresh
#                 prefix with `cmake --install`, then found with find_package.
# The consumer is built with GENERATOR and the C and C++ compilers (and
# launchers, when set) of the build that runs it, and with its BUILD_TYPE when
# it takes the installed package. Added as a subdirectory, the library is
# compiled anew without a build type, neither optimised nor with debug
# information: the cheapest build that still shows how the library is taken.
# Its code is checked by its own tests.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

set(options -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
if(C_LAUNCHER)
  list(APPEND options -DCMAKE_C_COMPILER_LAUNCHER=${C_LAUNCHER})
endif()
if(CXX_LAUNCHER)
  list(APPEND options -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER})
endif()

if(MODE STREQUAL "subdirectory")
  list(APPEND options -DZK_TOOLCHAIN_SOURCE=${SOURCE_DIR} -DCMAKE_BUILD_TYPE=)
elseif(MODE STREQUAL "package")
  # Nothing left from an earlier run may stand in for a file the install
  # rules no longer give.
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${WORK_DIR}/prefix)
  list(APPEND options -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
else()
  message(FATAL_ERROR "MODE must be subdirectory or package, not \"${MODE}\"")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/compiler/tests/consumer -B ${WORK_DIR}/build ${options})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --target tavc_consumer)
run(${WORK_DIR}/build/tavc_consumer)
