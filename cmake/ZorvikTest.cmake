# zorvik_add_test(NAME name SOURCES a.cpp ... LIBS lib ...)
# Builds one GoogleTest program linked with the isolating test main and registers
# every test case with CTest, so each case runs in a process of its own. ENVIRONMENT
# entries ("NAME=value") are set for every case.
find_package(GTest REQUIRED)
include(GoogleTest)

# Removes the named objects of the test process's own IPC namespace when the program
# ends, so that /dev/shm does not fill up; linked into every test program.
set(ZORVIK_IPC_CLEANUP ${PROJECT_SOURCE_DIR}/tests/platform/ipc_cleanup.cpp)

function(zorvik_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(TARGET zorvik_platform)
    list(REMOVE_ITEM T_SOURCES ${ZORVIK_IPC_CLEANUP})
    list(APPEND T_SOURCES ${ZORVIK_IPC_CLEANUP})
    list(APPEND T_LIBS zorvik_platform)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zorvik_test_support GTest::gtest Threads::Threads)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
