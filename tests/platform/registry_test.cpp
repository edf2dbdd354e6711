/*
 * Tests RegHive, which parses registry export text for one root and answers queries by key path
 * and value name. parse keeps only the sections under the root it is given. queryValue returns 0
 * or an errno value and fills a RegValue. keyExists, subKeys and valueNames walk the key tree.
 * load reads a root's hive from its file, and an absent file gives an empty hive.
 */
#include "platform/registry.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

#include "test_env.h"

using platform::RegHive;
using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

namespace {

// Covers escaped quotes, the "@" default value, a hex value continued over two lines, "=-"
// removal, repeats that differ only in case, malformed values, a "[-...]" key deletion and a
// section under another root.
const char* kHive = R"(Windows Registry Editor Version 5.00

; machine settings
[HKEY_LOCAL_MACHINE\SOFTWARE\Calvaro\ZorIsam]
"MAXFILES"=dword:0000001e
"Text"="a \"quoted\" c:\\path"
@="default"
"Blob"=hex:01,02,\
  03,04
"Gone"="x"
"Gone"=-
"Twice"="first"
"TWICE"="second"

[hkey_local_machine\software\CALVARO\zorisam]
"Late"=dword:FFFFFFFF

[HKEY_LOCAL_MACHINE\SOFTWARE\Calvaro\Other\Deep]
"bad line without equals"
"BadDword"=dword:123456789

[HKEY_LOCAL_MACHINE\SOFTWARE\Removed\Sub]
"v"="1"
[-HKEY_LOCAL_MACHINE\SOFTWARE\Removed]

[HKEY_CURRENT_USER\Software\Foreign]
"v"="1"
)";

TEST(Registry, ParsesKeysValuesAndTypes) {
    RegHive hive = RegHive::parse(kHive, "HKEY_LOCAL_MACHINE");
    const char* key = "SOFTWARE\\Calvaro\\ZorIsam";

    struct Case {
        const char* name;
        int status;
        RegType type;
        const char* text;
        std::uint32_t dword;
    } cases[] = {
        {"MAXFILES", 0, RegType::Dword, "", 30},
        {"maxfiles", 0, RegType::Dword, "", 30},
        {"Text", 0, RegType::String, "a \"quoted\" c:\\path", 0},
        {"", 0, RegType::String, "default", 0},
        {"Blob", 0, RegType::Other, "", 0},
        {"Gone", ENOENT, RegType::Other, "", 0},
        {"Twice", 0, RegType::String, "second", 0},
        {"LATE", 0, RegType::Dword, "", 0xFFFFFFFFu},
        {"Missing", ENOENT, RegType::Other, "", 0},
    };
    // Names and keys match without case, and a later definition replaces the value. The too-long
    // dword and the line without '=' are dropped, which leaves Deep with no values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegValue v;
        ASSERT_EQ(hive.queryValue(key, c.name, v), c.status);
        if (c.status) continue;
        EXPECT_EQ(v.type, c.type);
        if (c.type == RegType::String) {
            EXPECT_EQ(v.text, c.text);
        }
        if (c.type == RegType::Dword) {
            EXPECT_EQ(v.dword, c.dword);
        }
    }
    RegValue blob;
    ASSERT_EQ(hive.queryValue(key, "Blob", blob), 0);
    // The continued hex lines join into four bytes.
    EXPECT_EQ(blob.dataSize(), 4u);

    // An empty path is the root itself. Parents of a section's key exist without a section of
    // their own.
    EXPECT_TRUE(hive.keyExists(""));
    EXPECT_TRUE(hive.keyExists("software"));
    EXPECT_TRUE(hive.keyExists("Software\\Calvaro\\Other\\Deep"));
    // The deletion removes the key and the subkey set before it. Foreign belongs to another root.
    EXPECT_FALSE(hive.keyExists("SOFTWARE\\Removed"));
    EXPECT_FALSE(hive.keyExists("SOFTWARE\\Removed\\Sub"));
    EXPECT_FALSE(hive.keyExists("Software\\Foreign"));
    // subKeys come sorted by name.
    EXPECT_EQ(hive.subKeys("SOFTWARE\\Calvaro"), (std::vector<std::string>{"Other", "ZorIsam"}));
    EXPECT_EQ(hive.subKeys("SOFTWARE"), (std::vector<std::string>{"Calvaro"}));
    EXPECT_TRUE(hive.valueNames("SOFTWARE\\Calvaro\\Other\\Deep").empty());
    // A value defined again in another case keeps its first spelling, as a key does.
    EXPECT_EQ(hive.valueNames(key),
              (std::vector<std::string>{"", "Blob", "Late", "MAXFILES", "Text", "Twice"}));
}

TEST(Registry, QueryReportsDataThatDoesNotFitTheBuffer) {
    RegHive hive = RegHive::parse("[HKEY_LOCAL_MACHINE\\K]\n\"Nine\"=\"123456789\"\n"
                                  "\"Ten\"=\"1234567890\"\n\"D\"=dword:1\n",
                                  "HKEY_LOCAL_MACHINE");
    // The size counts characters plus the NUL, and a dword needs 4; anything smaller gives ERANGE.
    RegValue v;
    EXPECT_EQ(hive.queryValue("K", "Nine", v, 10), 0);   // 9 characters and the NUL fit
    EXPECT_EQ(hive.queryValue("K", "Ten", v, 10), ERANGE);
    EXPECT_EQ(hive.queryValue("K", "D", v, 4), 0);
    EXPECT_EQ(hive.queryValue("K", "D", v, 3), ERANGE);
}

TEST(Registry, HivesComeFromTheirFilesAndAMissingFileIsEmpty) {
    RegHive machine;
    // Before system.reg is written, the machine hive loads with status 0 and is empty.
    ASSERT_EQ(RegHive::load(RegRoot::LocalMachine, machine), 0);
    EXPECT_FALSE(machine.keyExists("SOFTWARE"));

    ASSERT_TRUE(testenv::writeFile(testenv::windir() + "/system.reg",
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"v\"=\"m\"\n"));
    std::filesystem::create_directories(testenv::configHome() + "/zorvik");
    // user.reg also holds a machine-root section. The user hive drops it, and the machine value
    // stays "m".
    ASSERT_TRUE(testenv::writeFile(testenv::configHome() + "/zorvik/user.reg",
                                   "[HKEY_CURRENT_USER\\Software\\B]\n\"v\"=\"u\"\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"v\"=\"wrong root\"\n"));
    RegHive user;
    ASSERT_EQ(RegHive::load(RegRoot::LocalMachine, machine), 0);
    ASSERT_EQ(RegHive::load(RegRoot::CurrentUser, user), 0);
    RegValue v;
    ASSERT_EQ(machine.queryValue("SOFTWARE\\A", "v", v), 0);
    EXPECT_EQ(v.text, "m");
    ASSERT_EQ(user.queryValue("Software\\B", "V", v), 0);
    EXPECT_EQ(v.text, "u");
    EXPECT_FALSE(user.keyExists("SOFTWARE\\A"));
}

}  // namespace
