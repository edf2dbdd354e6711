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

// Wraps getprofile so that a null result, meaning not found, compares as nullopt.
std::optional<std::string> profile(const char* name) {
  const char* v = getprofile(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// One test setup; a null field means that source is absent: the variable is unset, the ini is
// deleted, or the hive is deleted.
struct Settings {
  const char* env = nullptr;   // FSIDEFAULT in the environment
  const char* ini = nullptr;   // zorvik.ini text
  const char* reg = nullptr;   // user hive text (after the header line)
};

// Resets the cached lookup state first, so the switches held in the registry are read again for
// the new files; then each source is put in place or removed. The hive text gets the registry
// export header line and a blank line in front of s.reg.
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

// Without the product key in the hive, a lookup tries the environment first and then the
// [Environment] section of the ini; an empty ini value counts as unset.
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

// The product key and its Environment subkey as lines of hive text; each case appends its value
// lines after them.
#define KEY "[HKEY_CURRENT_USER\\Software\\Calvaro\\Zorvik]\r\n"
#define ENV_KEY "[HKEY_CURRENT_USER\\Software\\Calvaro\\Zorvik\\Environment]\r\n"

// Once the product key exists, its UseEnvironment and UseGlobalIniFile values can switch sources
// off: "No", "n" and "Nein" turn a source off, while "yes" and "0" leave it on. Precedence is
// environment, then registry, then ini. An empty registry value ends the lookup with nothing,
// whereas a 300-byte value falls through to the ini, and the dword 0x1e reads as "30".
TEST(Config, RegistryModeAndItsSwitches) {
  const char* ini = "[Environment]\nFSIDEFAULT=from-ini\n";
  const std::string tooLong =
      ENV_KEY "\"FSIDEFAULT\"=\"" + std::string(300, 'x') + "\"\r\n";
  struct Case {
    const char* what;
    Settings s;
    std::optional<std::string> want;
  } cases[] = {
      {"an empty key switches registry mode on; env and ini stay on",
       {"from-env", ini, KEY}, "from-env"},
      {"ini still read in registry mode", {nullptr, ini, KEY}, "from-ini"},
      {"UseEnvironment=No turns the environment off",
       {"from-env", ini, KEY "\"UseEnvironment\"=\"No\"\r\n"}, "from-ini"},
      {"UseEnvironment=yes leaves it on",
       {"from-env", ini, KEY "\"UseEnvironment\"=\"yes\"\r\n"}, "from-env"},
      {"UseGlobalIniFile=n turns the ini off",
       {nullptr, ini, KEY "\"UseGlobalIniFile\"=\"n\"\r\n"}, std::nullopt},
      {"UseGlobalIniFile=Nein turns the ini off",
       {nullptr, ini, KEY "\"useglobalinifile\"=\"Nein\"\r\n"}, std::nullopt},
      {"UseGlobalIniFile=0 leaves it on",
       {nullptr, ini, KEY "\"UseGlobalIniFile\"=\"0\"\r\n"}, "from-ini"},
      {"registry wins over the ini", {nullptr, ini, ENV_KEY "\"FSIDEFAULT\"=\"from-reg\"\r\n"},
       "from-reg"},
      {"environment wins over the registry",
       {"from-env", ini, ENV_KEY "\"FSIDEFAULT\"=\"from-reg\"\r\n"}, "from-env"},
      {"names in any case",
       {nullptr, ini, "[HKEY_CURRENT_USER\\SOFTWARE\\calvaro\\ZORVIK\\environment]\r\n"
                      "\"fsidefault\"=\"from-reg\"\r\n"},
       "from-reg"},
      {"an empty registry value stops the lookup",
       {nullptr, ini, ENV_KEY "\"FSIDEFAULT\"=\"\"\r\n"}, std::nullopt},
      {"a value too long for the buffer falls through to the ini",
       {nullptr, ini, tooLong.c_str()}, "from-ini"},
      {"a number reads as decimal text",
       {nullptr, ini, ENV_KEY "\"FSIDEFAULT\"=dword:0000001e\r\n"}, "30"},
      {"a parent key alone is not the product key",
       {"from-env", ini, "[HKEY_CURRENT_USER\\Software\\Calvaro]\r\n"}, "from-env"},
  };
  for (const Case& c : cases) {
    apply(c.s);
    EXPECT_EQ(profile("FSIDEFAULT"), c.want) << c.what;
  }
}

// The ini section name contains a blank, and with UseGlobalIniFile=No the ini's 1 cannot be what
// is read, so the 4 must come from the registry subkey of the same name.
TEST(Config, SectionsWithBlanksAreSubKeys) {
  apply({nullptr, "[Zorvik Bus]\nZVEventReportLevel=1\n",
         KEY "\"UseGlobalIniFile\"=\"No\"\r\n"
             "[HKEY_CURRENT_USER\\Software\\Calvaro\\Zorvik\\Zorvik Bus]\r\n"
             "\"ZVEventReportLevel\"=\"4\"\r\n"});
  char out[80];
  // The result is the number of characters copied: 1 for "4", 2 for "No".
  EXPECT_EQ(GetZorvikProfileString("Zorvik Bus", "ZVEventReportLevel", "", out, sizeof out), 1);
  EXPECT_STREQ(out, "4");
  // The key's own values are read with an empty section.
  EXPECT_EQ(GetZorvikProfileString("", "UseGlobalIniFile", "", out, sizeof out), 2);
  EXPECT_STREQ(out, "No");
  // A registry value one byte too long for the buffer counts as missing.
  char small[2];
  // "No" needs 3 bytes with its terminator but small holds only 2, so the default "d" is copied
  // and the result is 0.
  EXPECT_EQ(GetZorvikProfileString("", "UseGlobalIniFile", "d", small, sizeof small), 0);
  EXPECT_STREQ(small, "d");
}

TEST(Config, GetZorvikProfileStringReadsAnySectionAndCutsToTheBuffer) {
  // There is no hive, so only the ini answers; section and name match in any case.
  apply({nullptr, "[Zorvik Bus]\nZVEventReportLevel=5\n[Environment]\nLONG=0123456789\n"});
  char out[8];
  EXPECT_EQ(GetZorvikProfileString("zorvik bus", "ZVEVENTREPORTLEVEL", "", out, sizeof out), 1);
  EXPECT_STREQ(out, "5");
  // An ini value longer than the buffer is cut rather than rejected: 10 characters into 8 bytes
  // leaves 7 characters and a terminator, and the result is 7.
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

// The lookups run on a new thread, so the bus log opens for that thread and records them: first
// the missing product key, then each ini lookup with its path, section, name and value, or "not
// found".
TEST(Config, LookupsAreWrittenToAnExistingBusLog) {
  apply({nullptr, "[Environment]\nFSIDEFAULT=Btrieve\n"});
  const std::string log = testenv::tmpdir() + "/zvbus.log";
  ASSERT_TRUE(testenv::writeFile(log, ""));
  std::thread([] {
    EXPECT_EQ(profile("FSIDEFAULT"), "Btrieve");
    EXPECT_EQ(profile("FSITRACE"), std::nullopt);
  }).join();
  const std::string text = testenv::readFile(log);
  EXPECT_NE(text.find("setRegKey: NOT FOUND -- global registry key "
                      "'HKEY_CURRENT_USER\\Software\\Calvaro\\Zorvik\\'\r\n"),
            std::string::npos)
      << text;
  const std::string ini = testenv::windir() + "/zorvik.ini";
  EXPECT_NE(text.find("GetZorvikProfileString: " + ini + " [Environment] FSIDEFAULT = 'Btrieve'\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("GetZorvikProfileString: " + ini + " [Environment] FSITRACE = '' -- not found\r\n"),
            std::string::npos)
      << text;
}

// Sixteen threads make the first lookup after a reset at the same time; every one must get the
// environment value, so none of them may see the switches half read.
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
  // ZORVIK_WINDIR is given with a trailing slash, yet the expected path has a single slash before
  // zorvik.ini.
  setenv("ZORVIK_WINDIR", (testenv::windir() + "/").c_str(), 1);
  const std::string want = testenv::windir() + "/zorvik.ini";
  char buf[8];
  // The result is the full length whatever the buffer: 8 bytes take the first 7 characters plus a
  // terminator, and a null buffer of size 0 only reports the length.
  EXPECT_EQ(getDefaultIniPath(buf, sizeof buf), static_cast<int>(want.size()));
  EXPECT_EQ(std::string(buf), want.substr(0, 7));
  EXPECT_EQ(getDefaultIniPath(nullptr, 0), static_cast<int>(want.size()));
}

}  // namespace
