// The catalog identity of paths.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "isam/catalog_path.h"
#include "test_env.h"

using namespace zorvik::isam;

namespace {

// Resolves dir through every symlink and adds a trailing slash, the form catalogPathOf gives its
// directories, so the expected values match even when the test root itself lies under a link.
std::string real(const std::string& dir) {
  char buf[PATH_MAX];
  return std::string(realpath(dir.c_str(), buf)) + "/";
}

}  // namespace

// Relative paths below resolve against base, which the chdir makes current; the set-up gives a
// folder link, a link to a file and a link to nothing for the cases to cover.
TEST(CatalogPath, TableOfPaths) {
  std::string base = testenv::makeDir("paths");
  std::filesystem::create_directories(base + "/sub");
  std::filesystem::create_directory_symlink(base + "/sub", base + "/link");
  testenv::writeFile(base + "/sub/real.zor", "");
  std::filesystem::create_symlink("sub/real.zor", base + "/alias.zor");
  std::filesystem::create_symlink("sub/none.zor", base + "/dangling.zor");
  ASSERT_EQ(chdir(base.c_str()), 0);
  const std::string cwd = real(base);
  const std::string sub = real(base + "/sub");

  const struct {
    const char* path;
    std::string dir;
    std::string name;
  } cases[] = {
      {"a.zor", cwd, "a.zor"},
      {"./a.zor", cwd, "a.zor"},
      {"sub/../a.zor", cwd, "a.zor"},
      {"sub//.//b.zor", sub, "b.zor"},
      {"link/b.zor", sub, "b.zor"},  // a symlinked folder is its target
      {"alias.zor", sub, "real.zor"},  // a link to a file is the file it names
      {"dangling.zor", cwd, "dangling.zor"},  // a link to nothing stays itself
      {"A.zor", cwd, "A.zor"},       // no case folding: A.zor and a.zor are two files
      {"missing/../missing/c.zor", cwd + "missing/", "c.zor"},  // lexical when absent
      {"/../a\\b.zor", "/", "a\\b.zor"},  // '\' is an ordinary character
  };
  for (const auto& c : cases) {
    std::string dir, name;
    ASSERT_EQ(catalogPathOf(c.path, &dir, &name), 0) << c.path;
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  std::string dir, name;
  // An absolute path is handled like a relative one: b.zor need not exist for its existing folder
  // to resolve.
  ASSERT_EQ(catalogPathOf((base + "/sub/b.zor").c_str(), &dir, &name), 0);
  EXPECT_EQ(dir, sub);
}

// Every refused path gives 148: empty, ending in a folder, naming only a parent or the root, a
// 256-character name, or a 260-character folder.
TEST(CatalogPath, RefusedPaths) {
  std::string base = testenv::makeDir("refused");
  ASSERT_EQ(chdir(base.c_str()), 0);
  const std::string longName(256, 'n');
  const std::string longDir = "/" + std::string(260, 'd');
  const std::string refused[] = {
      "", "dir/", "dir/.", "..", "/", longName, longDir + "/x.zor",
  };
  for (const std::string& path : refused) {
    std::string dir, name;
    EXPECT_EQ(catalogPathOf(path.c_str(), &dir, &name), 148) << path;
  }
  // The longest texts that fit are kept whole.
  std::string dir, name;
  EXPECT_EQ(catalogPathOf(std::string(255, 'n').c_str(), &dir, &name), 0);
  EXPECT_EQ(name.size(), 255u);
}

// Removing the current directory leaves relative paths nothing to resolve against, so they give
// 148 while an absolute path under the test root still resolves.
TEST(CatalogPath, NoCurrentDirectoryRefusesRelativePaths) {
  std::string base = testenv::makeDir("gone");
  ASSERT_EQ(chdir(base.c_str()), 0);
  ASSERT_EQ(rmdir(base.c_str()), 0);
  std::string dir, name;
  EXPECT_EQ(catalogPathOf("a.zor", &dir, &name), 148);
  EXPECT_EQ(catalogPathOf((testenv::root() + "/a.zor").c_str(), &dir, &name), 0);
}
