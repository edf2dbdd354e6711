// The built vexlo as a user runs a batch extraction from a shell with no display: all
// sections or those matching a pattern, a failure with its text on standard error and a
// non-zero status, a target folder that cannot be made, and a batch run that cannot start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "archive/document_rules.h"
#include "archive/transfer.h"
#include "archive_bytes.h"
#include "child_process.h"
#include "isam/zi.h"
#include "job_recorder.h"
#include "test_env.h"
#include "isam_files.h"
#include "platform/file_lock.h"

using namespace zorvik::isam;

namespace {

using testenv::Outcome;

Outcome run(const std::string& program, const std::string& arguments,
            const std::string& environment = "-u QT_QPA_PLATFORM") {
    return testenv::runCommand("env -u DISPLAY -u WAYLAND_DISPLAY " + environment + " " +
                               program + " " + arguments);
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class BatchExtraction : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(testenv::makeDir("batch").c_str()), 0);
        ASSERT_EQ(ziinit(), 0);
        makeIsamFile("cust.zor", 6, cust);
        makeIsamFile("orders.zor", 6, orders);
        ziexit();
        Outcome made = run(DRANIT_PROGRAM, "-n sample.seq '*.zor' >/dev/null");
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(ziinit(), 0);
    }
    void TearDown() override { ziexit(); }

    const Records cust = sampleRecords(120, 6, 'c');
    const Records orders = sampleRecords(45, 6, 'o');
};

TEST_F(BatchExtraction, ExtractsEverySectionOrThoseThatMatchAndEnds) {
    Outcome all = run(VEXLO_PROGRAM, "-e sample.seq -f ZOR-ISAM -t out");
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(readIsamFile("out/cust.zor"), cust);
    EXPECT_EQ(readIsamFile("out/orders.zor"), orders);

    Outcome some = run(VEXLO_PROGRAM, "-e:sample.seq -f=zor-isam -t 'some/deeper/o*.zor'");
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(readIsamFile("some/deeper/orders.zor"), orders);
    EXPECT_FALSE(exists("some/deeper/cust.zor"));

    // A pattern that matches nothing says so; nothing to do is no failure.
    Outcome none = run(VEXLO_PROGRAM, "-e sample.seq -f ZOR-ISAM -t 'none/x*.zor'");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "vexlo: No section matches 'x*.zor'.\n");

    // The run keeps the profile as an interactive one does.
    const std::string profile = testenv::readFile(testenv::configHome() + "/zorvik/vexlo.ini");
    EXPECT_NE(profile.find("File1=" + testenv::root()), std::string::npos) << profile;
    EXPECT_NE(profile.find("[Operation]\nMaxAddFiles=500"), std::string::npos) << profile;
}

TEST_F(BatchExtraction, AFailureShowsItsTextOnStandardErrorAndFails) {
    unsigned at = 0;
    const std::string crafted = oneKeySection("../escape", 20, 2, {"k1 record"}, at) + hex("00 00");
    ASSERT_TRUE(testenv::writeFile("crafted.seq", crafted));
    ASSERT_EQ(mkdir("inside", 0777), 0);
    Outcome r = run(VEXLO_PROGRAM, "-e crafted.seq -f ZOR-ISAM -t inside");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid section name"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("escape.zor"));

    ASSERT_TRUE(testenv::writeFile("afile", "x"));
    Outcome refused = run(VEXLO_PROGRAM, "-e sample.seq -f ZOR-ISAM -t afile/sub");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vexlo: Unable to create directory:'afile/sub/'.\n");
    EXPECT_EQ(readIsamFile("cust.zor"), cust) << "nothing is extracted into the current folder";
    // A file where the folder should be is named as such, with or without the '/'.
    for (const char* given : {"afile", "afile/"}) {
        Outcome inTheWay = run(VEXLO_PROGRAM, std::string("-e sample.seq -f ZOR-ISAM -t ") + given);
        EXPECT_EQ(inTheWay.status, 1);
        EXPECT_EQ(inTheWay.err, "vexlo: File exists with name of directory:'afile'.\n") << given;
    }

    // A batch extraction that cannot run ends with the reason: with no display there is
    // no window to fall back to.
    Outcome missing = run(VEXLO_PROGRAM, "-e missing.seq -f ZOR-ISAM -t out");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "vexlo: Error opening missing.seq; No such file or directory.\n");
    Outcome unknown = run(VEXLO_PROGRAM, "-e sample.seq -f ISAM -t out");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "vexlo: No driver for file type ISAM.\n");
    EXPECT_FALSE(exists("out/cust.zor"));

    const std::string cut = testenv::readFile("sample.seq").substr(0, 300);
    ASSERT_TRUE(testenv::writeFile("cut.seq", cut));
    Outcome damaged = run(VEXLO_PROGRAM, "-e cut.seq -f ZOR-ISAM -t fromcut");
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("cut.seq"), std::string::npos) << damaged.err;
}

// A batch extraction of an archive that ends early (a killed Add, a copy still under way)
// extracts its whole sections and fails with the reason, and leaves every byte of the
// archive as it was.
TEST_F(BatchExtraction, AnArchiveThatEndsEarlyIsExtractedAsFarAsItIsWholeAndNeverWritten) {
    const std::string sample = testenv::readFile("sample.seq");
    const std::string whole = sample.substr(0, sample.size() - 2);
    int i = 0;
    for (const UnfinishedArchive& u : unfinishedArchives(whole)) {
        SCOPED_TRACE(u.what);
        const std::string name = "early" + std::to_string(++i);
        ASSERT_TRUE(testenv::writeFile(name + ".seq", u.bytes));
        const Outcome r = run(VEXLO_PROGRAM, "-e " + name + ".seq -f ZOR-ISAM -t " + name);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("vexlo: Error reading " + name + ".seq; ", 0), 0u) << r.err;
        EXPECT_EQ(testenv::readFile(name + ".seq"), u.bytes);
        if (u.keepsWhole) {
            EXPECT_EQ(readIsamFile(name + "/cust.zor"), cust);
            EXPECT_EQ(readIsamFile(name + "/orders.zor"), orders);
        } else {
            EXPECT_FALSE(exists(name + "/cust.zor"));
        }
    }
}

// Bytes after the final terminator (zero bytes, another archive joined behind), and a
// section that does not match its header (its record count, or a record's length byte,
// changed): the run restores what is whole and fails with the reason, and never writes the
// archive.
TEST_F(BatchExtraction, BytesAfterTheEndOrASectionUnlikeItsHeaderFailTheRunWithTheReason) {
    const std::string sample = testenv::readFile("sample.seq");
    ASSERT_EQ(sample.substr(2, 4), "cust");
    std::string counted = sample;
    counted[18] = char(counted[18] + 1);  // the low byte of cust's record count
    std::string flipped = sample;
    const std::size_t firstRecord = 2 + 29 + 2 + 6;  // after cust's header and key definition
    flipped[firstRecord + 1] = char(std::uint8_t(flipped[firstRecord + 1]) ^ 0xFF);
    const struct {
        const char* name;
        std::string bytes;
        std::string said;  // the start of standard error
        bool custRestored;
    } cases[] = {
        {"zeros", sample + zeros(4096),
         "vexlo: Error reading zeros.seq; 4096 zero bytes follow its final terminator: only the "
         "sections before them are listed.\n",
         true},
        {"joined", sample + sample,
         "vexlo: Error reading joined.seq; " + std::to_string(sample.size()) +
             " bytes follow its final terminator at offset " + std::to_string(sample.size() - 2) +
             " (another archive joined to it, or damage): only the sections before them are "
             "listed.\n",
         true},
        {"counted", counted,
         "vexlo: Error reading counted.seq; Section \"cust\" does not match its header (121 "
         "records ending at offset ",
         false},
        {"flipped", flipped, "vexlo: Error reading flipped.seq; ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        ASSERT_TRUE(testenv::writeFile(name + ".seq", c.bytes));
        const Outcome r = run(VEXLO_PROGRAM, "-e " + name + ".seq -f ZOR-ISAM -t " + name);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, c.said.size()), c.said) << r.err;
        EXPECT_EQ(testenv::readFile(name + ".seq"), c.bytes);
        if (c.custRestored) {
            EXPECT_EQ(readIsamFile(name + "/cust.zor"), cust);
            EXPECT_EQ(readIsamFile(name + "/orders.zor"), orders);
        } else {
            EXPECT_FALSE(exists(name + "/cust.zor"));
        }
    }
}

// Sections extracted into Btrieve files over the stand-in record manager, exported again
// and extracted once more: the two archives of the Btrieve files are equal byte for byte,
// and the records come back into native ISAM files as they went out.
TEST_F(BatchExtraction, ARoundTripThroughBtrieveFilesKeepsEveryByte) {
    const std::string btrieve = std::string("LD_LIBRARY_PATH=") + BTRV_STANDIN_DIR;
    Outcome first = run(VEXLO_PROGRAM, "-e sample.seq -f Btrieve -t bt1", btrieve);
    ASSERT_EQ(first.status, 0) << first.err;
    Outcome exported = run(DRANIT_PROGRAM, "-n -fBtrieve bt1.seq 'bt1/*'", btrieve);
    ASSERT_EQ(exported.status, 0) << exported.err;
    Outcome second = run(VEXLO_PROGRAM, "-e bt1.seq -f btrieve -t bt2", btrieve);
    ASSERT_EQ(second.status, 0) << second.err;
    Outcome again = run(DRANIT_PROGRAM, "-n -fBtrieve bt2.seq 'bt2/*'", btrieve);
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string bytes = testenv::readFile("bt1.seq");
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_EQ(testenv::readFile("bt2.seq"), bytes);

    Outcome back = run(VEXLO_PROGRAM, "-e bt2.seq -f ZOR-ISAM -t back", btrieve);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(readIsamFile("back/cust.zor"), cust);
    EXPECT_EQ(readIsamFile("back/orders.zor"), orders);
}

// A batch run on a platform chosen beforehand (a headless machine with the offscreen
// platform set, no runtime folder) has on standard error only its own message, and one
// that cannot run ends instead of waiting in a window nobody sees.
TEST_F(BatchExtraction, StandardErrorHoldsOnlyTheRunsOwnMessages) {
    const std::string headless = "-u XDG_RUNTIME_DIR QT_QPA_PLATFORM=offscreen";
    ASSERT_TRUE(testenv::writeFile("afile", "x"));
    Outcome refused = run(VEXLO_PROGRAM, "-e sample.seq -f ZOR-ISAM -t afile/sub", headless);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vexlo: Unable to create directory:'afile/sub/'.\n");
    Outcome missing = run(VEXLO_PROGRAM, "-e missing.seq -f ZOR-ISAM -t out", headless);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "vexlo: Error opening missing.seq; No such file or directory.\n");
}

// Records of variable length up to the file's maximum go into a Btrieve file and come
// back, and the file takes room in proportion to its records.
TEST_F(BatchExtraction, LongRecordsFitABtrieveFileThatGrowsWithItsData) {
    Records big;
    size_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
        big.push_back(zitest::record(i * 10, 6, i % 10 == 0 ? 3500 : 40 + i % 50, 'b'));
        bytes += big.back().size();
    }
    const int h = zicreat("big.zor", 0644, 6, 4000);
    ASSERT_GE(h, 0) << zierrno();
    for (const auto& r : big) ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
    ASSERT_EQ(ziclose(h), 0);
    ziexit();
    Outcome made = run(DRANIT_PROGRAM, "-n big.seq big.zor >/dev/null");
    ASSERT_EQ(made.status, 0) << made.err;

    const std::string btrieve = std::string("LD_LIBRARY_PATH=") + BTRV_STANDIN_DIR;
    Outcome in = run(VEXLO_PROGRAM, "-e big.seq -f Btrieve -t bt", btrieve);
    ASSERT_EQ(in.status, 0) << in.err;
    struct stat st {};
    ASSERT_EQ(stat("bt/big.btr", &st), 0);
    EXPECT_LT(static_cast<size_t>(st.st_size), 2 * bytes + 8192);
    Outcome out = run(DRANIT_PROGRAM, "-n -fBtrieve bt.seq bt/big.btr", btrieve);
    ASSERT_EQ(out.status, 0) << out.err;
    Outcome back = run(VEXLO_PROGRAM, "-e bt.seq -f ZOR-ISAM -t back", btrieve);
    ASSERT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(ziinit(), 0);
    EXPECT_EQ(readIsamFile("back/big.zor"), big);
}

TEST_F(BatchExtraction, AnArchiveOnTheCommandLineThatCannotBeOpenedEndsTheProgram) {
    Outcome r = run(VEXLO_PROGRAM, "missing.out", "QT_QPA_PLATFORM=offscreen");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error opening missing.out;"), std::string::npos) << r.err;
    // A -e archive that is not there is no batch run: the plain argument is opened.
    Outcome notBatch = run(VEXLO_PROGRAM, "-e missing.out -f ZOR-ISAM gone.out", "QT_QPA_PLATFORM=offscreen");
    EXPECT_EQ(notBatch.status, 1);
    EXPECT_NE(notBatch.err.find("Error opening gone.out;"), std::string::npos) << notBatch.err;
}

// A batch run needs no screen: a display that does not answer (a stale DISPLAY inherited
// by a cron job or an ssh session) is as good as none.
TEST_F(BatchExtraction, ADisplayThatDoesNotAnswerIsNoneForABatchRun) {
    Outcome r = run(VEXLO_PROGRAM, "-e sample.seq -f ZOR-ISAM -t out", "-u QT_QPA_PLATFORM DISPLAY=:9876");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readIsamFile("out/cust.zor"), cust);
    EXPECT_EQ(readIsamFile("out/orders.zor"), orders);
}

// A window without a screen: a clear reason and status 1, never an abort.
TEST_F(BatchExtraction, AWindowWithoutADisplayEndsWithTheReason) {
    for (const char* environment : {"-u QT_QPA_PLATFORM", "-u QT_QPA_PLATFORM DISPLAY=:9876"}) {
        for (const char* arguments : {"sample.seq", "-E"}) {
            Outcome r = run(VEXLO_PROGRAM, arguments, environment);
            EXPECT_EQ(r.status, 1) << environment << " " << arguments;
            EXPECT_NE(r.err.find("vexlo: Cannot open a window:"), std::string::npos) << r.err;
        }
    }
}

// What a batch extraction does to the data files it replaces, from a shell. Each is left
// whole or as it was, keeps what it was reached through (a symbolic link stays a link to
// the file it led to), its owner, group and permissions; a failed write says it was a
// write; a folder on a file server is refused before anything is made; and no work file
// stays behind.
TEST_F(BatchExtraction, DataFilesAreReplacedWholeWhereTheyLiveWithTheirOwnerAndMode) {
    const bool root = geteuid() == 0;
    auto owner = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_uid) + ":" +
                                                  std::to_string(st.st_gid) + " " +
                                                  std::to_string(st.st_mode & 07777)
                                            : std::string("none");
    };
    auto workFilesIn = [](const std::string& dir) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            n += e.path().filename().string()[0] == '.';
        }
        return n;
    };
    const Records older = sampleRecords(3000, 6, 'z');
    // The section's records take the place of those of the same keys.
    Records merged = cust;
    merged.insert(merged.end(), older.begin() + std::ptrdiff_t(cust.size()), older.end());
    struct Case {
        const char* what;
        std::string setUp;    // a shell command run first (the existing file is made before)
        const char* limits;   // shell settings of the run
        const char* target;
        int status;
        const char* err;      // a part of standard error ("" for none at all)
        const char* dataFile; // the file the section replaces, where it lives
        bool replaced;
    } cases[] = {
        {"a link to a data file", "mkdir -p lnk && ln -s ../real/cust.zor lnk/cust.zor", "",
         "'lnk/c*.zor'", 0, "", "real/cust.zor", true},
        {"another user's data file", root ? "chown 65534:65534 own/cust.zor" : "true", "",
         "'own/c*.zor'", 0, "", "own/cust.zor", true},
        {"a disk that is full for the copy", "true", "trap '' XFSZ; ulimit -f 64;",
         "'full/c*.zor'", 1, "Error writing the copy of full/cust.zor; ", "full/cust.zor",
         false},
    };
    for (const Case& c : cases) {
        const std::string file = c.dataFile;
        const std::string dir = file.substr(0, file.rfind('/'));
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0) << c.what;
        makeIsamFile(file, 6, older);
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        ASSERT_EQ(std::system(c.setUp.c_str()), 0) << c.what;
        const std::string before = owner(file);
        const std::string bytes = testenv::readFile(file);
        struct stat was {};
        ASSERT_EQ(stat(file.c_str(), &was), 0);
        ziexit();
        const Outcome r = testenv::runCommand(std::string(c.limits) +
                                              " env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                              VEXLO_PROGRAM + " -e sample.seq -f ZOR-ISAM -t " + c.target);
        ASSERT_EQ(ziinit(), 0);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        if (c.err[0] == '\0') {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        }
        struct stat now {};
        ASSERT_EQ(stat(file.c_str(), &now), 0);
        if (c.replaced) {
            EXPECT_EQ(readIsamFile(file), merged) << c.what;
            // Replaced by a whole new file, never changed in place.
            EXPECT_NE(now.st_ino, was.st_ino) << c.what;
        } else {
            EXPECT_EQ(testenv::readFile(file), bytes) << c.what;
        }
        EXPECT_EQ(owner(file), before) << c.what;
        EXPECT_EQ(workFilesIn(dir), 0) << c.what;
    }
    struct stat st {};
    ASSERT_EQ(lstat("lnk/cust.zor", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(workFilesIn("lnk"), 0);

    // A folder on a file server: refused at once, and no local folder of that name is made.
    for (const char* server : {"127.0.0.1:sub/", "'\\\\host\\share\\'"}) {
        const Outcome r = run(VEXLO_PROGRAM, std::string("-e sample.seq -f ZOR-ISAM -t ") + server);
        EXPECT_EQ(r.status, 1) << server;
        EXPECT_NE(r.err.find("is on a file server; files can only be extracted to a local folder."),
                  std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(exists("127.0.0.1:sub"));
    EXPECT_FALSE(exists("\\\\host\\share\\"));
}

// A data file this user may only read is not replaced, though the folder would let the
// user put a new file in its place.
TEST_F(BatchExtraction, ADataFileThisUserMayOnlyReadIsNotReplaced) {
    ASSERT_EQ(mkdir("theirs", 0777), 0);
    makeIsamFile("theirs/cust.zor", 6, orders);
    ziexit();
    ASSERT_EQ(chmod("theirs/cust.zor", 0444), 0);
    const std::string before = testenv::readFile("theirs/cust.zor");
    const testenv::ReadOnlyUser user((std::filesystem::current_path() / "theirs").string());
    if (!user.problem().empty()) GTEST_SKIP() << user.problem();
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir("config", 0777), 0);
        ASSERT_EQ(chmod("config", 0777), 0);
        ASSERT_EQ(chmod("sample.seq", 0644), 0);
    }
    const std::string as =
        user.prefix("XDG_CONFIG_HOME=" + (std::filesystem::current_path() / "config").string());
    Outcome r = run(as + VEXLO_PROGRAM, "-e sample.seq -f ZOR-ISAM -t theirs");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error opening theirs/cust.zor; " + std::string(std::strerror(EACCES))),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testenv::readFile("theirs/cust.zor"), before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("theirs")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"cust.zor"});
    ASSERT_EQ(ziinit(), 0);
}

// One writer per archive: while one vexlo has the archive open for writing, another
// document on it is read-only and dranit will not replace it; once that vexlo is gone
// (killed), both may again.
TEST_F(BatchExtraction, AnArchiveOpenForWritingInOneProgramIsReadOnlyForOthers) {
    const std::string before = testenv::readFile("sample.seq");
    {
        testchild::ChildProcess writer(VEXLO_PROGRAM, {"sample.seq"}, {"QT_QPA_PLATFORM=offscreen"});
        bool locked = false;
        for (int i = 0; i < 600 && !locked; ++i) {
            locked = platform::isLockedForWriting("sample.seq");
            if (!locked) ::usleep(50000);
        }
        ASSERT_TRUE(locked) << "vexlo did not open the archive";

        SeqArchive second;
        ASSERT_EQ(openArchiveFile(second, "sample.seq"), 1);
        EXPECT_FALSE(canAddFiles(second));
        second.Clear();

        Outcome replace = run(DRANIT_PROGRAM, "-n sample.seq '*.zor'");
        EXPECT_NE(replace.status, 0);
        EXPECT_NE((replace.out + replace.err).find("Cannot use sample.seq as outfile; It is in use."),
                  std::string::npos)
            << replace.out << replace.err;
        EXPECT_EQ(testenv::readFile("sample.seq"), before);
        writer.kill();
    }
    SeqArchive alone;
    ASSERT_EQ(openArchiveFile(alone, "sample.seq"), 1);
    EXPECT_TRUE(canAddFiles(alone));
    alone.Clear();
    Outcome replace = run(DRANIT_PROGRAM, "-n sample.seq '*.zor' >/dev/null");
    EXPECT_EQ(replace.status, 0) << replace.err;
}

// What another program does to sample.seq between a writer's open of it and its lock:
// dranit writing a new archive there (it renames it over the old one), as many times as
// g_replacements says.
int g_replacements = 0;
void dranitBeforeTheLock(const char* path) {
    if (g_replacements == 0) return;
    --g_replacements;
    Outcome r = run(DRANIT_PROGRAM, std::string("-n ") + path + " cust.zor >/dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
}

// An Add opens the archive, then locks it: whatever dranit put at the name in between,
// the Add writes into the archive at the name, never into the file dranit removed; a name
// replaced at every open is refused with the reason, and so is the emptying of one by New
// Archive, which empties the file at the name.
TEST_F(BatchExtraction, AWriterLocksTheArchiveAtTheNameThatDranitReplacedBeforeTheLock) {
    platform::setBeforeWriteLockForTests(dranitBeforeTheLock);
    g_replacements = 1;
    SeqArchive archive;
    ASSERT_EQ(openArchiveFile(archive, "sample.seq"), 1);
    EXPECT_EQ(g_replacements, 0);
    JobRecorder sink;
    ASSERT_EQ(readToc(archive, sink), 0);
    afterTocRead(archive, 0);
    ASSERT_TRUE(canAddFiles(archive));
    ASSERT_EQ(archive.Size(), 1u) << "the archive dranit wrote holds cust.zor alone";
    COperationJob add;
    add.worker = AddThread;
    add.archive = &archive;
    add.files = {"orders.zor"};
    add.fileTypeName = "ZOR-ISAM";
    add.flags = kToolProgress;
    add.progressInterval = 1;
    sink = JobRecorder{};
    runJob(add, sink);
    EXPECT_EQ(sink.Finished(), 0) << sink.shown;
    archive.Clear();
    Outcome both = run(VEXLO_PROGRAM, "-e sample.seq -f ZOR-ISAM -t out");
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(readIsamFile("out/cust.zor"), cust);
    EXPECT_EQ(readIsamFile("out/orders.zor"), orders) << "the section the Add reported is there";

    // What each of dranit's runs leaves at the name, which nothing else writes to.
    Outcome alone = run(DRANIT_PROGRAM, "-n cust.seq cust.zor >/dev/null");
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::string dranits = testenv::readFile("cust.seq");
    g_replacements = 1000;
    SeqArchive refused;
    EXPECT_EQ(openArchiveFile(refused, "sample.seq"), 0);
    EXPECT_EQ(popMessage().value_or(""),
              "Error opening sample.seq; Another program replaced it each time it was opened.");
    EXPECT_TRUE(testenv::readFile("sample.seq") == dranits);
    PromptRecorder boxes;
    boxes.yes = true;
    EXPECT_EQ(createNewArchiveFile("sample.seq", boxes), 0);
    EXPECT_EQ(boxes.texts.back(),
              "Unable to create sample.seq. Another program replaced it each time it was opened.");
    EXPECT_TRUE(testenv::readFile("sample.seq") == dranits);

    g_replacements = 1;
    EXPECT_EQ(createNewArchiveFile("sample.seq", boxes), 1);
    EXPECT_EQ(testenv::readFile("sample.seq"), "") << "the file at the name is emptied";
    platform::setBeforeWriteLockForTests(nullptr);
}

}  // namespace
