/*
 * Checks how readIsamRegistry turns the values under the engine's key in a text hive into an
 * EngineConfig, with defaults, floors, 16-bit truncation and limits. It also checks the exact
 * shared-memory sizes computed from a config, and the start-up failure when those sizes cannot be
 * mapped. A last test checks that events reach the sink only after the OS version is read. Each
 * test rewrites the hive through writeHive before reading it. The event tests capture reports
 * through platform::setEventSink and reset it to empty at the end.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "isam/engine_config.h"
#include "platform/eventlog.h"
#include "test_env.h"

using namespace zorvik::isam;

namespace {

// Replaces the machine hive with a text one; "<no key>" writes only the header, so the engine's
// key is absent and readIsamRegistry must report ENOENT.
void writeHive(const std::string& values) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    if (values != "<no key>")
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n" + values;
    ASSERT_TRUE(testenv::writeFile(testenv::windir() + "/system.reg", text));
}

// The defaults readIsamRegistry fills in when a value is absent; each case changes only the fields
// its values touch.
struct Expected {
    int maxFiles = 200, maxLocks = 100, maxUsers = 64, userFiles = 128, avgLock = 64,
        shmRetry = 30, shmDelay = 2, currChk = 0;
};

TEST(EngineConfig, RegistryValuesDefaultsMinimumsAndLimits) {
    struct Case {
        const char* what;
        const char* values;  // lines under the engine's key, or "<no key>"
        Expected expected;
    };
    auto with = [](auto change) {
        Expected e;
        change(e);
        return e;
    };
    // Worked examples: dword:0001001e keeps its low 16 bits, 0x1e, so MAXFILES is 30. Text 70000
    // keeps 70000 - 65536 = 4464. Text 40000 and dword 0000ffff turn negative in 16 bits and fall
    // to 20 and 8. MAXLOCKS dword:32 is hex, so 50.
    const Case cases[] = {
        {"no key at all", "<no key>", Expected{}},
        {"empty key", "", Expected{}},
        {"minimums", "\"MAXUSERS\"=dword:00000000\n\"USERFILES\"=\"5\"\n\"SHMRETRY\"=dword:0\n",
         with([](Expected& e) { e.maxUsers = 1; e.userFiles = 20; e.shmRetry = 0; })},
        {"every value set", "\"MAXFILES\"=\"300\"\n\"MAXLOCKS\"=dword:32\n\"MAXUSERS\"=\"2\"\n"
         "\"USERFILES\"=\"21\"\n\"AVGLOCK\"=dword:9\n\"SHMRETRY\"=\"3\"\n\"SHMDELAY\"=\"4\"\n"
         "\"CURRCHK\"=dword:1\n",
         with([](Expected& e) {
             e.maxFiles = 300; e.maxLocks = 50; e.maxUsers = 2; e.userFiles = 21;
             e.avgLock = 9; e.shmRetry = 3; e.shmDelay = 4; e.currChk = 1;
         })},
        {"names without regard to case", "\"maxfiles\"=dword:1e\n",
         with([](Expected& e) { e.maxFiles = 30; })},
        {"low 16 bits of a dword", "\"MAXFILES\"=dword:0001001e\n",
         with([](Expected& e) { e.maxFiles = 30; })},
        {"low 16 bits of a text", "\"MAXLOCKS\"=\"70000\"\n",
         with([](Expected& e) { e.maxLocks = 70000 - 65536; })},
        {"negative after 16 bits", "\"MAXFILES\"=\"40000\"\n\"AVGLOCK\"=dword:0000ffff\n",
         with([](Expected& e) { e.maxFiles = 20; e.avgLock = 8; })},
        {"text with sign, blanks and no digits", "\"MAXUSERS\"=\" -3\"\n\"SHMDELAY\"=\"abc\"\n"
         "\"AVGLOCK\"=\"12xyz\"\n",
         with([](Expected& e) { e.maxUsers = 1; e.shmDelay = 0; e.avgLock = 12; })},
        {"text of 10 characters is ignored", "\"MAXLOCKS\"=\"0000000050\"\n\"AVGLOCK\"=\"000000050\"\n",
         with([](Expected& e) { e.avgLock = 50; })},
        {"other value types are ignored", "\"MAXFILES\"=hex:1e,00,00,00\n", Expected{}},
        {"WRITETHREAD changes nothing", "\"WRITETHREAD\"=dword:1\n", Expected{}},
        {"MAXFILES held at the page-buffer limit", "\"MAXFILES\"=dword:00001b58\n",
         with([](Expected& e) { e.maxFiles = kMaxFilesLimit; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeHive(c.values);
        EngineConfig cfg{};
        // writeThread starts at 77 so the check below shows the read resets it to 0 whatever the
        // hive holds.
        cfg.writeThread = 77;
        int status = readIsamRegistry(&cfg, nullptr);
        EXPECT_EQ(status, std::string(c.values) == "<no key>" ? ENOENT : 0);
        const Expected& e = c.expected;
        EXPECT_EQ(cfg.maxFiles, e.maxFiles);
        EXPECT_EQ(cfg.maxLocks, e.maxLocks);
        EXPECT_EQ(cfg.maxUsers, e.maxUsers);
        EXPECT_EQ(cfg.userFiles, e.userFiles);
        EXPECT_EQ(cfg.avgLock, e.avgLock);
        EXPECT_EQ(cfg.shmRetry, e.shmRetry);
        EXPECT_EQ(cfg.shmDelay, e.shmDelay);
        // CURRCHK lands in engine-wide state read back through getCurrChk, not in cfg.
        EXPECT_EQ(getCurrChk(), e.currChk);
        EXPECT_EQ(cfg.writeThread, 0);
        EXPECT_EQ(cfg.total, 48);
    }
}

TEST(EngineConfig, SizesOfTheDefaultConfiguration) {
    writeHive("<no key>");
    EngineConfig cfg{};
    readIsamRegistry(&cfg, nullptr);
    // These exact sizes pin the default layout: 200 files give 1000 page images of 32768 bytes
    // after the 69632-byte header area, and total, 369844, is 48 more than the shared heap and
    // name table together.
    ASSERT_EQ(computeConfigTotal(&cfg), 0);
    EXPECT_EQ(sharedHeapSizeOf(cfg), 313752);
    EXPECT_EQ(nameTableSizeOf(cfg), 56044);
    EXPECT_EQ(cfg.total, 369844);
    // Header and descriptors in 68 KB, the images, then the page index.
    EXPECT_EQ(pageShmSizeOf(cfg), 69632 + 1000 * 32768 + 4 * (2048 + 1000));
    EXPECT_EQ(handleAreaSizeOf(cfg), 393484);
}

TEST(EngineConfig, ConfigurationTooLargeForItsMappingFailsTheStartUp) {
    std::vector<platform::EventReport> events;
    platform::setEventSink([&](const platform::EventReport& r) { events.push_back(r); });
    // The OS version is read first because events are reported only after it, so the mapping
    // failure below can be captured.
    isamGetOsVersion();

    // The largest values the block holds: every size is still exact in 64 bits.
    writeHive("\"MAXFILES\"=dword:7fff\n\"MAXUSERS\"=dword:7fff\n\"USERFILES\"=dword:7fff\n"
              "\"MAXLOCKS\"=dword:7fff\n\"AVGLOCK\"=dword:7fff\n");
    EngineConfig cfg{};
    readIsamRegistry(&cfg, nullptr);
    EXPECT_EQ(cfg.maxFiles, kMaxFilesLimit);
    EXPECT_EQ(sharedHeapSizeOf(cfg),
              32767LL * (32767 + 4) + 32767LL * 32767 * 36 + 6553LL * 60 + 40);
    EXPECT_EQ(handleAreaSizeOf(cfg), (32767LL * 48 + 4) * 32767 + 12);
    EXPECT_EQ(pageShmSizeOf(cfg), 513 * 4096 + 6553LL * 5 * 32768 + 4 * (65536 + 6553LL * 5));
    EXPECT_LT(pageShmSizeOf(cfg), 0x7FFFFFFFLL);

    // Even though the page area stays below 0x7FFFFFFF, computeConfigTotal refuses the whole set,
    // zeroes total and reports one mapping-failed event carrying EFBIG.
    EXPECT_EQ(computeConfigTotal(&cfg), kErrStartupFailed);
    EXPECT_EQ(cfg.total, 0);
    platform::setEventSink({});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, kEventMappingFailed);
    EXPECT_EQ(events[0].strings, std::vector<std::string>{std::to_string(EFBIG)});
}

TEST(EngineConfig, EventsAreReportedOnceTheVersionIsRead) {
    std::vector<platform::EventReport> events;
    platform::setEventSink([&](const platform::EventReport& r) { events.push_back(r); });
    // Before isamGetOsVersion has run, a report reaches no sink at all.
    isamReportError(0xC0000022, -1);
    EXPECT_TRUE(events.empty());

    isamGetOsVersion();
    EXPECT_EQ(isamOsVersion().platformId, kPlatformNt);
    // Code -1 adds no string to the event, while 130 is carried as its decimal text;
    // isamReportEvent passes its strings through as given.
    isamReportError(0xC0000022, -1);
    isamReportError(0xC0000024, 130);
    const char* strings[] = {"a", "b"};
    isamReportEvent(kEventWarning, 0x40000001, 2, strings);
    platform::setEventSink({});

    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].source, "ZorIsam");
    EXPECT_EQ(events[0].type, kEventError);
    EXPECT_TRUE(events[0].strings.empty());
    EXPECT_EQ(events[1].id, 0xC0000024u);
    EXPECT_EQ(events[1].strings, std::vector<std::string>{"130"});
    EXPECT_EQ(events[2].type, kEventWarning);
    EXPECT_EQ(events[2].strings, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
