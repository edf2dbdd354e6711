// The trace "fsitrace.log" and the guarded allocator.
#include "srcfs/fsi_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_driver.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_alloc.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"
#include "test_env.h"

namespace {

// Each test works in its own fresh directory, so fsitrace.log never carries over from another
// test. Fake driver 4 is installed for the attaches made here.
class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(testenv::makeDir("trace").c_str()), 0);
        fake::install(4);
        fake::reset();
    }
    void TearDown() override {
        // FSITRACE is read at fsiInit, so it is cleared to keep this test's setting away from
        // later tests.
        unsetenv("FSITRACE");
        fake::uninstallAll();
    }

    // One use of the interface from fsiInit to FS_QUIT with FSITRACE set to `classes`; the
    // first request (an unknown service) opens the log. Returns the log and removes it.
    static std::string session(const char* classes, const std::function<void()>& body) {
        setenv("FSITRACE", classes, 1);
        fsiInit();
        // Service 99 is unknown to the dispatcher. As the first request it opens the log, then
        // writes the UNKNOWN line and a returned-error line.
        fs_serve(99);
        body();
        fsQuit();
        std::string log = testenv::readFile("fsitrace.log");
        // The log is deleted after reading, so each session's text holds only that session's
        // lines.
        unlink("fsitrace.log");
        return log;
    }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has(const std::string& log, const std::string& part) {
    return log.find(part) != std::string::npos;
}

// A typical attach and detach of a ZOR-ISAM file, used as traffic whose trace lines can be
// checked.
void attachAndDetach() {
    uint16_t h = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "a.zor", &h), 0);
    ASSERT_EQ(fsDetach(h), 0);
}

}  // namespace

// FSITRACE is searched for upper-case class words. ERROR, DEBUG and ALLOC each switch on their own
// class. NOERROR turns ERROR on, because the word is found inside it. Lower-case "debug" matches
// nothing, so no class is on and no log file is made.
TEST_F(Trace, SettingSwitchesClassesByWord) {
    struct Case {
        const char* value;
        bool file, debug, alloc, error;
    } cases[] = {
        {"ERROR,DEBUG", true, true, false, true},
        {"ALLOC", true, false, true, false},
        {"NOERROR", true, false, false, true},  // the word may stand anywhere
        {"debug", false, false, false, false},  // words are upper case
    };
    for (const Case& c : cases) {
        std::string log = session(c.value, [] {
            attachAndDetach();
            void* p = nullptr;
            // Forces the next allocation to fail, so fsMalloc writes an ERROR line that gives the
            // requested byte count.
            fsiFailAllocationForTests(1);
            EXPECT_EQ(fsMalloc(&p, 10), FS_EMEMORY);
        });
        EXPECT_EQ(!log.empty(), c.file) << c.value;
        EXPECT_EQ(has(log, "... DEBUG   ... traceService   : fs_serve (service = FS_ATTACH"),
                  c.debug)
            << c.value;
        EXPECT_EQ(has(log, "... ALLOC   ... fsMalloc       : Allocated "), c.alloc) << c.value;
        EXPECT_EQ(has(log, "*** ERROR   *** fsMalloc       : Malloc failure (10 bytes).\n"),
                  c.error)
            << c.value;
    }
}

// The DEBUG lines of a session must appear in this order, though other lines may come between
// them. The first and last lines must be the start and finish stamps.
TEST_F(Trace, DebugLinesOfASession) {
    std::string log = session("DEBUG", [] {
        uint16_t h = 0;
        ASSERT_EQ(fake::attach("ZOR-ISAM", "a.zor", &h, FS_RDACCESS | FS_RDSHARE | FS_OPTIMISE), 0);
        char record[16] = "KEY\x01rest";
        FsRequest rq;
        rq.buffer = rq.key = record;
        uint16_t size = sizeof record, length = 0;
        ASSERT_EQ(fsRead(h, FS_GE | FS_LOCK, &rq, &size, &length), 0);
        ASSERT_EQ(fsRead(h, FS_NEXT, &rq, &size, &length), 0);
        // Handle 7 was never attached. The trace line shows "?" for the driver, -1 for the
        // filesystem handle and (null) for the name, and a returned-error line follows it.
        EXPECT_EQ(fsDetach(7), FS_EUNATTACHED);
    });
    const char* expected[] = {
        "... DEBUG   ... traceService   : fs_serve (service = UNKNOWN).",
        "... DEBUG   ... fs_serve       : *** Returning fs error 10005 ***",
        "... DEBUG   ... traceService   : fs_serve (service = FS_ATTACH, driver = ZOR-ISAM, "
        "filename = "
        "a.zor, mode = FS_RDACCESS+FS_RDSHARE+FS_OPTIMISE).",
        "... DEBUG   ... fs_serve       : fsi handle = 1 [ driver handle = 100 ].",
        "... DEBUG   ... traceService   : fs_serve (service = FS_READ, fsHandle = 1 [driver = "
        "ZOR-ISAM, "
        "filesystem handle = 100, filename = a.zor], mode = FS_GE+FS_LOCK, key=KEY.rest..).",
        "... DEBUG   ... traceService   : fs_serve (service = FS_READ, fsHandle = 1 [driver = "
        "ZOR-ISAM, "
        "filesystem handle = 100, filename = a.zor], mode = FS_NEXT).",
        "... DEBUG   ... traceService   : fs_serve (service = FS_DETACH, fsHandle = 7 [driver = ?, "
        "filesystem handle = -1, filename = (null)]).",
        "... DEBUG   ... fs_serve       : *** Returning fs error 10006 ***",
        "... DEBUG   ... traceService   : fs_serve (service = FS_QUIT).",
    };
    std::vector<std::string> lines = linesOf(log);
    size_t at = 0;
    // The search index carries over from one expected line to the next. A line that appears only
    // before its predecessor is therefore reported as missing.
    for (const char* line : expected) {
        while (at < lines.size() && lines[at] != line) ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << line;
    }
    // The stamp holds a three-letter weekday and month, a day padded to two characters, a time and
    // a four-digit year, and ends with a full stop.
    std::regex start(
        R"(:-\) FSI-TRACE: Started logging at [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] )"
        R"(\d\d:\d\d:\d\d \d{4}\.)");
    std::regex finish(
        R"(:-\( FSI-TRACE: Finished logging at [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] )"
        R"(\d\d:\d\d:\d\d \d{4}\.)");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines.front(), start)) << lines.front();
    EXPECT_TRUE(std::regex_match(lines.back(), finish)) << lines.back();
    EXPECT_FALSE(has(log, "WARNING")) << log;
}

// The log is created with mode 0600. When a symbolic link stands in its place, it is not opened. A
// message goes to stderr instead, every class is turned off, and the link's target is left as it
// was.
TEST_F(Trace, LogIsPrivateAndNeverFollowsALink) {
    session("ERROR", [] {});
    std::string log = session("ERROR", [] {});  // a new stretch is appended
    // With only ERROR on and no errors, a session writes just its start and finish lines.
    EXPECT_EQ(linesOf(log).size(), 2u);
    session("ERROR", [] {
        struct stat st {};
        ASSERT_EQ(stat("fsitrace.log", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    });

    ASSERT_TRUE(testenv::writeFile("elsewhere", "kept\n"));
    ASSERT_EQ(symlink("elsewhere", "fsitrace.log"), 0);
    testing::internal::CaptureStderr();
    setenv("FSITRACE", "DEBUG", 1);
    fsiInit();
    fs_serve(99);
    // The log could not be opened, so DEBUG reports off even though FSITRACE asks for it.
    EXPECT_FALSE(traceOn(FsTraceClass::Debug));  // no log: every class off
    fsQuit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "traceSet: Unable to open tracefile \"fsitrace.log\"; Check file permissions and "
              "re-try.\n");
    EXPECT_EQ(testenv::readFile("elsewhere"), "kept\n");
}

// Two threads write to one log at once. Every line must match exactly one of the whole-line
// patterns, so a line split or merged by the other thread would fail.
TEST_F(Trace, ThreadsWriteWholeLines) {
    setenv("FSITRACE", "DEBUG", 1);
    auto work = [] {
        fsiInit();
        for (int i = 0; i < 200; ++i) fs_serve(99);
        fsQuit();
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    std::regex whole(
        R"((\.\.\. DEBUG   \.\.\. (traceService   : fs_serve \(service = )"
        R"((UNKNOWN|FS_QUIT|FS_DETACH, fsHandle = 0 \[.*\])\)\.|)"
        R"(fs_serve       : \*\*\* Returning fs error 10005 \*\*\*|traceEnd       : .*))|)"
        R"(:-[)(] FSI-TRACE: .*)");
    std::vector<std::string> lines = linesOf(testenv::readFile("fsitrace.log"));
    // Per thread: start, 200 x 2, quit, the pseudo-file's detach, peak, finish.
    EXPECT_EQ(lines.size(), 2u * (1 + 400 + 2 + 2));
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// Each case runs a session with DEBUG and ERROR on. None may leave a WARNING, since the
// end-of-trace balance must match, and none may report an invalid pointer. Some cases also require
// particular lines.
TEST_F(Trace, GuardedAllocatorKeepsAnHonestBalance) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::vector<std::string> expect;  // parts every one of which the log must hold
        bool warnings;
    };
    const Case cases[] = {
        {"attach, detach, quit", attachAndDetach, {}, false},
        {"reallocation",
         [] {
             char* p = nullptr;
             ASSERT_EQ(fsMalloc(&p, 10), 0);
             ASSERT_EQ(fsRealloc(&p, 100), 0);
             fsiFailAllocationForTests(1);
             // A failed reallocation leaves the 100-byte block in place, which is why p[99] may
             // still be written and the block freed.
             ASSERT_EQ(fsRealloc(&p, 200), FS_EMEMORY);  // the old block stays good
             p[99] = 'x';
             fsFree(p);
         },
         {"*** ERROR   *** fsRealloc      : Realloc failure (200 bytes)."},
         false},
        {"blocks beyond 64 KiB",
         [] {
             void* big = nullptr;
             void* small = nullptr;
             ASSERT_EQ(fsMalloc(&big, 70000), 0);
             ASSERT_EQ(fsMalloc(&small, 10), 0);
             fsFree(small);
             fsFree(big);
         },
         {},
         false},
        {"overrun",
         [] {
             char* p = nullptr;
             ASSERT_EQ(fsMalloc(&p, 8), 0);
             // The overrun is found when the block is freed. It is reported with the block's
             // address and its size of 8.
             p[8] = 'X';  // one byte past the caller's bytes, onto the guard
             fsFree(p);
         },
         {": Memory overrun detected for address ", ", size 8."},
         false},
    };
    for (const Case& c : cases) {
        std::string log = session("DEBUG,ERROR", c.body);
        for (const std::string& part : c.expect)
            EXPECT_TRUE(has(log, part)) << c.name << "\n" << log;
        EXPECT_EQ(has(log, "WARNING"), c.warnings) << c.name << "\n" << log;
        EXPECT_FALSE(has(log, "invalid pointer")) << c.name << "\n" << log;
    }

    void* leaked = nullptr;
    // The 10-byte block is still allocated at FS_QUIT. The end-of-trace counts therefore differ by
    // one allocation, and 10 bytes are reported as unfreed.
    std::string log = session("DEBUG", [&leaked] { ASSERT_EQ(fsMalloc(&leaked, 10), 0); });
    EXPECT_TRUE(has(log,
                    "*** WARNING *** traceEnd       : Total no.of mallocs (3) does not match "
                    "the total no.of frees (2).\n"))
        << log;
    EXPECT_TRUE(has(log, "*** WARNING *** traceEnd       : 10 bytes of memory remain unfreed.\n"))
        << log;
    // Releases the leaked block once the session has ended.
    fsiReleaseRaw(leaked);
}

// The block is obtained while DEBUG is still off, then reallocated and freed after the first
// request has turned DEBUG on. The log must show a normal free with no invalid-pointer report or
// warning, so each block has to be released the way it was obtained.
TEST_F(Trace, BlockIsReleasedInTheModeItWasObtainedIn) {
    setenv("FSITRACE", "DEBUG,ALLOC", 1);
    fsiInit();
    void* plain = nullptr;
    ASSERT_EQ(fsMalloc(&plain, 32), 0);  // before the first request: DEBUG still off
    fs_serve(99);
    ASSERT_TRUE(traceOn(FsTraceClass::Debug));
    ASSERT_EQ(fsRealloc(&plain, 64), 0);
    fsFree(plain);
    fsQuit();
    std::string log = testenv::readFile("fsitrace.log");
    EXPECT_TRUE(has(log, ": Free'd address ")) << log;
    EXPECT_FALSE(has(log, "invalid pointer")) << log;
    EXPECT_FALSE(has(log, "WARNING")) << log;
}

// Each line of the dump shows an offset, up to four groups of four bytes in hex, and then the same
// bytes as text, with unprintable bytes shown as '.'. Twenty bytes take two lines, starting at
// 0000 and 0010. A zero-length dump still writes one line at offset 0000, with a text column of
// dots. That makes five lines in all, counting the start and finish stamps.
TEST_F(Trace, HexDump) {
    std::string log = session("NETWORK", [] {
        const char bytes[] = "0123456789ABCDEF\x01xyz";
        traceHexDump(bytes, 20);
        traceHexDump(bytes, 0);
    });
    std::vector<std::string> lines = linesOf(log);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "0000  30313233 34353637 38394142 43444546 : 0123456789ABCDEF :");
    EXPECT_EQ(lines[2], "0010  0178797a                            : .xyz             :");
    EXPECT_EQ(lines[3], "0000                                      : ................ :");
}

// Mode and type names are joined with '+', and a value with no known name renders as "UNKNOWN". An
// attach mode of 0 renders as an empty string. keyToText replaces unprintable bytes with '.',
// renders a null key as "(null)", and caps its output at 132 characters.
TEST(TraceNames, Renderers) {
    EXPECT_STREQ(recordModeName(0x1002), "FS_GE+FS_LOCK");
    EXPECT_STREQ(recordModeName(11), "FS_PREV");
    EXPECT_STREQ(recordModeName(9), "UNKNOWN");
    EXPECT_STREQ(recordModeName(0x8007), "UNKNOWN");
    EXPECT_STREQ(attachModeName(0x111), "FS_RDACCESS+FS_RDSHARE+FS_OPTIMISE");
    EXPECT_STREQ(attachModeName(0x133),
                 "FS_RDACCESS+FS_WRACCESS+FS_RDSHARE+FS_WRSHARE+FS_OPTIMISE");
    EXPECT_STREQ(attachModeName(0), "");
    EXPECT_STREQ(fileTypeName(0x12), "FS_TEMPORARY+FS_BINSEQ");
    EXPECT_STREQ(fileTypeName(5), "UNKNOWN");
    EXPECT_STREQ(fileTypeName(0x13), "FS_TEMPORARY+FS_RELATIVE");
    EXPECT_STREQ(keyToText("a\tb~\x7f", 5), "a.b~.");
    EXPECT_STREQ(keyToText(nullptr, 5), "(null)");
    EXPECT_EQ(strlen(keyToText(std::string(300, 'k').c_str(), 300)), 132u);
}
