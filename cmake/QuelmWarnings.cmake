# Project-wide compile settings: warnings, sanitizers.
function(quelm_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUELM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(QUELM_FUZZ)
  # Everything is instrumented for coverage; only the fuzz programs link libFuzzer's main.
  # clang 14 cannot emit the function sanitizer's prologue for split coroutine functions
  # ("Cannot represent a difference across sections"), so that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QUELM_SANITIZE)
  # The null and alignment checks are left to AddressSanitizer (a null access is its SEGV
  # report) and to x86-64: at every pointer use they add a check record that made each test
  # object a third larger and its compilation slower, for faults the rest already catch.
  # clang leaves out the function check for the same reason as in the fuzz build.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null
                      $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Add one GoogleTest binary made of every tests/*.cpp of the calling directory.
function(quelm_add_test_binary name)
  if(NOT QUELM_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _tests)
    return()
  endif()
  add_executable(${name} ${_tests})
  quelm_target_settings(${name})
  if(QUELM_UNITY_TESTS)
    # Eight test files compile as one: their shared headers (the test framework, Asio, the
    # fixtures) are parsed and instantiated once instead of eight times. GCC takes a type of
    # a file's own anonymous namespace, now in an included file, for one a header leaks.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quelm_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUELM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUELM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The list is read when ctest starts, in its environment: suites run against each backend only
  # for the backends the test environment names (QUELM_TEST_PG_URL), which exist only then.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
