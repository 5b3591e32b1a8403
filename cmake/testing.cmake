include(GoogleTest)

# zorv_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ...)
# One executable and one set of CTest entries per test file group.
function(zorv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  zorv_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # tests/support's header-only helpers (support/temp_dir.h, support/run_coroutine.h).
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "ZORV_TEST_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endfunction()

# zorv_add_benchmark(NAME name SOURCES a_bench.cpp ... LIBS lib ...)
function(zorv_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ZORV_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  zorv_target_defaults(${B_NAME})
  # Benchmarks use the tests' header-only helpers (a temporary directory), never their libraries,
  # which the bench build does not make.
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
