// The built programs dranit and mirtel over native ISAM files: archives with the bytes of
// the format, key listings, bad command lines, files that cannot be served (plain
// sequential files among them), and what a failed run leaves behind. The programs run as
// child processes in the test's own folder and share its isolated settings and IPC
// namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive_bytes.h"
#include "isam/zi.h"
#include "test_env.h"

using namespace zorvik::isam;

namespace {

using Records = std::vector<std::string>;

using testenv::Outcome;

// Runs a program with the rest of its command line (already quoted for the shell).
Outcome run(const char* program, const std::string& arguments) {
    return testenv::runCommand(std::string(program) + " " + arguments);
}

const std::string kVersionLine = "Using ZOR-ISAM version 14.02.23.00 dated Jan 25, 2007\n\n";

const Records kA1 = {"A001x", "B002hello", "C003abc", "C010 a longer record of its own", "D004"};
const Records kA2 = {"K1 one", "K2", "K3 three"};
const Records kB1 = {"0001-first", "0005-fifth", "0007", "0009-ninth record"};

class ProgramsOnIsamFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(testenv::makeDir("run").c_str()), 0);
        ASSERT_EQ(ziinit(), 0);
        makeFile("a1.zor", 4, kA1);
        makeFile("a2.zor", 2, kA2);
        makeFile("b1.zor", 4, kB1);
        makeFile("c1.zor", 4, {"Z999 not matched"});
        makeFile("empty.zor", 2, {});
        ziexit();
    }

    // A data file whose records fit a 512-byte page: its maximum record length is 250.
    void makeFile(const char* name, int keyLength, const Records& records) {
        const int h = zicreat(name, 0644, keyLength, 100);
        ASSERT_GE(h, 0) << name << ": " << zierrno();
        for (const auto& r : records) ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
        ASSERT_EQ(ziclose(h), 0);
    }
};

}  // namespace

TEST_F(ProgramsOnIsamFiles, DranitArchivesHoldTheBytesOfTheFormat) {
    Outcome r = run(DRANIT_PROGRAM, "-n out.seq 'a*.zor' -s0002 -e0007 'b?.zor'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "a1.zor:\ra1.zor: 5 records\na2.zor:\ra2.zor: 3 records\nb1.zor:\rb1.zor: 2 records\n");
    unsigned at = 0;
    std::string expected = oneKeySection("a1", 250, 4, kA1, at);
    expected += oneKeySection("a2", 250, 2, kA2, at);
    expected += oneKeySection("b1", 250, 4, {"0005-fifth", "0007"}, at);
    EXPECT_EQ(testenv::readFile("out.seq"), expected + hex("00 00"));

    // The old layout, with progress lines; a rerun replaces the whole archive. The end
    // key holds for every profile that follows it.
    r = run(DRANIT_PROGRAM, "-nov out.seq -eB 'a1.zor' a2.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "a1.zor:\ra1.zor:A001\ra1.zor:B002\ra1.zor: 2 records\n"
              "a2.zor:\ra2.zor: 0 records\n");
    EXPECT_EQ(testenv::readFile("out.seq"),
              oldSection("a1.zor", 250, 4, {"A001x", "B002hello"}) +
                  oldSection("a2.zor", 250, 2, {}) + hex("00 00"));
}

TEST_F(ProgramsOnIsamFiles, MirtelListsKeysAndCounts) {
    Outcome r = run(MIRTEL_PROGRAM, "-n empty.zor -sC -eC a1.zor -s0006 'b*.zor' -sZ a2.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "empty.zor: key length: 2   record length: 250\n<empty>\n"
              "a1.zor: key length: 4   record length: 250\nC003\nC010\n   2 records read.\n"
              "b1.zor: key length: 4   record length: 250\n0007\n0009\n   2 records read.\n"
              "a2.zor: key length: 2   record length: 250\n<empty>\n");

    // Without -n the title and banner come first, and no version line.
    r = run(MIRTEL_PROGRAM, "a2.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("mirtel -------- ZORVIK (R) Display selected keys", 0), 0u);
    EXPECT_NE(r.out.find("a2.zor: key length: 2   record length: 250\nK1\nK2\nK3\n"),
              std::string::npos);
}

TEST_F(ProgramsOnIsamFiles, BadCommandLinesGiveTheUsageText) {
    struct Case {
        const char* program;
        const char* arguments;
        const char* title;
        std::string err;
    } cases[] = {
        {DRANIT_PROGRAM, "-nx out.seq a1.zor", "dranit -------- ", "dranit:x; Unknown command parameter.\n"},
        {DRANIT_PROGRAM, "out.seq", "dranit -------- ", ""},
        {DRANIT_PROGRAM, "-sA out.seq a1.zor", "dranit -------- ", ""},
        {MIRTEL_PROGRAM, "-o a1.zor", "mirtel -------- ", "mirtel: o; Unknown command parameter.\n"},
        {MIRTEL_PROGRAM, "-sA", "mirtel -------- ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome r = run(c.program, c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(c.title, 0), 0u);
        EXPECT_NE(r.out.find("\nusage; "), std::string::npos);
        ASSERT_GE(r.out.size(), kVersionLine.size());
        EXPECT_EQ(r.out.substr(r.out.size() - kVersionLine.size()), kVersionLine);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(access("out.seq", F_OK), 0);
}

TEST_F(ProgramsOnIsamFiles, FilesThatCannotBeServedAndFailedRuns) {
    ASSERT_TRUE(testenv::writeFile("notes.zor", "plain text, not a data file\n"));
    const std::string badFile =
        "Error analysing notes.zor; FS_EBADFILE: Unrecognisable or corrupt file.\n"
        "[101 - Corrupted isam file].";
    const std::string noMatch = std::string(std::strerror(ENOENT)) + ".";

    ASSERT_TRUE(testenv::writeFile("noext", ""));
    const std::string absent = "Error analysing noext.zor; FS_EFILEABSENT: File does not exist.";

    // mirtel reports a profile it cannot serve, goes on, and fails the run. A file given
    // without an extension is named as the driver looked for it.
    Outcome r = run(MIRTEL_PROGRAM, "-n notes.zor 'none*.zor' noext -eA001 a1.zor");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a1.zor: key length: 4   record length: 250\nA001\n   1 records read.\n");
    EXPECT_EQ(r.err.rfind("mirtel: " + badFile + "\nmirtel: " + noMatch + "\nmirtel: " + absent, 0),
              0u)
        << r.err;

    // A dranit run whose last profile fails creates no archive, and leaves one that was
    // there byte for byte as it was.
    struct Case {
        const char* arguments;
        std::string err;
    } cases[] = {
        {"-n out.seq a1.zor notes.zor", "dranit:" + badFile + "\n"},
        {"-n out.seq a1.zor 'none*.zor'", "dranit:" + noMatch + "\n"},
        {"-n out.seq a1.zor noext", "dranit:" + absent + "\n"},
    };
    for (const std::string before : {"", "archive"}) {
        if (!before.empty()) {
            ASSERT_EQ(run(DRANIT_PROGRAM, "-n out.seq a2.zor").status, 0);
        }
        const std::string archive = before.empty() ? "" : testenv::readFile("out.seq");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.arguments) + " " + before);
            r = run(DRANIT_PROGRAM, c.arguments);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "a1.zor:\ra1.zor: 5 records\n");
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            if (before.empty()) {
                EXPECT_NE(access("out.seq", F_OK), 0);
            } else {
                EXPECT_EQ(testenv::readFile("out.seq"), archive);
            }
        }
    }

    // An earlier profile that fails is reported and fails the run; the archive holds the
    // sections that were exported.
    r = run(DRANIT_PROGRAM, "-n out.seq notes.zor a2.zor");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a2.zor:\ra2.zor: 3 records\n");
    EXPECT_EQ(r.err, "dranit:" + badFile + "\n");
    unsigned at = 0;
    EXPECT_EQ(testenv::readFile("out.seq"), oneKeySection("a2", 250, 2, kA2, at) + hex("00 00"));

    // Through a link the file it names is replaced, never the link; a failed run leaves both.
    ASSERT_TRUE(testenv::writeFile("kept.seq", "old"));
    ASSERT_EQ(symlink("kept.seq", "link.seq"), 0);
    r = run(DRANIT_PROGRAM, "-n link.seq a1.zor notes.zor");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testenv::readFile("kept.seq"), "old");
    r = run(DRANIT_PROGRAM, "-n link.seq a2.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testenv::readFile("kept.seq"), testenv::readFile("out.seq"));
    struct stat st {};
    ASSERT_EQ(lstat("link.seq", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The data files are untouched by all of it.
    EXPECT_EQ(run(MIRTEL_PROGRAM, "-n a1.zor").out,
              "a1.zor: key length: 4   record length: 250\nA001\nB002\nC003\nC010\nD004\n"
              "   5 records read.\n");
}

// A data file damaged part-way: both programs stop at the damaged page with the engine's
// 107, report it and fail the run, however much was listed before it; dranit leaves no
// archive. mirtel goes on with the next profile.
TEST_F(ProgramsOnIsamFiles, ADamagedPageFailsTheRunPartWay) {
    Records records;
    for (int i = 0; i < 24; ++i) {
        records.push_back("K" + std::to_string(100 + i) + std::string(96, 'r'));
    }
    ASSERT_EQ(ziinit(), 0);
    makeFile("good.zor", 4, records);
    ziexit();
    const std::string good = testenv::readFile("good.zor");
    const std::size_t P = 512;
    auto byte = [&](std::size_t at) { return unsigned(std::uint8_t(good[at])); };
    auto u16 = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8; };  // page header
    // The first leaf in key order, the keys it holds, and the leaf after it.
    std::size_t first = 0;
    for (std::size_t n = 1; n < good.size() / P; ++n) {
        if (good[n * P + 6] == 0 && u16(n * P + 4) == 0) first = n;
    }
    ASSERT_NE(first, 0u);
    ASSERT_LT(first, 256u);
    const std::size_t second = u16(first * P + 2);
    ASSERT_NE(second, 0u);
    std::string listed;
    int count = 0;
    for (std::size_t at = first * P + 7; at < first * P + u16(first * P);
         at += 2 + (byte(at) << 8 | byte(at + 1))) {
        listed += good.substr(at + 2, 4) + "\n";
        ++count;
    }
    ASSERT_GT(count, 0);

    struct Case {
        const char* what;
        std::size_t at;  // a byte of good.zor
        char value;
    } cases[] = {
        // The second leaf's first key "K1xx" becomes "\xFF1xx", above the keys after it.
        {"a key out of order", second * P + 9, '\xFF'},
        {"a leaf that links to itself", first * P + 2, char(first)},
    };
    const std::string damaged = "Error reading bad.zor; FS_EBADINDEX: Invalid index structure.\n"
                                "[107 - Invalid index - open once with write access, else rebuild].";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        bytes[c.at] = c.value;
        ASSERT_TRUE(testenv::writeFile("bad.zor", bytes));
        Outcome r = run(MIRTEL_PROGRAM, "-n bad.zor -eA001 a1.zor");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "bad.zor: key length: 4   record length: 250\n" + listed + "   " +
                             std::to_string(count) + " records read.\n"
                             "a1.zor: key length: 4   record length: 250\nA001\n   1 records read.\n");
        EXPECT_EQ(r.err, "mirtel: " + damaged + "\n");

        r = run(DRANIT_PROGRAM, "-n out.seq bad.zor");
        EXPECT_EQ(r.status, 1);
        // The section was dropped, and no archive was written at all.
        EXPECT_EQ(r.err, "dranit:" + damaged + "\ndranit:Section bad dropped from out.seq; "
                                              "not all of its records could be read.\n"
                                              "dranit:No archive written; out.seq was not created.\n");
        EXPECT_NE(access("out.seq", F_OK), 0);
        EXPECT_EQ(testenv::readFile("bad.zor"), bytes);
    }
}

TEST_F(ProgramsOnIsamFiles, DataFilesAreNeverTheOutput) {
    const std::vector<std::string> dataFiles = {"a1.zor", "a2.zor", "b1.zor", "c1.zor",
                                                "empty.zor"};
    std::vector<std::string> before;
    for (const auto& name : dataFiles) before.push_back(testenv::readFile(name));
    const std::string refused = " as outfile; It is a database file.\n";
    struct Case {
        const char* arguments;
        std::string err;
    } cases[] = {
        {"-n *.zor", "dranit:Cannot use a1.zor" + refused},  // the shell expands it
        {"*.zor", "dranit:Cannot use a1.zor" + refused},
        {"-n a1.zor a1.zor", "dranit:Cannot use a1.zor" + refused},
        {"-n b1.zor nosuch", "dranit:Cannot use b1.zor" + refused},
        {"-n -o c1.zor -sA a1.zor", "dranit:Cannot use c1.zor" + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome r = run(DRANIT_PROGRAM, c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find(".zor:"), std::string::npos);  // no file was exported
        EXPECT_EQ(r.err, c.err);
        for (std::size_t i = 0; i < dataFiles.size(); ++i) {
            EXPECT_EQ(testenv::readFile(dataFiles[i]), before[i]) << dataFiles[i];
        }
    }
    EXPECT_EQ(run(MIRTEL_PROGRAM, "-n a1.zor").out,
              "a1.zor: key length: 4   record length: 250\nA001\nB002\nC003\nC010\nD004\n"
              "   5 records read.\n");
    // Nothing else was left in the folder (besides the runs' captured output).
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = dataFiles;
    expected.insert(expected.end(), {"stderr.txt", "stdout.txt"});
    EXPECT_EQ(names, expected);
}

// A run killed with SIGKILL cannot remove its new archive: the file is named after the
// run, and the next run that writes an archive in that folder removes it. A run that is
// still going keeps its own.
TEST_F(ProgramsOnIsamFiles, TheNewArchiveOfAKilledRunGoesWithTheNextRun) {
    Records many;
    for (int i = 0; i < 20000; ++i) many.push_back(std::to_string(100000 + i) + " big");
    ASSERT_EQ(ziinit(), 0);
    makeFile("big.zor", 6, many);
    ziexit();
    ASSERT_TRUE(testenv::writeFile("k.seq", "old"));
    const std::string live = ".dranit-" + std::to_string(getpid()) + "-a1B2c3";
    ASSERT_TRUE(testenv::writeFile(live, "live"));
    // Killed once it is well inside big.zor (its progress lines fill the pipe).
    const Outcome killed = testenv::runCommand(
        "(sh -c 'echo $$ >pid.txt; exec " DRANIT_PROGRAM " -nv k.seq big.zor' | "
        "{ head -c 20000 >/dev/null; kill -9 $(cat pid.txt); cat >/dev/null; })");
    ASSERT_EQ(killed.status, 0) << killed.err;
    std::string pid = testenv::readFile("pid.txt");
    pid.erase(pid.find_last_not_of('\n') + 1);
    // What the runs left besides the data files, the live run's file and the captures.
    const std::vector<std::string> known = {"a1.zor", "a2.zor", "b1.zor", "c1.zor",
                                            "empty.zor", "big.zor", "pid.txt", "stdout.txt",
                                            "stderr.txt", live};
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(".")) {
            const std::string name = entry.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".dranit-" + pid + "-", 0), 0u) << left[0];
    EXPECT_EQ(left[1], "k.seq");
    EXPECT_EQ(testenv::readFile("k.seq"), "old");

    const Outcome next = run(DRANIT_PROGRAM, "-n other.seq a1.zor");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"k.seq", "other.seq"}));
    EXPECT_EQ(testenv::readFile(live), "live");
}

TEST_F(ProgramsOnIsamFiles, KeysReachTheTerminalAsPrintableText) {
    ASSERT_EQ(ziinit(), 0);
    makeFile("ctl.zor", 4, {"\x1B[2Jclear", std::string("k\0\0\xFFnul", 7), "plain"});
    ziexit();
    Outcome r = run(MIRTEL_PROGRAM, "-n ctl.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ctl.zor: key length: 4   record length: 250\n\\x1B[2J\n"
                     "k\\x00\\x00\\xFF\nplai\n   3 records read.\n");
    r = run(DRANIT_PROGRAM, "-nv ctl.seq ctl.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ctl.zor:\rctl.zor:\\x1B[2J\rctl.zor:k\\x00\\x00\\xFF\rctl.zor:plai\r"
                     "ctl.zor: 3 records\n");
}

TEST_F(ProgramsOnIsamFiles, RecordsLongerThanTheReportedMaximumAreExportedWhole) {
    // Pages of 32256 bytes: the driver reports 16000 bytes, the engine holds 16122.
    const Records records = {"W001" + std::string(16118, 'w'), "W002 short", "W003" + std::string(16096, 'x')};
    ASSERT_EQ(ziinit(), 0);
    const int h = zicreat("wide.zor", 0644, 4, 16000);
    ASSERT_GE(h, 0);
    for (const auto& rec : records) ASSERT_EQ(ziwrite(h, rec.data(), int(rec.size()), ZI_WRITE), 0);
    ASSERT_EQ(ziclose(h), 0);
    ziexit();
    EXPECT_NE(run(MIRTEL_PROGRAM, "-n wide.zor").out.find("record length: 16000\n"),
              std::string::npos);

    Outcome r = run(DRANIT_PROGRAM, "-n wide.seq wide.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "wide.zor:\rwide.zor: 3 records\n");
    unsigned at = 0;
    EXPECT_EQ(testenv::readFile("wide.seq"),
              oneKeySection("wide", 16122, 4, records, at) + hex("00 00"));
    r = run(DRANIT_PROGRAM, "-no wide.seq wide.zor");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testenv::readFile("wide.seq"),
              oldSection("wide.zor", 16122, 4, records) + hex("00 00"));
}

TEST_F(ProgramsOnIsamFiles, PlainSequentialFilesAreRefusedAsNotIndexed) {
    const std::string text = "first line\r\nsecond line\r\n";
    ASSERT_TRUE(testenv::writeFile("notes.txt", text));
    ASSERT_TRUE(testenv::writeFile("data.bin", std::string("\0\1\2\3", 4)));

    Outcome r = run(MIRTEL_PROGRAM, "-n -fC-Library notes.txt data.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "mirtel: Cannot process notes.txt; Not an Isam file.\n"
              "mirtel: Cannot process data.bin; Not an Isam file.\n");

    r = run(DRANIT_PROGRAM, "-n -fC-Library out.seq notes.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dranit:Cannot process notes.txt; Not an Isam file.\n");
    EXPECT_NE(access("out.seq", F_OK), 0);

    // An output that is one of the inputs is refused, whatever the driver makes of it.
    r = run(DRANIT_PROGRAM, "-n -fC-Library notes.txt notes.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "dranit:Cannot use notes.txt as outfile; It is one of the files to be processed.\n");

    // The names keep no default extension, and the files are left as they were.
    r = run(MIRTEL_PROGRAM, "-n -fC-Library notes");
    EXPECT_EQ(r.err, "mirtel: " + std::string(std::strerror(ENOENT)) + ".\n");
    EXPECT_EQ(testenv::readFile("notes.txt"), text);
    EXPECT_EQ(testenv::readFile("data.bin"), std::string("\0\1\2\3", 4));
}

// Damaged copies of a file of height 2 (thirty records of 140 bytes under keys of 100
// bytes, three to a leaf): each run ends with exit 1 and the engine's message, exports
// nothing and leaves the file as it was; never exit 0 with records missing.
TEST_F(ProgramsOnIsamFiles, DamagedCopiesEndWithTheEngineMessage) {
    Records records;
    for (int i = 0; i < 30; ++i) {
        const std::string k = std::to_string(10 * i);
        records.push_back(std::string(100 - k.size(), '0') + k + std::string(40, 'r'));
    }
    ASSERT_EQ(ziinit(), 0);
    makeFile("good.zor", 100, records);
    ziexit();
    const std::string good = testenv::readFile("good.zor");
    const std::size_t P = 512;
    auto byte = [&](const std::string& f, std::size_t at) { return unsigned(std::uint8_t(f[at])); };
    auto u16 = [&](std::size_t at) { return byte(good, at) | byte(good, at + 1) << 8; };
    // The leaves in key order, from the one without a left sibling.
    std::vector<std::size_t> leaves;
    for (std::size_t n = 1; n < good.size() / P; ++n) {
        if (good[n * P + 6] == 0 && u16(n * P + 4) == 0) leaves.push_back(n);
    }
    ASSERT_EQ(leaves.size(), 1u);
    while (u16(leaves.back() * P + 2) != 0) leaves.push_back(u16(leaves.back() * P + 2));
    ASSERT_GE(leaves.size(), 8u);
    const std::size_t last = leaves.back() * P;
    const std::size_t sentinel = last + u16(last) - 102;  // the last leaf ends with it

    struct Case {
        const char* what;
        std::size_t at;  // a 16-bit field (little-endian) or, with `flip`, one byte
        unsigned value;
        bool flip;
    } cases[] = {
        {"a next link that skips two leaves", leaves[1] * P + 2, unsigned(leaves[4]), false},
        {"a next link to the last leaf", leaves[1] * P + 2, unsigned(leaves.back()), false},
        {"a next link of 0 before the end", leaves[0] * P + 2, 0, false},
        {"a prev link that skips a leaf", leaves[3] * P + 4, unsigned(leaves[1]), false},
        {"a leaf without entries", leaves[2] * P, 7, false},
        {"a byte of the sentinel changed", sentinel + 2 + 50, 0xFE, true},
    };
    const std::string damaged = "[107 - Invalid index - open once with write access, else rebuild].";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        bytes[c.at] = char(c.value);
        if (!c.flip) bytes[c.at + 1] = char(c.value >> 8);
        ASSERT_TRUE(testenv::writeFile("bad.zor", bytes));
        Outcome r = run(MIRTEL_PROGRAM, "-n bad.zor");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(damaged), std::string::npos) << r.err;

        r = run(DRANIT_PROGRAM, "-n out.seq bad.zor");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(damaged), std::string::npos) << r.err;
        EXPECT_NE(access("out.seq", F_OK), 0);
        EXPECT_EQ(testenv::readFile("bad.zor"), bytes);
    }
}

// A listing or an export leaves the file as it was, its time of change too. A file the
// user may only read is listed and exported all the same, and a call that would write it
// gets the permission error. Root may write any file, so as root the programs run as
// another user, with an engine namespace of their own.
TEST_F(ProgramsOnIsamFiles, ReadingLeavesTheFileAsItWasAndReadOnlyFilesCanBeRead) {
    ASSERT_EQ(ziinit(), 0);
    makeFile("ro.zor", 8, {"00000001 one", "00000002 two", "00000003 three"});
    ziexit();
    const std::string bytes = testenv::readFile("ro.zor");
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "ro.zor", old, 0), 0);
    const Outcome listed = run(MIRTEL_PROGRAM, "-n ro.zor");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(run(DRANIT_PROGRAM, "-n mine.seq ro.zor").status, 0);
    auto modified = [] {
        struct stat st {};
        return stat("ro.zor", &st) == 0 ? st.st_mtim.tv_sec : -1;
    };
    EXPECT_EQ(modified(), 1000000000);
    EXPECT_EQ(testenv::readFile("ro.zor"), bytes);

    ASSERT_EQ(chmod("ro.zor", 0444), 0);
    // The other user reaches the test's folders and writes its export here.
    const testenv::ReadOnlyUser user(std::filesystem::current_path().string());
    if (!user.problem().empty()) GTEST_SKIP() << user.problem();
    const std::string as = user.prefix();
    Outcome r = testenv::runCommand(as + MIRTEL_PROGRAM + " -n ro.zor");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listed.out);
    r = testenv::runCommand(as + DRANIT_PROGRAM + " -n theirs.seq ro.zor");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testenv::readFile("theirs.seq"), testenv::readFile("mine.seq"));
    // Reads work; the write and the delete are refused with 131.
    r = testenv::runCommand("{ echo 'calls ro.zor' | " + as + ZI_HELPER_PATH + "; }");
    EXPECT_NE(r.out.find(" first 12 write -131 delete -131 close 0\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(testenv::readFile("ro.zor"), bytes);
    EXPECT_EQ(modified(), 1000000000);
}

// Every failure shows, with a status of 1 and a message that ends its line: output that
// cannot be written, a section whose records could not all be read (the file server killed
// part-way), a name that reaches nothing, server prefixes and network settings that cannot
// be used, and another user's engine in the namespace.
TEST_F(ProgramsOnIsamFiles, EveryFailureShowsWithAClearMessage) {
    const std::string dranit = DRANIT_PROGRAM;
    const std::string mirtel = MIRTEL_PROGRAM;
    const std::string network = "; FS_ENETWORK: Network server access error.\n[";
    const std::string oneSection = [] {
        unsigned at = 0;
        return oneKeySection("a1", 250, 4, kA1, at) + hex("00 00");
    }();
    auto none = [] {};
    auto noAfter = [](const Outcome&) {};
    // The file server as a program: started, its port taken, killed with SIGKILL once the
    // export is well inside big.zor (the progress lines fill the pipe it cannot empty).
    const std::string serverKilledMidSection =
        "(" LOOPBACK_SERVER " 127.0.0.1 >server.txt & server=$!; "
        "until grep -q listening server.txt; do sleep 0.1; done; "
        "export ZORVIK_FSI_PORT=$(sed 's/.*://' server.txt); "
        "{ " + dranit + " -nv m.seq 127.0.0.1:a1.zor 127.0.0.1:big.zor b1.zor; "
        "echo $? >status.txt; } | { head -c 20000 >/dev/null; kill -9 $server; cat >/dev/null; }; "
        "exit $(cat status.txt))";
    struct Case {
        const char* what;
        std::string command;
        std::function<void()> before;
        int status;
        std::string err;  // the whole of standard error, or (partial) a part of it
        bool partial;
        std::function<void(const Outcome&)> after;
    } cases[] = {
        {"listing to a full disk", "(" + mirtel + " -n a1.zor >/dev/full)", none, 1,
         "mirtel: Error writing standard output; " + std::string(std::strerror(ENOSPC)) + ".\n",
         false, noAfter},
        {"progress to a full disk", "(" + dranit + " out.seq a1.zor >/dev/full)", none, 1,
         "dranit:Error writing standard output; " + std::string(std::strerror(ENOSPC)) + ".\n",
         false,
         [&](const Outcome&) { EXPECT_EQ(testenv::readFile("out.seq"), oneSection); }},
        {"server killed mid-section", serverKilledMidSection,
         [&] {
             Records many;
             for (int i = 0; i < 20000; ++i) many.push_back(std::to_string(100000 + i) + " big");
             ASSERT_EQ(ziinit(), 0);
             makeFile("big.zor", 6, many);
             ziexit();
         },
         1, "dranit:Error reading 127.0.0.1:big.zor" + network + "connection to file server 127.0.0.1",
         true,
         [&](const Outcome& r) {
             EXPECT_NE(r.err.find("\ndranit:Section big dropped from m.seq; not all of its "
                                  "records could be read.\n"),
                       std::string::npos)
                 << r.err;
             // The archive holds whole sections only: big is not among them.
             unsigned at = 0;
             std::string expected = oneKeySection("a1", 250, 4, kA1, at);
             expected += oneKeySection("b1", 250, 4, kB1, at);
             EXPECT_EQ(testenv::readFile("m.seq"), expected + hex("00 00"));
         }},
        {"a wildcard that meets a dangling link", mirtel + " -n 'dang*'",
         [] { ASSERT_EQ(symlink("gone.zor", "dang.zor"), 0); }, 1,
         "mirtel: Error analysing dang.zor; FS_EFILEABSENT: File does not exist.\n"
         "[148 - File not found, or not a file that can be opened].\n", false,
         noAfter},
        {"two messages, each on its line", dranit + " -n /dev/full a1.zor", none, 1,
         "dranit:Error opening /dev/full; Not a regular file.\n"
         "dranit:Error accessing '/dev/full';\n",
         false, noAfter},
        {"a one-letter host", "ZORVIK_FSI_PORT=abc " + mirtel + " -n a:cust.zor ./a:cust.zor",
         [] { ASSERT_TRUE(testenv::writeFile("a:cust.zor", testenv::readFile("a1.zor"))); }, 1,
         "mirtel: Error analysing a:cust.zor" + network, true,
         [](const Outcome& r) {
             EXPECT_EQ(r.out.rfind("./a:cust.zor: key length: 4", 0), 0u) << r.out;
         }},
        {"an unknown host", mirtel + " -n nosuchhost.invalid:a1.zor", none, 1,
         "mirtel: Error analysing nosuchhost.invalid:a1.zor" + network +
             "unknown host nosuchhost.invalid].\n",
         false, noAfter},
        {"a host with blanks", mirtel + " -n ' localhost :a1.zor'", none, 1,
         "mirtel: Error analysing  localhost :a1.zor" + network +
             "host name \" localhost \" has blanks around it].\n",
         false, noAfter},
        {"a port setting that is no port", "ZORVIK_FSI_PORT=abc " + dranit + " -n o.seq 127.0.0.1:a1.zor",
         none, 1,
         "dranit:Error analysing 127.0.0.1:a1.zor" + network +
             "port setting \"abc\" is not a port].\n",
         false, [](const Outcome&) { EXPECT_NE(access("o.seq", F_OK), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        const Outcome r = testenv::runCommand(c.command);
        EXPECT_EQ(r.status, c.status);
        if (c.partial) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        c.after(r);
    }
}

// Another user's program cannot use the engine this user runs in the namespace: it says so
// and what to do, and leaves the engine alone.
TEST_F(ProgramsOnIsamFiles, AnotherUsersEngineIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as a second user";
    ASSERT_EQ(ziinit(), 0);  // this process's engine holds the namespace
    const Outcome r = testenv::runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                          std::string(MIRTEL_PROGRAM) + " -n a1.zor");
    EXPECT_EQ(r.status, 1);
    const char* space = std::getenv("ZORVIK_IPC_NAMESPACE");
    EXPECT_EQ(r.err, "mirtel: Cannot connect to ZOR-ISAM driver; Error code 10022.\n"
                     "[shared memory of namespace " + std::string(space ? space : "zorvik") +
                         " belongs to another user or group; use a namespace of your own "
                         "(ZORVIK_IPC_NAMESPACE) or share the group].\n");
    // The engine here goes on.
    const int h = ziopen("a1.zor", 0);
    EXPECT_GE(h, 0);
    if (h >= 0) {
        EXPECT_EQ(ziclose(h), 0);
    }
    ziexit();
}
