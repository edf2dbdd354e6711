// Configuration lookup: where a setting comes from, what stops the search, and what the
// bus log records about each lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"
#include "zvbus/config.h"

namespace {

std::optional<std::string> profile(const char* name) {
  const char* v = getprofile(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct Settings {
  const char* env = nullptr;   // FSIDEFAULT in the environment
  const char* ini = nullptr;   // zorvik.ini text
  const char* reg = nullptr;   // user hive text (after the header line)
};

void apply(const Settings& s) {
  configResetForTesting();
  if (s.env) setenv("FSIDEFAULT", s.env, 1);
  else unsetenv("FSIDEFAULT");
  const std::string ini = testenv::windir() + "/zorvik.ini";
  if (s.ini) testenv::writeFile(ini, s.ini);
  else std::remove(ini.c_str());
  const std::string dir = testenv::configHome() + "/zorvik";
  const std::string hive = dir + "/user.reg";
  std::filesystem::create_directories(dir);
  if (s.reg) testenv::writeFile(hive, std::string("Windows Registry Editor Version 5.00\r\n\r\n") + s.reg);
  else std::remove(hive.c_str());
}

TEST(Config, EnvironmentAndIniFileWithoutTheRegistryKey) {
  struct Case {
    const char* what;
    Settings s;
    std::optional<std::string> want;
  } cases[] = {
      {"ini only", {nullptr, "[Environment]\nFSIDEFAULT=Btrieve\n"}, "Btrieve"},
      {"environment wins", {"ZOR-ISAM", "[Environment]\nFSIDEFAULT=Btrieve\n"}, "ZOR-ISAM"},
      {"names in any case", {nullptr, "[ENVIRONMENT]\nfsidefault = Btrieve\n"}, "Btrieve"},
      {"empty ini value is unset", {nullptr, "[Environment]\nFSIDEFAULT=\n"}, std::nullopt},
      {"missing everywhere", {nullptr, "[Other]\nFSIDEFAULT=x\n"}, std::nullopt},
      {"no ini file", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    apply(c.s);
    EXPECT_EQ(profile("FSIDEFAULT"), c.want) << c.what;
  }
}

TEST(Config, GetZorvikProfileStringReadsAnySectionAndCutsToTheBuffer) {
  apply({nullptr, "[Zorvik Bus]\nZVEventReportLevel=5\n[Environment]\nLONG=0123456789\n"});
  char out[8];
  EXPECT_EQ(GetZorvikProfileString("zorvik bus", "ZVEVENTREPORTLEVEL", "", out, sizeof out), 1);
  EXPECT_STREQ(out, "5");
  EXPECT_EQ(GetZorvikProfileString("Environment", "LONG", "", out, sizeof out), 7);
  EXPECT_STREQ(out, "0123456");
  // Not found: the default, cut to the buffer; the result stays 0.
  EXPECT_EQ(GetZorvikProfileString("Environment", "NONE", "a-long-default", out, sizeof out), 0);
  EXPECT_STREQ(out, "a-long-");
  // An empty section means the registry key itself, never the INI file; a null section
  // finds nothing.
  EXPECT_EQ(GetZorvikProfileString("", "LONG", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "d");
  EXPECT_EQ(GetZorvikProfileString(nullptr, "LONG", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "d");
}

TEST(Config, LookupsAreWrittenToAnExistingBusLog) {
  apply({nullptr, "[Environment]\nFSIDEFAULT=Btrieve\n"});
  const std::string log = testenv::tmpdir() + "/zvbus.log";
  ASSERT_TRUE(testenv::writeFile(log, ""));
  std::thread([] {
    EXPECT_EQ(profile("FSIDEFAULT"), "Btrieve");
    EXPECT_EQ(profile("FSITRACE"), std::nullopt);
  }).join();
  const std::string text = testenv::readFile(log);
  const std::string ini = testenv::windir() + "/zorvik.ini";
  EXPECT_NE(text.find("GetZorvikProfileString: " + ini + " [Environment] FSIDEFAULT = 'Btrieve'\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("GetZorvikProfileString: " + ini + " [Environment] FSITRACE = '' -- not found\r\n"),
            std::string::npos)
      << text;
}

TEST(Config, RacingFirstLookupsAllSeeTheSettledSwitches) {
  apply({"from-env", "[Environment]\nFSIDEFAULT=from-ini\n"});
  std::vector<std::thread> threads;
  std::vector<std::string> seen(16);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      const char* v = getprofile("FSIDEFAULT");
      seen[i] = v ? v : "<null>";
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>{"from-env"});
}

TEST(Config, DefaultIniPathIsInTheWindowsFolder) {
  configResetForTesting();
  setenv("ZORVIK_WINDIR", (testenv::windir() + "/").c_str(), 1);
  const std::string want = testenv::windir() + "/zorvik.ini";
  char buf[8];
  EXPECT_EQ(getDefaultIniPath(buf, sizeof buf), static_cast<int>(want.size()));
  EXPECT_EQ(std::string(buf), want.substr(0, 7));
  EXPECT_EQ(getDefaultIniPath(nullptr, 0), static_cast<int>(want.size()));
}

}  // namespace
