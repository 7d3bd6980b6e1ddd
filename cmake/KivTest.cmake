# kiv_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, its cases registered with CTest.
function(kiv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared fixtures are included as "tests/support/<file>.h".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "KIV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
