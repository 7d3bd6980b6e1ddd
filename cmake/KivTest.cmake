# kiv_test(<name> SOURCES ... LIBS ... [ENV NAME=value]): one GoogleTest
# executable, its cases registered with CTest. ENV sets one more variable in
# the cases' environment.
function(kiv_test name)
  cmake_parse_arguments(T "" "ENV" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared fixtures are included as "tests/support/<file>.h".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set(extra)
  if(T_ENV)
    string(FIND "${T_ENV}" "=" eq)
    string(SUBSTRING "${T_ENV}" 0 ${eq} env_name)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${T_ENV}" ${eq} -1 env_value)
    set(extra ENVIRONMENT_MODIFICATION "${env_name}=set:${env_value}")
  endif()
  # A parameterized case is named by its suite's name generator alone: the
  # printed value CTest would append is raw bytes and addresses for a struct,
  # and would change the test's name with every build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300
    ENVIRONMENT "KIV_BUILD_DIR=${CMAKE_BINARY_DIR}" ${extra})
endfunction()
