# Helpers shared by the folder CMakeLists files.

# add_subdirectory(tests ${ZEPHYR_TEST_DIR_OPTION}) for folders of test programs only: left out
# of the default build target when ZEPHYR_TESTS is off.
set(ZEPHYR_TEST_DIR_OPTION "")
if(NOT ZEPHYR_TESTS)
  set(ZEPHYR_TEST_DIR_OPTION EXCLUDE_FROM_ALL)
endif()

# Our own code builds warning-free.
function(zephyr_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Byte-string tables split a literal where a hex escape must end ("\x81" "B"), which
    # clang's heuristic takes for a missing comma.
    target_compile_options(${target} PRIVATE -Wno-string-concatenation)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O2 and above warns falsely (restrict) inside std::string's own code where a
    # literal is joined to a temporary string; a compiler fault fixed in GCC 13, so exactly
    # that warning is off for exactly that compiler.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# zephyr_library(name SOURCES ... DEPS ...): one static library per folder.
function(zephyr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  zephyr_warnings(${name})
endfunction()

# The test programs' common headers, compiled once per configuration: GoogleTest and GoogleMock
# alone take some three seconds to parse, in each of the test sources.
function(zephyr_test_headers)
  if(TARGET zephyr_test_headers)
    return()
  endif()
  add_library(zephyr_test_headers OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_headers.cpp)
  set_target_properties(zephyr_test_headers PROPERTIES EXCLUDE_FROM_ALL ON)
  zephyr_test_flags(zephyr_test_headers)
  target_link_libraries(zephyr_test_headers PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(zephyr_test_headers PRIVATE <gtest/gtest.h> <gmock/gmock.h>
    <cstdint> <functional> <map> <memory> <string> <thread> <vector>)
endfunction()

# The include path, warnings and definitions every test source is compiled with; the shared
# headers above are only used where these match.
function(zephyr_test_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  zephyr_warnings(${target})
  # Tests find the sources and the built executables through these definitions.
  target_compile_definitions(${target} PRIVATE ZEPHYR_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}"
    ZEPHYR_BUILD_DIR_PATH="${PROJECT_BINARY_DIR}")
endfunction()

# zephyr_test(name SOURCES ... DEPS ... [LABELS label]): a GoogleTest executable run by CTest.
# Tests labelled "thread" are also run in the ThreadSanitizer build.
function(zephyr_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NOT ZEPHYR_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  zephyr_test_flags(${name})
  # Only in the sanitizer builds, which the test run builds from scratch each time: in an
  # optimised build GCC 12 reports through a precompiled header its known false positive inside
  # std::string (stringop-overflow), which it keeps to itself when the same header is read.
  if(ZEPHYR_SANITIZE)
    zephyr_test_headers()
    target_precompile_headers(${name} REUSE_FROM zephyr_test_headers)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # One label per test ("unit" unless the caller names one): the discovered tests' properties
  # are written out as text, where a list of labels would keep only its first.
  set(label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  if("thread" IN_LIST ARG_LABELS)
    add_dependencies(thread-tests ${name})
  endif()
  if(NOT ZEPHYR_TESTS)
    return()
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${label} ENVIRONMENT "ZEPHYR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# zephyr_bench_sources(file ... DEPS lib ...): adds benchmark sources to build/zephyr-bench.
function(zephyr_bench_sources)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  target_sources(zephyr-bench PRIVATE ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(zephyr-bench PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(zephyr-bench PRIVATE ${ARG_DEPS})
  endif()
endfunction()
