// dranit and mirtel run in-process over the in-memory stand-in driver: command lines,
// usage texts, progress output, listings, messages and exit statuses.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "archive_bytes.h"
#include "console/dranit.h"
#include "console/mirtel.h"
#include "failing_writes.h"
#include "mem_driver.h"
#include "platform/file_lock.h"
#include "failing_syncs.h"
#include "test_env.h"

// dranit's renames in this test program, failed on demand as a failing disk fails them:
// those that would put a new archive (".dranit-...") in the output's place.
namespace renames {
int failWith = 0;  // the errno to fail them with; 0 for none
bool fails(const char* from) {
    if (failWith == 0 || std::strstr(from, ".dranit-") == nullptr) return false;
    errno = failWith;
    return true;
}
}  // namespace renames

extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    return renames::fails(from) ? -1 : real(from, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    using Real = int (*)(int, const char*, int, const char*, unsigned);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    return renames::fails(from) ? -1 : real(fromDir, from, toDir, to, flags);
}

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

using ProgramMain = int (*)(int, char**, std::FILE*, std::FILE*);

Outcome run(ProgramMain program, const char* name, std::vector<std::string> words) {
    std::vector<char*> argv{const_cast<char*>(name)};
    for (auto& w : words) argv.push_back(w.data());
    char* outText = nullptr;
    char* errText = nullptr;
    std::size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    Outcome r;
    r.status = program(int(argv.size()), argv.data(), out, err);
    std::fclose(out);
    std::fclose(err);
    r.out.assign(outText, outSize);
    r.err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
    return r;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Outcome dranit(std::vector<std::string> words) { return run(dranitMain, "dranit", std::move(words)); }
Outcome mirtel(std::vector<std::string> words) { return run(mirtelMain, "mirtel", std::move(words)); }

// Runs dranit with standard output unbuffered into `write` (handed `cookie`), so that the
// test acts at each line the run prints; `out` of the outcome stays empty.
Outcome dranitWatched(void* cookie, ssize_t (*write)(void*, const char*, std::size_t),
                      std::vector<std::string> words) {
    cookie_io_functions_t io{};
    io.write = write;
    std::FILE* out = fopencookie(cookie, "w", io);
    Outcome r;
    if (out == nullptr) return r;
    std::setvbuf(out, nullptr, _IONBF, 0);
    char* errText = nullptr;
    std::size_t errSize = 0;
    std::FILE* err = open_memstream(&errText, &errSize);
    std::vector<char*> argv{const_cast<char*>("dranit")};
    for (auto& w : words) argv.push_back(w.data());
    r.status = dranitMain(int(argv.size()), argv.data(), out, err);
    std::fclose(out);
    std::fclose(err);
    r.err.assign(errText, errSize);
    std::free(errText);
    return r;
}

const std::string kBanner =
    "Copyright (c) Calvaro. All rights reserved.\n"
    "ZORVIK Version   : 5.5000  Revision: 5.5.3\n\n";
const std::string kVersionLine = "Using ZOR-ISAM version 14.02.23.00 dated Jan 25, 2007\n\n";
const std::string kKeyLines =
    "-s<skey>;\n Begin processing at first record with key >= <skey>.\n\n"
    "-e<ekey>;\n Process all records with keys <= <ekey>.\n\n"
    "profile;\n name of isam file(s) to be processed.\n\n";

const std::string kDranitUsage =
    "dranit -------- ZORVIK (R) Create platform independant file from selected database "
    "file(s).\n" + kBanner +
    "usage; dranit [-n] [-o] [-f<filetype>] outfile [-s<skey>] [-e<key>] profile "
    "[-s<skey>] [-e<ekey>] profile ...\n\n"
    "-n;\n Suppress the copyright banner.\n\n"
    "-o;\n Select backward compatibility mode. This causes the sequential\n"
    " output file to be written in ZORVIK 1.5/2.0/2.2 format.\n\n"
    "-f<filetype>;\n Select the origin filetype.\n The default is ZOR-ISAM.\n\n"
    "outfile;\n The name of the sequential file to be created.\n\n" +
    kKeyLines + kVersionLine;

const std::string kMirtelUsage =
    "mirtel -------- ZORVIK (R) Display selected keys in database file(s).\n" + kBanner +
    "usage; mirtel [-n] [-f<filetype>] [-s<skey>] [-e<ekey>] profile [-s<skey>] [-e<ekey>] "
    "profile ...\n\n"
    "-n;\n Suppress the copyright banner.\n\n"
    "-f<filetype>;\n Select the filetype.\n The default is ZOR-ISAM.\n\n" +
    kKeyLines + kVersionLine;

const std::vector<std::string> kCust = {"A001hello!!!", "B002world???"};

// Each test runs in a folder of its own holding the files the stand-in driver serves (the
// wildcard search looks at the folder, the driver at its own table).
class Programs : public ::testing::Test {
protected:
    void SetUp() override {
        memdrv::reset();
        memdrv::install();
        ASSERT_EQ(chdir(testenv::makeDir("run").c_str()), 0);
    }
    memdrv::File& file(const std::string& name, int keyLen, int maxRecLen,
                       const std::vector<std::string>& records,
                       std::uint8_t type = FS_INDEXED) {
        EXPECT_TRUE(testenv::writeFile(name, ""));
        return memdrv::addFile(name, keyLen, maxRecLen, records, type);
    }
};

}  // namespace

TEST_F(Programs, DranitUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{}, ""},
        {{"out.seq"}, ""},
        {{"-n", "out.seq"}, ""},                  // no profile; the banner is shown anyway
        {{"-sA", "out.seq", "cust.zor"}, ""},     // a key before the output file
        {{"out.seq", "-s", "cust.zor"}, ""},      // a key without a value
        {{"-nx", "out.seq", "cust.zor"}, "dranit:x; Unknown command parameter.\n"},
    };
    for (const auto& c : cases) {
        Outcome r = dranit(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kDranitUsage);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(access("out.seq", F_OK), 0);
}

TEST_F(Programs, DranitExportsEachMatchWithProgress) {
    file("cust.zor", 4, 12, kCust);
    file("dept.zor", 2, 4, {"D1xx", "D2xx", "D3xx"});
    Outcome r = dranit({"-n", "out.seq", "*.zor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cust.zor:\rcust.zor: 2 records\ndept.zor:\rdept.zor: 3 records\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testenv::readFile("out.seq").substr(0, kCurrent.size() - 2), kCurrent.substr(0, kCurrent.size() - 2));

    r = dranit({"-nvo", "out.seq", "-eA999", "cust.zor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cust.zor:\rcust.zor:A001\rcust.zor: 1 records\n");

    // Keys go to the terminal whole, with every byte that is not printable as \xNN.
    file("ctl.zor", 4, 8, {"\x1B[2Jxxxx", std::string("k\0\0\xFFyy", 6)});
    r = dranit({"-nv", "ctl.seq", "ctl.zor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ctl.zor:\rctl.zor:\\x1B[2J\rctl.zor:k\\x00\\x00\\xFF\rctl.zor: 2 records\n");

    // Without -n the title and banner come first; a rerun replaces the whole file.
    r = dranit({"-o", "out.seq", "cust.zor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 7), "dranit ");
    EXPECT_NE(r.out.find(kBanner + "cust.zor:\r"), std::string::npos);
    EXPECT_EQ(testenv::readFile("out.seq"), kOldLong);
}

TEST_F(Programs, DranitWarnsOfSecondaryIndexesInTheOldLayout) {
    memdrv::File& multi = file("multi.zor", 4, 12, kCust);
    multi.info.keyCount = 2;
    multi.keys.push_back(multi.keys[0]);
    Outcome r = dranit({"-no", "out.seq", "multi.zor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Warning; File multi.zor has secondary indexes.\nOnly the primary index will be "
              "contained in the dranit file\nmulti.zor:\rmulti.zor: 2 records\n");
}

TEST_F(Programs, DranitReportsEveryFailedProfile) {
    file("notes.zor", 4, 80, {}, FS_TEXTSEQ);
    file("cust.zor", 4, 12, kCust);
    const std::string notIsam = "dranit:Cannot process notes.zor; Not an Isam file.\n";
    const std::string noMatch = "dranit:" + std::string(std::strerror(ENOENT)) + ".\n";

    // Earlier failing profiles are reported and fail the run; the archive keeps the
    // sections that were exported.
    Outcome r = dranit({"-n", "out.seq", "notes.zor", "none*.zor", "cust.zor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cust.zor:\rcust.zor: 2 records\n");
    EXPECT_EQ(r.err, notIsam + noMatch);
    EXPECT_EQ(testenv::readFile("out.seq"), kCurrent);

    // A run whose last profile fails leaves the existing archive as it was, byte for byte,
    // and creates none where there was none.
    struct Case {
        std::vector<std::string> words;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-n", "out.seq", "notes.zor", "cust.zor", "none*.zor"},
         "cust.zor:\rcust.zor: 2 records\n", notIsam + noMatch},
        {{"-n", "out.seq", "none*.zor"}, "", noMatch},
        {{"-n", "new.seq", "cust.zor", "notes.zor"}, "cust.zor:\rcust.zor: 2 records\n", notIsam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.words.back());
        r = dranit(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(testenv::readFile("out.seq"), kCurrent);
    }
    // No run left a new archive behind.
    EXPECT_EQ(namesIn("."), (std::vector<std::string>{"cust.zor", "notes.zor", "out.seq"}));
}

TEST_F(Programs, DranitNeverReplacesAnOutputItMayNotReplace) {
    file("cust.zor", 4, 12, kCust);
    file("dept.zor", 2, 4, {"D1xx"});
    ASSERT_TRUE(testenv::writeFile("kept.seq", "old"));
    ASSERT_EQ(symlink("cust.zor", "cust.lnk"), 0);
    ASSERT_EQ(mkdir("folder.seq", 0755), 0);
    const std::string dbFile = " as outfile; It is a database file.";
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        // The shell gave "*.zor": the first data file would be the output.
        {{"-n", "cust.zor", "dept.zor"}, "dranit:Cannot use cust.zor" + dbFile + "\n"},
        {{"-n", "cust.zor", "cust.zor"}, "dranit:Cannot use cust.zor" + dbFile + "\n"},
        {{"-n", "dept.zor", "nosuch"}, "dranit:Cannot use dept.zor" + dbFile + "\n"},
        // Not a data file by that name, but one of the files to be read.
        {{"-n", "cust.lnk", "*.zor"},
         "dranit:Cannot use cust.lnk as outfile; It is one of the files to be processed.\n"},
        {{"-n", "folder.seq", "cust.zor"},
         "dranit:Error opening folder.seq; " + std::string(std::strerror(EISDIR)) +
             ".\ndranit:Error accessing 'folder.seq';\n"},
        {{"-n", "/dev/null", "cust.zor"},
         "dranit:Error opening /dev/null; Not a regular file.\ndranit:Error accessing '/dev/null';\n"},
        {{"-n", "missing/out.seq", "cust.zor"},
         "dranit:Error opening missing/out.seq; " + std::string(std::strerror(ENOENT)) +
             ".\ndranit:Error accessing 'missing/out.seq';\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1]);
        Outcome r = dranit(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(memdrv::counters.attaches, 0);  // nothing was read or written
    }
    EXPECT_EQ(testenv::readFile("cust.zor"), "");
    EXPECT_EQ(namesIn("."), (std::vector<std::string>{"cust.lnk", "cust.zor", "dept.zor",
                                                      "folder.seq", "kept.seq"}));
    struct stat st {};
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // Through a link, the file the link names is replaced and the link stays.
    ASSERT_EQ(symlink("kept.seq", "link.seq"), 0);
    Outcome r = dranit({"-n", "link.seq", "cust.zor", "none*.zor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testenv::readFile("kept.seq"), "old");
    r = dranit({"-n", "link.seq", "cust.zor"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(lstat("link.seq", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testenv::readFile("kept.seq"), kCurrent);

    // An output this user may not write is refused (root may write anything).
    if (geteuid() != 0) {
        ASSERT_EQ(chmod("kept.seq", 0444), 0);
        r = dranit({"-n", "kept.seq", "cust.zor"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dranit:Error opening kept.seq; " + std::string(std::strerror(EACCES)) +
                             ".\ndranit:Error accessing 'kept.seq';\n");
        EXPECT_EQ(testenv::readFile("kept.seq"), kCurrent);
    }
}

// Standard output that notes, at each write, whether old.seq is held locked for writing.
struct LockWatch {
    int writes = 0;
    int lockedWrites = 0;
};

ssize_t watchWrite(void* cookie, const char*, std::size_t size) {
    auto* w = static_cast<LockWatch*>(cookie);
    ++w->writes;
    if (platform::isLockedForWriting("old.seq")) ++w->lockedWrites;
    return ssize_t(size);
}

// The archive a run replaces stays locked from the check until the new one is in its
// place: a program that opens it meanwhile (vexlo, to add to it) gets it read-only, and
// nothing it could write would be lost with the old file.
TEST_F(Programs, DranitHoldsTheArchiveItReplacesUntilItIsReplaced) {
    file("cust.zor", 4, 12, kCust);
    ASSERT_TRUE(testenv::writeFile("old.seq", "old"));
    LockWatch watch;
    const Outcome r = dranitWatched(&watch, watchWrite, {"-nv", "old.seq", "cust.zor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GE(watch.writes, 3);  // the name, each key and the count
    EXPECT_EQ(watch.lockedWrites, watch.writes);
    EXPECT_FALSE(platform::isLockedForWriting("old.seq"));
    EXPECT_EQ(testenv::readFile("old.seq"), kCurrent);
}

// Each write of a three-section export fails in turn, as on a full disk or a failing
// device: the run fails with the reason, keeps no archive and leaves the output as it
// was (or creates none), and leaves no work file. A run without a failure writes the
// archive of a run without the seam.
TEST_F(Programs, DranitFailsAtEveryFailedWriteOfTheArchive) {
    file("a.zor", 4, 12, kCust);
    file("b.zor", 2, 4, {"D1xx", "D2yy"});
    std::vector<std::string> many;  // more than one block of a bulk write
    for (int i = 0; i < 40000; ++i) many.push_back("K" + std::to_string(100000 + i) + std::string(30, 'z'));
    file("c.zor", 7, 40, many);
    const std::vector<std::string> words = {"-n", "out.seq", "a.zor", "b.zor", "c.zor"};
    ASSERT_EQ(dranit(words).status, 0);
    const std::string good = testenv::readFile("out.seq");

    setSeqFileIo(&kFailingWrites);
    FailingWrites::failAt = 0;
    FailingWrites::calls = 0;
    ASSERT_EQ(dranit({"-n", "count.seq", "a.zor", "b.zor", "c.zor"}).status, 0);
    const int writes = FailingWrites::calls;
    ASSERT_GE(writes, 9);  // at least a header, the records and the ends of each section
    ASSERT_EQ(unlink("count.seq"), 0);
    const auto names = namesIn(".");
    for (const bool existing : {true, false}) {
        for (int k = 1; k <= writes + 1; ++k) {
            SCOPED_TRACE((existing ? "over an archive, write " : "a new archive, write ") +
                         std::to_string(k));
            if (existing) {
                ASSERT_TRUE(testenv::writeFile("out.seq", kCurrent));
            }
            if (!existing) static_cast<void>(unlink("out.seq"));
            FailingWrites::failAt = k;
            FailingWrites::calls = 0;
            FailingWrites::error = k % 2 != 0 ? ENOSPC : EIO;
            const Outcome r = dranit(words);
            if (k > writes) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(testenv::readFile("out.seq"), good);
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("dranit:Error writing out.seq; " +
                                 std::string(std::strerror(FailingWrites::error)) + ".\n"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(existing ? "dranit:No archive written; out.seq is as it was.\n"
                                          : "dranit:No archive written; out.seq was not created.\n"),
                      std::string::npos)
                << r.err;
            if (existing) {
                EXPECT_EQ(testenv::readFile("out.seq"), kCurrent);
            } else {
                EXPECT_NE(access("out.seq", F_OK), 0);
            }
            auto left = namesIn(".");
            if (!existing) left.push_back("out.seq");
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, names);
        }
    }
    setSeqFileIo(nullptr);
}

namespace {

// Another program that puts its own archive at out.seq while dranit runs (at dranit's
// first line of output) and keeps it open, locked for writing or not, until released.
struct LateWriter {
    enum class Way { None, Creates, CreatesAndLocks, ReplacesAndLocks } way = Way::None;
    pid_t pid = -1;
    int release = -1;

    void start() {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid = fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const bool replaces = way == Way::ReplacesAndLocks;
            const int fd = ::open(replaces ? "theirs.tmp" : "out.seq", O_RDWR | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || ::write(fd, "theirs", 6) != 6) _exit(2);
            if (way != Way::Creates && platform::lockForWriting(fd) != platform::WriteLock::Taken) _exit(3);
            if (replaces && ::rename("theirs.tmp", "out.seq") != 0) _exit(4);
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1) _exit(5);
            static_cast<void>(::read(hold[0], &c, 1));
            _exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        char c = 0;
        static_cast<void>(::read(ready[0], &c, 1));
        ::close(ready[0]);
        release = hold[1];
    }
    int finish() {
        if (pid <= 0) return 0;
        ::close(release);
        int status = -1;
        waitpid(pid, &status, 0);
        return status;
    }
};

ssize_t startLateWriter(void* cookie, const char*, std::size_t size) {
    auto* w = static_cast<LateWriter*>(cookie);
    if (w->pid < 0 && w->way != LateWriter::Way::None) w->start();
    return ssize_t(size);
}

// The writer that acts between dranit's open of the output and its lock.
LateWriter* g_atLock = nullptr;
void startWriterAtLock(const char*) {
    if (g_atLock != nullptr && g_atLock->pid < 0 && g_atLock->way != LateWriter::Way::None) {
        g_atLock->start();
    }
}

}  // namespace

// dranit replaces only a file at the output's path whose lock it holds when it renames:
// an archive that another program made meanwhile, and keeps locked for writing (vexlo
// adding to it), stays, also when it took the path between dranit's open and its lock;
// one that nobody holds is replaced, as is a path still free.
TEST_F(Programs, DranitNeverReplacesAnArchiveAnotherProgramMadeAndHolds) {
    file("cust.zor", 4, 12, kCust);
    using Way = LateWriter::Way;
    const std::string inUse = "dranit:Cannot use out.seq as outfile; It is in use.\n";
    struct Case {
        const char* what;
        bool existed;  // out.seq was there when dranit started
        Way way;
        int status;
        std::string err;
        std::string after;
        Way atLock = Way::None;  // what happens between the open of out.seq and its lock
    } cases[] = {
        {"a free path", false, Way::None, 0, "", kCurrent},
        {"made meanwhile, not held", false, Way::Creates, 0, "", kCurrent},
        {"made meanwhile and held", false, Way::CreatesAndLocks, 1, inUse, "theirs"},
        {"replaced meanwhile by one held", true, Way::ReplacesAndLocks, 1, inUse, "theirs"},
        {"made meanwhile, then replaced before the lock by one held", false, Way::Creates, 1,
         inUse, "theirs", Way::ReplacesAndLocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        static_cast<void>(unlink("out.seq"));
        if (c.existed) {
            ASSERT_TRUE(testenv::writeFile("out.seq", "old"));
        }
        LateWriter writer;
        writer.way = c.way;
        LateWriter atLock;
        atLock.way = c.atLock;
        g_atLock = &atLock;
        platform::setBeforeWriteLockForTests(startWriterAtLock);
        const Outcome r = dranitWatched(&writer, startLateWriter, {"-n", "out.seq", "cust.zor"});
        platform::setBeforeWriteLockForTests(nullptr);
        g_atLock = nullptr;
        // The later writer first: it holds a copy of the earlier one's pipe.
        EXPECT_EQ(atLock.finish(), 0);
        EXPECT_EQ(writer.finish(), 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(testenv::readFile("out.seq"), c.after);
        EXPECT_EQ(namesIn("."), (std::vector<std::string>{"cust.zor", "out.seq"}));
    }
}

// A rename of the new archive over the output (or into its free place) that fails, or
// the sync of the new archive to the disk before it: the run fails, says that no archive
// was written, and leaves the output as it was (or creates none) and no work file.
TEST_F(Programs, DranitsFailedRenameKeepsTheOutputAndSaysSo) {
    file("cust.zor", 4, 12, kCust);
    for (int* failing : {&renames::failWith, &testenv::failSyncsWith})
    for (const bool existing : {true, false}) {
        for (const int error : {EIO, ENOSPC}) {
            SCOPED_TRACE(std::string(failing == &testenv::failSyncsWith ? "sync, " : "rename, ") +
                         (existing ? "over an archive, " : "a new archive, ") +
                         std::strerror(error));
            static_cast<void>(unlink("out.seq"));
            if (existing) {
                ASSERT_TRUE(testenv::writeFile("out.seq", "old"));
            }
            *failing = error;
            const Outcome r = dranit({"-n", "out.seq", "cust.zor"});
            *failing = 0;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "dranit:Error writing out.seq; " + std::string(std::strerror(error)) +
                                 ".\n" +
                                 (existing ? "dranit:No archive written; out.seq is as it was.\n"
                                           : "dranit:No archive written; out.seq was not created.\n"));
            if (existing) {
                EXPECT_EQ(testenv::readFile("out.seq"), "old");
                EXPECT_EQ(namesIn("."), (std::vector<std::string>{"cust.zor", "out.seq"}));
            } else {
                EXPECT_EQ(namesIn("."), std::vector<std::string>{"cust.zor"});
            }
        }
    }
}

TEST_F(Programs, DranitWithoutADriver) {
    file("cust.zor", 4, 12, kCust);
    Outcome r = dranit({"-n", "-fC-ISAM", "out.seq", "cust.zor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dranit:No driver for file type C-ISAM.\n");
    EXPECT_NE(access("out.seq", F_OK), 0);
}

TEST_F(Programs, MirtelUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{}, ""},
        {{"-n"}, ""},
        {{"-sA", "-sB", "cust.zor"}, ""},
        {{"-o", "cust.zor"}, "mirtel: o; Unknown command parameter.\n"},
        {{"-V", "cust.zor"}, "mirtel: V; Unknown command parameter.\n"},
    };
    for (const auto& c : cases) {
        Outcome r = mirtel(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kMirtelUsage);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Programs, MirtelListsKeyRanges) {
    file("cust.zor", 4, 12,
         {"A001hello!!!", "B002world???", "C003x", "D\xFF\xFF\xFFzz", "D004", "E005"});
    file("zero.zor", 2, 0, {"k1", std::string("k\0", 2) + "xx", "\x7F" "cxx"});
    Outcome r = mirtel({"-n", "-sB", "-eD", "cust.zor", "-sZ", "cust.zor", "zero.zor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Every byte of the key is shown, those that are not printable as \xNN.
    EXPECT_EQ(r.out,
              "cust.zor: key length: 4   record length: 12\n"
              "B002\nC003\nD004\nD\\xFF\\xFF\\xFF\n   4 records read.\n"
              "cust.zor: key length: 4   record length: 12\n<empty>\n"
              "zero.zor: key length: 2   record length: 0\n"
              "k\\x00\nk1\n\\x7Fc\n   3 records read.\n");
}

TEST_F(Programs, MirtelGoesOnAfterAFailingProfile) {
    file("cust.zor", 4, 12, kCust);
    file("notes.zor", 4, 80, {}, FS_TEXTSEQ);
    Outcome r = mirtel({"-n", "-sA0012", "cust.zor", "-sA", "notes.zor", "none*.zor", "cust.zor"});
    EXPECT_EQ(r.status, 1);  // the listing goes on, the exit status tells
    EXPECT_EQ(r.out,
              "cust.zor: key length: 4   record length: 12\n"
              "cust.zor: key length: 4   record length: 12\nA001\nB002\n   2 records read.\n");
    EXPECT_EQ(r.err,
              "mirtel: Cannot use supplied start key value; Value is too long (keyl = 4).\n"
              "mirtel: Cannot process notes.zor; Not an Isam file.\n"
              "mirtel: " + std::string(std::strerror(ENOENT)) + ".\n");
    EXPECT_EQ(memdrv::counters.detaches, memdrv::counters.attaches);  // nothing left attached

    r = mirtel({"-n", "-eA0012", "cust.zor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cust.zor: key length: 4   record length: 12\n");
    EXPECT_EQ(r.err, "mirtel: Cannot use supplied end key value; Value is too long (keyl = 4).\n");
}

TEST_F(Programs, MirtelReportsAReadFailurePartWayAtOnce) {
    file("cust.zor", 4, 12, {"A001hello!!!", "B002world???", "C003again..."});
    memdrv::settings.failReadAt = 2;
    Outcome r = mirtel({"-n", "cust.zor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cust.zor: key length: 4   record length: 12\nA001\n   1 records read.\n");
    EXPECT_EQ(r.err, "mirtel: Error reading cust.zor; FS_EREAD: Error reading record.\n");
}

TEST_F(Programs, MirtelFailsWithoutADriverOrWhenAFileFails) {
    file("cust.zor", 4, 12, kCust);
    Outcome r = mirtel({"-n", "cust.zor"});
    EXPECT_EQ(r.status, 0);
    memdrv::settings.failAttachCode = FS_ELOCKED;
    r = mirtel({"-n", "cust.zor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mirtel: Error opening cust.zor; FS_ELOCKED: Record or file is locked.\n");

    r = mirtel({"-n", "-fC-ISAM", "cust.zor"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mirtel: No driver for file type C-ISAM.\n");
}

// The built programs, as far as they go without the native ISAM driver.
TEST(BuiltPrograms, UsageAndMissingDriver) {
    std::string dir = testenv::makeDir("built");
    struct Case {
        std::string command;
        std::string out;
    } cases[] = {
        {std::string(DRANIT_PROGRAM), kDranitUsage},
        {std::string(MIRTEL_PROGRAM), kMirtelUsage},
    };
    for (const auto& c : cases) {
        std::string outPath = dir + "/out.txt";
        int status = std::system((c.command + " >" + outPath + " 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(testenv::readFile(outPath), c.out);
    }
    std::string errPath = dir + "/err.txt";
    std::string command = std::string(MIRTEL_PROGRAM) + " -n -fC-ISAM x 2>" + errPath;
    int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(testenv::readFile(errPath), "mirtel: No driver for file type C-ISAM.\n");
}
