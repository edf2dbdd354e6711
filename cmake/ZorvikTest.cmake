# zorvik_add_test(NAME name SOURCES a.cpp ... LIBS lib ...)
# Builds one GoogleTest program linked with the isolating test main and registers
# every test case with CTest, so each case runs in a process of its own.
find_package(GTest REQUIRED)
include(GoogleTest)

function(zorvik_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zorvik_test_support GTest::gtest Threads::Threads)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
