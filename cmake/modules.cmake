# Each stage of the compiler is a static library of its own, so a stage and its
# tests build against exactly the stages they depend on. `tavc_compiler` is the
# one library the programs link: it carries every stage.

set(ZK_SRC ${PROJECT_SOURCE_DIR}/compiler/src)
set(ZK_MODULES "")

# zk_module(<name> SOURCES <files or globs relative to compiler/src> [DEPS <targets>])
function(zk_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(files "")
  foreach(pattern IN LISTS ARG_SOURCES)
    file(GLOB found CONFIGURE_DEPENDS ${ZK_SRC}/${pattern})
    list(APPEND files ${found})
  endforeach()
  if(files)
    add_library(tavc_${name} STATIC ${files})
    target_include_directories(tavc_${name} PUBLIC ${ZK_SRC})
    target_link_libraries(tavc_${name} PUBLIC ${ARG_DEPS})
  else()
    # A stage without sources yet still exists, so dependants link.
    add_library(tavc_${name} INTERFACE)
    target_include_directories(tavc_${name} INTERFACE ${ZK_SRC})
    target_link_libraries(tavc_${name} INTERFACE ${ARG_DEPS})
  endif()
  set(ZK_MODULES ${ZK_MODULES} tavc_${name} PARENT_SCOPE)
endfunction()

# zk_tests(<module>): every .cpp under compiler/tests/<dir> becomes one test program.
function(zk_tests dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/compiler/tests/${dir}/*.cpp)
  if(NOT files)
    return()
  endif()
  string(REPLACE "/" "_" target test_${dir})
  add_executable(${target} ${files})
  # Tests read their shared helpers from compiler/tests, and the benchmarks'
  # program generators as "bench/...".
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/compiler/tests ${PROJECT_SOURCE_DIR}/compiler)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZK_TEST_DATA="${PROJECT_SOURCE_DIR}/compiler/tests/${dir}")
  add_test(NAME ${target} COMMAND ${target})
endfunction()
