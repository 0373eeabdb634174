# Each stage of the compiler is a static library of its own, so a stage and its
# tests build against exactly the stages they depend on. `tavc_compiler` is the
# one library the programs and other projects link: it carries every stage.

include(GNUInstallDirs)

set(ZK_SRC ${PROJECT_SOURCE_DIR}/compiler/src)
# The headers keep their folders when installed, so "parser/ast.hpp" names the
# same file in the source tree and in an installed copy.
set(ZK_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tavc_compiler)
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
    set(scope PUBLIC)
  else()
    # A stage without sources yet still exists, so dependants link.
    add_library(tavc_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  # Everything a user of a stage needs travels with it: the headers (from the
  # source tree while building, from the installed copy afterwards), the
  # language level they are written in, and the libraries the stage calls.
  target_include_directories(tavc_${name} ${scope}
    $<BUILD_INTERFACE:${ZK_SRC}> $<INSTALL_INTERFACE:${ZK_INCLUDE_DIR}>)
  target_compile_features(tavc_${name} ${scope} cxx_std_20)
  target_link_libraries(tavc_${name} ${scope} ${ARG_DEPS})
  set(ZK_MODULES ${ZK_MODULES} tavc_${name} PARENT_SCOPE)
endfunction()

# zk_tests(<module>): every .cpp under compiler/tests/<dir> becomes one test program.
# SHARDS n runs it as n tests, each taking every n-th of its cases, so that a
# long program's cases run side by side, started before the short programs.
function(zk_tests dir)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS" ${ARGN})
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
  if(NOT ARG_SHARDS)
    add_test(NAME ${target} COMMAND ${target})
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    add_test(NAME ${target}_${number}_of_${ARG_SHARDS} COMMAND ${target})
    set_tests_properties(${target}_${number}_of_${ARG_SHARDS} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}" COST 1000)
  endforeach()
endfunction()
