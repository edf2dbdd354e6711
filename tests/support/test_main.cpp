// The main of every test program: isolates the process, then runs GoogleTest.
#include <gtest/gtest.h>

#include "test_env.h"

int main(int argc, char** argv) {
  testenv::setUp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
