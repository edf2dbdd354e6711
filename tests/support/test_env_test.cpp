// The isolation every test relies on: locations point into the process's own folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_env.h"

// Each variable must be set, begin with the test root (rfind at 0 is a prefix test) and name an
// existing folder.
TEST(TestEnv, LocationsAreInsideThePrivateFolder) {
  const std::string root = testenv::root();
  for (const char* var : {"ZORVIK_WINDIR", "XDG_CONFIG_HOME", "TMPDIR", "HOME"}) {
    const char* v = std::getenv(var);
    ASSERT_NE(v, nullptr) << var;
    EXPECT_EQ(std::string(v).rfind(root, 0), 0u) << var << "=" << v;
    EXPECT_TRUE(std::filesystem::is_directory(v)) << var;
  }
  EXPECT_FALSE(testenv::ipcNamespace().empty());
  // The IPC namespace must be set and must not be the bare name "zorvik".
  EXPECT_NE(testenv::ipcNamespace(), "zorvik");
  std::string f = testenv::makeDir("x") + "/f";
  // The three bytes hold a NUL, so the round trip checks that writeFile and readFile carry binary
  // data and not C strings.
  ASSERT_TRUE(testenv::writeFile(f, std::string("a\0b", 3)));
  EXPECT_EQ(testenv::readFile(f), std::string("a\0b", 3));
}
