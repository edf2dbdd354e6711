// The Manage and View-keys dialogs' work without windows: the tokenizer and the sort-key
// comparison as tables, the managed folder's file list, pack (records and key length
// kept; a refused, failed or killed pack leaves the file whole), key listing over key
// ranges, the clipboard text, and the checker's batches and start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/manage_core.h"
#include "archive/string_tokenizer.h"
#include "archive/view_keys_core.h"
#include "child_process.h"
#include "isam/os_file.h"
#include "isam/zi.h"
#include "job_recorder.h"
#include "platform/file_lock.h"
#include "test_env.h"
#include "toolcore/work_files.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;

namespace {

using Records = std::vector<std::string>;

struct StatusRecorder : StatusSink {
    std::vector<std::pair<int, std::string>> texts;
    std::string pane[3];
    void SetPaneText(int p, const std::string& text) override {
        texts.emplace_back(p, text);
        pane[p] = text;
    }
    std::vector<std::string> Pane(int p) const {
        std::vector<std::string> out;
        for (const auto& [at, text] : texts) {
            if (at == p) out.push_back(text);
        }
        return out;
    }
};

// --- tokenizer and sort keys ---------------------------------------------------------

TEST(StringTokenizer, SplitsAtTheFirstDelimiterInListOrder) {
    struct Case {
        std::string text;
        bool keep;
        const char* d1;
        const char* d2;
        const char* d3;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a\t\tb", false, "\t", nullptr, nullptr, {"a", "", "b"}},
        {"a\t", false, "\t", nullptr, nullptr, {"a"}},
        {"", false, "\t", nullptr, nullptr, {}},
        {"\ta", false, "\t", nullptr, nullptr, {"", "a"}},
        {"abc", false, "\t", nullptr, nullptr, {"abc"}},
        // The comma is first in the list, so it wins though the semicolon comes earlier.
        {"x;y,z", false, ",", ";", nullptr, {"x;y", "z"}},
        {"a,b", true, ",", nullptr, nullptr, {"a", ",", "b"}},
        {"a<>b<>", false, "<>", nullptr, nullptr, {"a", "b"}},
        {"a;b", false, "", ";", nullptr, {"a", "b"}},  // an empty delimiter takes no part
        {"1,2;3|4", true, "|", ";", ",", {"1,2;3", "|", "4"}},
        // Once the first delimiter is gone from the rest, the next one splits, each of
        // its occurrences in turn.
        {"1,2|3,4|5,6", true, "|", ",", nullptr, {"1,2", "|", "3,4", "|", "5", ",", "6"}},
        {"x;y,z;w", false, "|", ";", ",", {"x", "y,z", "w"}},
        {"aaa", false, "aa", nullptr, nullptr, {"", "a"}},  // occurrences do not overlap
    };
    for (const Case& c : cases) {
        CStringTokenizer t(c.text, c.keep, c.d1, c.d2, c.d3);
        std::vector<std::string> got;
        for (int i = 0; i < t.GetCount(); ++i) got.push_back(t.GetToken(i));
        EXPECT_EQ(got, c.tokens) << "text [" << c.text << "]";
        EXPECT_EQ(t.GetToken(t.GetCount()), "");
        bool ok = true;
        EXPECT_EQ(t.GetToken(-1, &ok), "");
        EXPECT_FALSE(ok);
    }
}

TEST(SortKeys, CompareByTheFieldOfTheSortColumn) {
    struct Case {
        std::string a, b;
        int code;
        int sign;
    };
    const Case cases[] = {
        {"b\t1", "a\t2", 1, 1},
        {"b\t1", "a\t2", 2, -1},
        {"b\t1", "a\t2", -2, 1},
        {"abc", "ABD", 1, -1},             // case folded first
        {"abc", "ABC", 1, 1},              // then the bytes decide: 'a' above 'A'
        {"ABC", "ABC", 1, 0},
        {"x\t0000009", "x\t0000010", 2, -1},  // padded numbers sort by value
        {"a", "a\tz", 2, -1},              // a missing field is empty
        {"", "a", 1, -1},
        {"a", "", 1, 1},                   // an empty key is no special case
        {"", "", 1, 0},
        {"b", "a", 0, 0},                  // no sort column
        {"\xE9", "z", 1, 1},               // bytes above 0x7F compare unsigned
    };
    for (const Case& c : cases) {
        const int r = CompareSortKeys(c.a, c.b, c.code);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b << " code " << c.code;
    }
}

// --- the file list -------------------------------------------------------------------

TEST(ManagedFiles, RowsForEachIsamTextInTheName) {
    const std::string dir = testenv::makeDir("list");
    for (const char* name : {"b.zor", "DATA.ZOR", "data.zor.jbx", "c.txt", "i.zrx", "v.vpx", "x.ZRX"}) {
        ASSERT_TRUE(testenv::writeFile(dir + "/" + name, std::string(1023, 'x')));
    }
    std::vector<std::string> names;
    for (const auto& row : listManagedFiles(dir)) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b.zor", "data.zor.jbx", "data.zor.jbx", "i.zrx", "v.vpx"}));
    EXPECT_EQ(listManagedFiles(dir)[0].cells[1], "0 KB");
}

// Only what can hold a data file is listed: a FIFO, a device, a folder or a link that
// leads nowhere, named like a data file, is not; a link to a file is.
TEST(ManagedFiles, OnlyRegularFilesAreListed) {
    const std::string dir = testenv::makeDir("regular");
    ASSERT_TRUE(testenv::writeFile(dir + "/f.zor", std::string(2048, 'x')));
    ASSERT_EQ(::mkfifo((dir + "/p.zor").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir((dir + "/sub.zor").c_str(), 0755), 0);
    std::filesystem::create_symlink("/dev/null", dir + "/dev.zor");
    std::filesystem::create_symlink("f.zor", dir + "/link.zor");
    std::filesystem::create_symlink("missing", dir + "/gone.zor");
    std::vector<std::string> names;
    for (const auto& row : listManagedFiles(dir)) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"f.zor", "link.zor"}));
}

TEST(ManagedFiles, SizesAndTimesSortAsNumbersAndDates) {
    setenv("TZ", "UTC", 1);
    tzset();
    const ManagedFileRow nine = managedFileRow("n.zor", 9 * 1024 + 1023, 86400 * 365);
    const ManagedFileRow ten = managedFileRow("t.zor", 10 * 1024, 1700000000);
    EXPECT_EQ(nine.cells[1], "9 KB");
    EXPECT_EQ(ten.cells[1], "10 KB");
    EXPECT_EQ(ten.sortKey, "t.zor\t0000010\t20231114221320");
    EXPECT_LT(CompareSortKeys(nine.sortKey, ten.sortKey, 2), 0);
    EXPECT_LT(CompareSortKeys(nine.sortKey, ten.sortKey, 3), 0);
    // Sizes beyond 4 GiB are not cut to their low 32 bits.
    EXPECT_EQ(managedFileRow("big.zor", (std::int64_t(5) << 32) + 2048, 0).cells[1], "20971522 KB");
}

// --- pack ----------------------------------------------------------------------------

class Pack : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testenv::makeDir("pack");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(ziinit(), 0);
    }
    void TearDown() override { ziexit(); }

    // A file whose free space pack drops: count records written, then most deleted.
    Records makeHoled(const std::string& path, int count, int keyLength = 8, int maxRecord = 200) {
        const int h = zicreat(path.c_str(), 0640, keyLength, maxRecord);
        EXPECT_GE(h, 0) << zierrno();
        Records kept;
        for (int i = 0; i < count; ++i) {
            const std::string r = zitest::record(i, keyLength, keyLength + 20 + i % 150);
            EXPECT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
        }
        for (int i = 0; i < count; ++i) {
            if (i % 10 == 0) {
                kept.push_back(zitest::record(i, keyLength, keyLength + 20 + i % 150));
            } else {
                EXPECT_EQ(zidelet(h, zitest::key(i, keyLength).data()), 0);
            }
        }
        EXPECT_EQ(ziclose(h), 0);
        return kept;
    }
    static Records readAll(const std::string& path, int* keyLength = nullptr) {
        Records records;
        const int h = ziopen(path.c_str(), 0);
        EXPECT_GE(h, 0) << path << ": " << zierrno();
        if (h < 0) return records;
        if (keyLength != nullptr) *keyLength = zikeylen(h);
        const int end = zitest::scanForward(h, &records);
        EXPECT_TRUE(end == ZI_EEOF || (end == ZI_ENOTFOUND && records.empty())) << end;
        EXPECT_EQ(ziclose(h), 0);
        return records;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // The list never shows them: the folder is read directly.
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
            if (workFileOwner(e->d_name) != 0) out.push_back(e->d_name);
        }
        if (d != nullptr) ::closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    static off_t sizeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir;
    PromptRecorder boxes;
    StatusRecorder status;
};

TEST_F(Pack, KeepsEveryRecordAndTheKeyAndDropsTheFreeSpace) {
    const std::string path = dir + "/cust.zor";
    const Records kept = makeHoled(path, 3000, 12);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const off_t before = sizeOf(path);
    CPackRun run(boxes, status);
    EXPECT_TRUE(run.PackFile(path));
    EXPECT_TRUE(boxes.texts.empty());
    int keyLength = 0;
    EXPECT_EQ(readAll(path, &keyLength), kept);
    EXPECT_EQ(keyLength, 12);
    EXPECT_LT(sizeOf(path), before / 3);
    EXPECT_TRUE(treecheck::checkFile(path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(run.m_nFileCount, int(kept.size()));
    EXPECT_EQ(status.pane[0], "Processing File [" + path + "] Key [" + zitest::key(2990, 12) + "]");
    EXPECT_EQ(status.pane[2], "Record Count : This File 300 Total 300");
}

TEST_F(Pack, RecordsLongerThanTheReportedMaximumKeepEveryByte) {
    const std::string path = dir + "/long.zor";
    const int h = zicreat(path.c_str(), 0644, 10, 16000);
    ASSERT_GE(h, 0);
    ASSERT_EQ(zireclen(h), 16000);
    const std::string longest = zitest::record(7, 10, 16122);
    ASSERT_EQ(ziwrite(h, longest.data(), int(longest.size()), ZI_WRITE), 0);
    ASSERT_EQ(ziclose(h), 0);
    CPackRun run(boxes, status);
    EXPECT_TRUE(run.PackFile(path));
    EXPECT_EQ(readAll(path), Records{longest});
}

TEST_F(Pack, AnEmptyFileAndAFailingFirstFileOfTwo) {
    const std::string empty = dir + "/empty.zor";
    ASSERT_EQ(ziclose(zicreat(empty.c_str(), 0644, 8, 100)), 0);
    CPackRun run(boxes, status);
    run.Pack(dir, {"missing.zor", "empty.zor"});
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "ZORISAM Error occurred for file " + dir +
                                  "/missing.zor Error : 148 - File not found, or not a file that can be opened");
    EXPECT_EQ(status.Pane(1), (std::vector<std::string>{"1 of 2", "2 of 2", ""}));
    EXPECT_EQ(status.pane[0], "File Compression Completed; 1 of 2 files not packed");
    EXPECT_TRUE(readAll(empty).empty());
    EXPECT_TRUE(leftovers().empty());
}

// The status line says what the Pack command came to: a refused file is not "completed".
TEST_F(Pack, TheStatusLineTellsWhetherTheFilesWerePacked) {
    makeHoled(dir + "/a.zor", 20);
    makeHoled(dir + "/busy.zor", 20);
    const int other = ziopen((dir + "/busy.zor").c_str(), 0);  // packing it is refused (116)
    ASSERT_GE(other, 0);
    struct Case {
        std::vector<std::string> names;
        std::string status;
    } cases[] = {
        {{"a.zor"}, "File Compression Completed"},
        {{"busy.zor"}, "File Compression Failed"},
        {{"busy.zor", "missing.zor"}, "File Compression Failed; none of 2 files was packed"},
        {{"busy.zor", "a.zor"}, "File Compression Completed; 1 of 2 files not packed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        CPackRun run(boxes, status);
        run.Pack(dir, c.names);
        EXPECT_EQ(status.pane[0], c.status);
    }
    EXPECT_EQ(ziclose(other), 0);
}

TEST_F(Pack, AFileOpenElsewhereIsRefusedAndLeftAlone) {
    const std::string path = dir + "/busy.zor";
    const Records kept = makeHoled(path, 50);
    const std::string bytes = testenv::readFile(path);
    const int other = ziopen(path.c_str(), 0);
    ASSERT_GE(other, 0);
    CPackRun run(boxes, status);
    EXPECT_FALSE(run.PackFile(path));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "ZORISAM Error occurred for file " + path + " Error : " + zierrmsg(ZI_EINUSE));
    EXPECT_EQ(ziclose(other), 0);
    EXPECT_EQ(testenv::readFile(path), bytes);
    EXPECT_TRUE(leftovers().empty());
}

// A file this user may only read is not rewritten, though the folder would let the user
// put the copy in its place.
TEST_F(Pack, AFileThisUserMayOnlyReadIsLeftAlone) {
    const std::string path = dir + "/theirs.zor";
    makeHoled(path, 50);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string bytes = testenv::readFile(path);
    if (geteuid() != 0) {
        CPackRun run(boxes, status);
        EXPECT_FALSE(run.PackFile(path));
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], "ZORISAM Error occurred for file " + path + " Error : " + zierrmsg(ZI_EACCESS));
    } else {
        // Root may write anything: another user packs.
        const testenv::ReadOnlyUser user(dir);
        if (!user.problem().empty()) GTEST_SKIP() << user.problem();
        const testenv::Outcome r =
            testenv::runCommand(user.prefix() + PACK_HELPER_PATH + " " + path + " never");
        EXPECT_EQ(r.out, "failed\n") << r.err;
        EXPECT_NE(r.err.find(zierrmsg(ZI_EACCESS)), std::string::npos) << r.err;
    }
    EXPECT_TRUE(testenv::readFile(path) == bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(leftovers().empty());
}

// A FIFO or a device named like a data file is refused at once with one box, for this
// user, who may write them, and for one who may only read them: nothing waits for the
// FIFO's other end, and no copy is left.
TEST_F(Pack, AFifoOrADeviceIsRefusedAtOnce) {
    const std::string fifo = dir + "/p.zor";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string device = dir + "/d.zor";
    std::filesystem::create_symlink("/dev/null", device);
    for (const std::string& path : {fifo, device}) {
        boxes.texts.clear();
        CPackRun run(boxes, status);
        EXPECT_FALSE(run.PackFile(path)) << path;
        ASSERT_EQ(boxes.texts.size(), 1u) << path;
        EXPECT_NE(boxes.texts[0].find(zierrmsg(ZI_EACCESS)), std::string::npos) << boxes.texts[0];
    }
    const testenv::ReadOnlyUser user(dir);
    if (user.problem().empty()) {
        const testenv::Outcome r = testenv::runCommand(user.prefix() + PACK_HELPER_PATH + " " + fifo + " never");
        EXPECT_EQ(r.out, "failed\n") << r.err;
        EXPECT_NE(r.err.find(zierrmsg(ZI_EACCESS)), std::string::npos) << r.err;
    }
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Pack, AFailureAtAnyStepLeavesTheFileWholeAndClosed) {
    const std::string path = dir + "/steps.zor";
    const Records kept = makeHoled(path, 400);
    const std::string bytes = testenv::readFile(path);
    for (PackStep failAt : {PackStep::Opened, PackStep::Copying, PackStep::Copied}) {
        boxes.texts.clear();
        CPackRun run(boxes, status);
        run.m_stepHook = [&](PackStep step) { return !(step == failAt && run.m_nFileCount != 20); };
        EXPECT_FALSE(run.PackFile(path));
        EXPECT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(testenv::readFile(path), bytes) << int(failAt);
        // Nothing stays open: the file can be held exclusively again.
        const int h = ziopen(path.c_str(), ZI_OPEN_EXCL);
        EXPECT_GE(h, 0) << zierrno();
        EXPECT_EQ(ziclose(h), 0);
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the copy stays";
    }
    EXPECT_EQ(readAll(path), kept);
}

// The engine's file calls as a failing disk answers them: the creation of the copy, its
// writes from the k-th on, or the reads of the file being packed fail.
struct PackDisk {
    static inline bool failCopyOpen = false;
    static inline int failCopyWritesFrom = 0;  // 0: none
    static inline bool failSourceReads = false;
    static inline int copyWrites = 0;
    static inline int copyFd = -1;
    static inline int sourceFd = -1;

    static bool isCopy(const char* path) { return std::strstr(path, "/.sulmap") != nullptr; }
    static int open(const char* path, int flags) {
        if (failCopyOpen && isCopy(path)) {
            errno = ENOSPC;
            return -1;
        }
        const int fd = ::open(path, flags);
        (isCopy(path) ? copyFd : sourceFd) = fd;
        return fd;
    }
    static ssize_t pread(int fd, void* buffer, size_t count, off_t at) {
        if (failSourceReads && fd == sourceFd) {
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, count, at);
    }
    static ssize_t pwrite(int fd, const void* buffer, size_t count, off_t at) {
        if (fd == copyFd && ++copyWrites >= failCopyWritesFrom && failCopyWritesFrom > 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, buffer, count, at);
    }
};

// A Pack that fails at any point it can fail removes its copy: the file keeps its name
// and bytes, and nothing of the pack stays beside it.
TEST_F(Pack, AFailedPackLeavesNoCopy) {
    const std::string path = dir + "/failing.zor";
    const Records kept = makeHoled(path, 3000, 8, 300);
    const std::string bytes = testenv::readFile(path);
    OsFileIo disk = osFileIo();
    disk.open = PackDisk::open;
    disk.pread = PackDisk::pread;
    disk.pwrite = PackDisk::pwrite;
    // The writes a whole pack makes to its copy.
    setOsFileIo(&disk);
    PackDisk::copyWrites = 0;
    {
        const std::string probe = dir + "/probe.zor";
        ASSERT_TRUE(testenv::writeFile(probe, bytes));
        CPackRun run(boxes, status);
        ASSERT_TRUE(run.PackFile(probe));
        ASSERT_EQ(::unlink(probe.c_str()), 0);
    }
    setOsFileIo(nullptr);
    const int writes = PackDisk::copyWrites;
    ASSERT_GE(writes, 2);
    struct Case {
        std::string what;
        std::function<void()> arm;
        std::function<bool(PackStep)> step;
    };
    std::vector<Case> cases = {
        {"the copy cannot be made", [] { PackDisk::failCopyOpen = true; }, nullptr},
        {"the file cannot be read on", nullptr,
         [](PackStep step) {
             // From the first record copied on, the file's pages cannot be read.
             if (step == PackStep::Copying) PackDisk::failSourceReads = true;
             return true;
         }},
        {"the copy cannot be renamed over the file",
         nullptr,
         [&](PackStep step) {
             // Another program puts a folder in the file's place: the rename fails.
             if (step == PackStep::Copied) {
                 EXPECT_EQ(::rename(path.c_str(), (dir + "/moved.zor").c_str()), 0);
                 EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
                 EXPECT_TRUE(testenv::writeFile(path + "/inside", "x"));
             }
             return true;
         }},
    };
    for (int k : {1, 2, writes / 2, writes}) {
        cases.push_back({"writes of the copy fail from write " + std::to_string(k),
                         [k] { PackDisk::failCopyWritesFrom = k; }, nullptr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackDisk::failCopyOpen = PackDisk::failSourceReads = false;
        PackDisk::failCopyWritesFrom = 0;
        PackDisk::copyWrites = 0;
        PackDisk::copyFd = PackDisk::sourceFd = -1;
        if (c.arm) c.arm();
        boxes.texts.clear();
        CPackRun run(boxes, status);
        if (c.step) run.m_stepHook = c.step;
        setOsFileIo(&disk);
        const bool packed = run.PackFile(path);
        setOsFileIo(nullptr);
        EXPECT_FALSE(packed);
        EXPECT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the copy stays";
        if (c.what.find("renamed") != std::string::npos) {
            ASSERT_EQ(::unlink((path + "/inside").c_str()), 0);
            ASSERT_EQ(::rmdir(path.c_str()), 0);
            ASSERT_EQ(::rename((dir + "/moved.zor").c_str(), path.c_str()), 0);
        }
        EXPECT_EQ(testenv::readFile(path), bytes);
    }
    EXPECT_EQ(readAll(path), kept);
}

TEST_F(Pack, AFileWhoseModeCannotBeReadIsNotPacked) {
    const std::string path = dir + "/gone.zor";
    const std::string moved = dir + "/moved.zor";
    const Records kept = makeHoled(path, 100);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string bytes = testenv::readFile(path);
    CPackRun run(boxes, status);
    // The file is moved away once the engine has it open: its path leads nowhere.
    run.m_stepHook = [&](PackStep step) {
        if (step == PackStep::Opened) {
            EXPECT_EQ(::rename(path.c_str(), moved.c_str()), 0);
        }
        return true;
    };
    EXPECT_FALSE(run.PackFile(path));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "ZORISAM Error occurred for file " + path + " Error : " +
                                  std::strerror(ENOENT));
    EXPECT_EQ(sizeOf(path), -1);  // no copy without the file's permissions took its place
    EXPECT_EQ(testenv::readFile(moved), bytes);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(readAll(moved), kept);
}

TEST_F(Pack, ALeftoverOfTheCopysNameIsNeitherOverwrittenNorFollowed) {
    const std::string path = dir + "/data.zor";
    const Records kept = makeHoled(path, 100);
    ASSERT_TRUE(testenv::writeFile(dir + "/victim", "precious"));
    // A link of the copy's form: the copy never takes it, and no clean-up removes a link.
    std::string taken = packCopyTemplate(path);
    taken.replace(taken.find("XXXXXX"), 6, "a1B2c3");
    ASSERT_EQ(::symlink((dir + "/victim").c_str(), taken.c_str()), 0);
    CPackRun run(boxes, status);
    EXPECT_TRUE(run.PackFile(path)) << (boxes.texts.empty() ? "" : boxes.texts[0]);
    EXPECT_EQ(readAll(path), kept);
    EXPECT_EQ(testenv::readFile(dir + "/victim"), "precious");
    EXPECT_EQ(leftovers(), std::vector<std::string>{taken.substr(dir.size() + 1)});
}

TEST_F(Pack, ALinkedFileIsPackedWhereItLivesAndTheLinkStays) {
    const std::string real = testenv::makeDir("real") + "/data.zor";
    const Records kept = makeHoled(real, 300);
    const off_t before = sizeOf(real);
    const std::string link = dir + "/link.zor";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    CPackRun run(boxes, status);
    EXPECT_TRUE(run.PackFile(link));
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_LT(sizeOf(real), before);
    EXPECT_EQ(readAll(link), kept);
}

TEST_F(Pack, AKillAtAnyStepLeavesTheOldFileOrTheWholeCopy) {
    const std::string path = dir + "/killed.zor";
    const Records kept = makeHoled(path, 2000);
    const std::string bytes = testenv::readFile(path);
    for (const char* step : {"opened", "copying", "copied", "replaced"}) {
        const std::string copy = dir + "/" + step + ".zor";
        ASSERT_TRUE(testenv::writeFile(copy, bytes));
        {
            testchild::ChildProcess packer(PACK_HELPER_PATH, {copy, step, "100"});
            ASSERT_EQ(packer.readLine(), std::string("at ") + step);
            packer.kill();
        }
        if (std::string(step) == "replaced") {
            const treecheck::Report report = treecheck::checkFile(copy);
            EXPECT_TRUE(report.ok()) << report.text();
            EXPECT_EQ(report.records, kept);
            EXPECT_LT(sizeOf(copy), off_t(bytes.size()));
        } else {
            EXPECT_EQ(testenv::readFile(copy), bytes) << step;
        }
    }
}

// Another process that opens the file, writes to it and closes it while a pack has put
// its copy in place but still holds the old file: its open is refused as in use, and
// once the pack has let go it opens the packed file. After a pack killed at that step,
// the next open gets the packed file.
TEST_F(Pack, AnOpenOfTheNameBetweenTheRenameAndTheReleaseGetsNoHoldOfTheOldFile) {
    const std::string path = dir + "/race.zor";
    Records kept = makeHoled(path, 300);
    testchild::ChildProcess other(ZI_HELPER_PATH);
    CPackRun run(boxes, status);
    std::string atReplaced;
    run.m_stepHook = [&](PackStep step) {
        if (step == PackStep::Replaced) atReplaced = other.ask("calls " + path);
        return true;
    };
    // "calls" reads the first record, writes record 9999 and deletes the first record.
    auto allCalls = [&kept] {
        return "open 0 first " + std::to_string(kept.front().size()) + " write 0 delete 0 close 0";
    };
    EXPECT_TRUE(run.PackFile(path));
    EXPECT_EQ(atReplaced, "open -116");
    EXPECT_EQ(other.ask("calls " + path), allCalls());
    kept.erase(kept.begin());
    kept.push_back(zitest::record(9999, 8, 30));
    EXPECT_EQ(readAll(path), kept);

    {
        testchild::ChildProcess packer(PACK_HELPER_PATH, {path, "replaced"});
        ASSERT_EQ(packer.readLine(), "at replaced");
        EXPECT_EQ(other.ask("calls " + path), "open -116");
        packer.kill();
    }
    EXPECT_EQ(other.ask("calls " + path), allCalls());
    kept.erase(kept.begin());
    EXPECT_EQ(readAll(path), kept);
}

// A process that opens the file, writes one record and closes it, over and over, beside
// repeated packs: every write whose open, write and close answered 0 is in the file, and
// every pack either packs or is refused because the file is in use.
TEST_F(Pack, EveryAcknowledgedWriteOfALoopBesideRepeatedPacksIsKept) {
    const std::string path = dir + "/loop.zor";
    const Records old = makeHoled(path, 300);
    testchild::ChildProcess writer(ZI_HELPER_PATH);
    writer.send("openwrites " + path + " 100000");
    int packed = 0;
    for (int attempt = 0; attempt < 600 && packed < 30; ++attempt) {
        boxes.texts.clear();
        CPackRun run(boxes, status);
        if (run.PackFile(path)) {
            ++packed;
        } else {
            ASSERT_EQ(boxes.texts.size(), 1u);
            ASSERT_EQ(boxes.texts[0], "ZORISAM Error occurred for file " + path + " Error : " + zierrmsg(ZI_EINUSE));
        }
    }
    writer.send("stop");
    const std::string answer = writer.readLine();
    ASSERT_EQ(answer.substr(0, 2), "ok") << answer;
    EXPECT_GT(packed, 0);
    Records expected = old;
    std::istringstream acknowledged(answer.substr(2));
    for (int n = 0; acknowledged >> n;) expected.push_back(zitest::record(n, 8, 30));
    const treecheck::Report report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_EQ(report.records, expected);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Pack, TheCopyOfAKilledPackIsNotListedAndTheNextPackRemovesIt) {
    const std::string path = dir + "/left.zor";
    const Records kept = makeHoled(path, 2000);
    {
        testchild::ChildProcess packer(PACK_HELPER_PATH, {path, "copying", "100"});
        ASSERT_EQ(packer.readLine(), "at copying");
        packer.kill();
    }
    ASSERT_EQ(leftovers().size(), 1u);
    std::vector<std::string> listed;
    for (const auto& row : listManagedFiles(dir)) listed.push_back(row.name);
    EXPECT_EQ(listed, std::vector<std::string>{"left.zor"});

    // A live owner's copy stays, a dead one's goes.
    std::string mine = packCopyTemplate(path);
    mine.replace(mine.find("XXXXXX"), 6, "a1B2c3");
    ASSERT_TRUE(testenv::writeFile(mine, "in use"));
    CPackRun run(boxes, status);
    EXPECT_TRUE(run.PackFile(path));
    EXPECT_EQ(leftovers(), std::vector<std::string>{mine.substr(dir.size() + 1)});
    EXPECT_EQ(readAll(path), kept);
}

// Another program killed at any call of its open of the file (plain or exclusive), or a
// pack killed at any call of its close of the file it replaced: the next pack packs.
TEST_F(Pack, AfterAnOpenOrAPacksCloseKilledAtAnyCallTheNextPackPacks) {
    const std::string path = dir + "/reopened.zor";
    const Records kept = makeHoled(path, 300);
    for (const int mode : {0, ZI_OPEN_EXCL}) {
        bool opened = false;
        for (int at = 1; at <= 40 && !opened; ++at) {
            SCOPED_TRACE("open in mode " + std::to_string(mode) + " killed at call " + std::to_string(at));
            {
                testchild::ChildProcess opener(ZI_HELPER_PATH);
                ASSERT_EQ(opener.ask("dieat " + std::to_string(at)), "ok");
                opened = opener.ask("open " + path + " " + std::to_string(mode)) == "0";
            }
            CPackRun run(boxes, status);
            EXPECT_TRUE(run.PackFile(path)) << (boxes.texts.empty() ? "" : boxes.texts.back());
            EXPECT_EQ(readAll(path), kept);
        }
        EXPECT_TRUE(opened);
    }
    bool packed = false;
    for (int at = 1; at <= 40 && !packed; ++at) {
        SCOPED_TRACE("pack's close killed at call " + std::to_string(at));
        {
            testchild::ChildProcess packer(PACK_HELPER_PATH, {path, "closing", std::to_string(at)});
            packed = packer.readLine() == "packed";
        }
        const int h = ziopen(path.c_str(), ZI_OPEN_EXCL);
        EXPECT_GE(h, 0) << zierrno();
        if (h >= 0) {
            EXPECT_EQ(ziclose(h), 0);
        }
        CPackRun run(boxes, status);
        EXPECT_TRUE(run.PackFile(path)) << (boxes.texts.empty() ? "" : boxes.texts.back());
        EXPECT_EQ(readAll(path), kept);
    }
    EXPECT_TRUE(packed);
}

TEST(WorkFiles, NamesTellTheirOwner) {
    const struct {
        const char* name;
        int owner;
    } cases[] = {
        {".vexlo-123-a1B2c3", 123}, {".sulmap45-a1B2c3.zor", 45}, {".sulmap45-a1B2c.zor", 0},
        {".vexlo-123-abc", 0},      {".vexlo-abcdef", 0},  {"sulmap45-a1B2c3.zor", 0},
        {".sulmap.zor", 0},         {".sulmap45-a1B2c3.zorx", 0}, {"cust.zor", 0},
        {".sulmap45-.zor", 0},      {".vexlo-0-abcdef", 0},
        // Names a user's data file may well have.
        {".sulmap45.zor", 0}, {".sulmap3999999.zor", 0}, {".sulmap45-2.zor", 0},
        {".vexlo-2020-backup.zor", 0}, {".dranit-2024-report.seq", 0},
        {".dranit-999999-abcdef.txt", 0},
        // What the Btrieve driver keeps beside an extraction's work file goes with it.
        {".vexlo-123-a1B2c3.zqj", 123}, {".vexlo-123-a1B2c3.", 0}, {".vexlo-123-a1B2c3x", 0},
        {".vexlo-123-a1B2c3.z/j", 0},   {".vexlo-123-a1B2c3.123456789", 0},
        {".vexlo-123-a1B2c3.zor", 0}, {".dranit-77-a1B2c3.zqj", 0},
        // A store's logs beside an extraction's work file, and the Btrieve stand-in's new
        // files with theirs.
        {".vexlo-123-a1B2c3-wal", 123}, {".vexlo-123-a1B2c3-shm", 123},
        {".vexlo-123-a1B2c3-journal", 123}, {".vexlo-123-a1B2c3-wal2", 0},
        {".vexlo-123-a1B2c3-", 0}, {".vexlo-123-a1B2c3.wal", 0}, {".dranit-77-a1B2c3-wal", 0},
        {".sulmap45-a1B2c3.zor-wal", 0}, {".qelmar-45-a1B2c3", 45}, {".qelmar-45-a1B2c3-wal", 45},
        {".qelmar-45-a1B2c3-shm", 45}, {".qelmar-45-a1B2c3-journal", 45},
        {".qelmar-45-a1B2c3.zqj", 0}, {".qelmar-45-a1B2c", 0}, {".qelmar45-a1B2c3", 0},
        {".qelmar-45-a1B2c3.btr", 0}, {"qelmar-45-a1B2c3", 0}, {"cust.btr-wal", 0},
        // dranit's new archive.
        {".dranit-77-a1B2c3", 77}, {".dranit-77-abc", 0}, {"dranit-77-a1B2c3", 0},
        {".dranit--a1B2c3", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(workFileOwner(c.name), c.owner) << c.name;
    std::string made = packCopyTemplate("/d/x.zor");
    made.replace(made.find("XXXXXX"), 6, "a1B2c3");
    EXPECT_EQ(workFileOwner(made.substr(3)), int(::getpid()));
}

// The clean-up removes a work file only when it is a regular file of this user, of
// exactly a name the tools make, and its owner is proven gone: not running, and no lock
// held on it. Everything else that looks like one stays.
TEST(WorkFiles, TheCleanUpRemovesOnlyWhatADeadOwnerLeft) {
    const std::string dir = testenv::makeDir("cleanup");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const std::string dead = std::to_string(gone);
    enum Kind { File, Fifo, Link, Folder, HardLinked, OthersFile, Held, FlockedEx, FlockedSh };
    const struct {
        std::string name;
        Kind kind;
        bool removed;
    } cases[] = {
        {".vexlo-" + dead + "-a1B2c3", File, true},
        {".dranit-" + dead + "-a1B2c3", File, true},
        {".sulmap" + dead + "-a1B2c3.zor", File, true},
        {".vexlo-" + dead + "-d4E5f6.zqj", File, true},  // its work file is gone
        {".vexlo-" + dead + "-g7H8i9.zqj", File, false},  // its work file is held
        {".vexlo-" + dead + "-g7H8i9", Held, false},      // an owner /proc does not show
        {".vexlo-" + dead + "-g7H8i9-wal", File, false},  // its work file is held
        {".vexlo-" + dead + "-d4E5f6-wal", File, true},   // its work file is gone
        {".vexlo-" + dead + "-d4E5f6-shm", File, true},
        {".vexlo-" + dead + "-a1B2c3-journal", File, true},  // its work file goes now
        {".qelmar-" + dead + "-a1B2c3", File, true},
        {".qelmar-" + dead + "-a1B2c3-wal", File, true},
        {".qelmar-" + dead + "-p7Q8r9-shm", File, true},
        {".qelmar-" + dead + "-s1T2u3", Held, false},
        {".qelmar-" + dead + "-s1T2u3-shm", File, false},
        {".qelmar-" + dead + "-v4W5x6-wal", Fifo, false},
        {".qelmar-" + dead + "-y7Z8a9-wal", HardLinked, false},
        {"cust.btr-wal", File, false},
        {".dranit-2024-report.seq", File, false},
        {".vexlo-2020-backup.zor", File, false},
        {".dranit-999999-abcdef.txt", File, false},
        {".sulmap3999999.zor", File, false},
        {".vexlo-" + dead + "-j1K2l3", Fifo, false},
        {".dranit-" + dead + "-j1K2l3", Link, false},
        {".sulmap" + dead + "-j1K2l3.zor", Folder, false},
        {".vexlo-" + dead + "-m4N5o6", HardLinked, false},
        {".dranit-" + dead + "-m4N5o6", OthersFile, false},
        {".vexlo-" + dead + "-p7Q8r9", FlockedEx, false},  // held with flock() only
        {".sulmap" + dead + "-p7Q8r9.zor", FlockedSh, false},
    };
    const std::string precious = dir + "/precious";
    ASSERT_TRUE(testenv::writeFile(precious, "precious"));
    std::vector<int> held;
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name;
        switch (c.kind) {
            case Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Link: ASSERT_EQ(::symlink(precious.c_str(), path.c_str()), 0); break;
            case Folder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
            case HardLinked: ASSERT_EQ(::link(precious.c_str(), path.c_str()), 0); break;
            default: ASSERT_TRUE(testenv::writeFile(path, "work")); break;
        }
        if (c.kind == OthersFile && ::chown(path.c_str(), 65534, 65534) != 0) {
            ::unlink(path.c_str());  // only root can give a file away: the row is left out
        }
        if (c.kind == Held || c.kind == FlockedEx || c.kind == FlockedSh) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (c.kind == Held) {
                ASSERT_EQ(platform::markOwner(fd), platform::WriteLock::Taken);
            } else {
                ASSERT_EQ(::flock(fd, c.kind == FlockedEx ? LOCK_EX : LOCK_SH), 0);
            }
            held.push_back(fd);
        }
    }
    removeDeadWorkFiles(dir);
    for (const auto& c : cases) {
        struct stat st {};
        const bool there = ::lstat((dir + "/" + c.name).c_str(), &st) == 0;
        if (c.kind == OthersFile && !there && ::geteuid() != 0) continue;
        EXPECT_EQ(!there, c.removed) << c.name;
    }
    EXPECT_EQ(testenv::readFile(precious), "precious");

    // Once the owner has ended, its work file and then its journal and logs go.
    for (int fd : held) ::close(fd);
    removeDeadWorkFiles(dir);
    for (const std::string& name :
         {".vexlo-" + dead + "-g7H8i9", ".vexlo-" + dead + "-g7H8i9.zqj",
          ".vexlo-" + dead + "-g7H8i9-wal", ".qelmar-" + dead + "-s1T2u3",
          ".qelmar-" + dead + "-s1T2u3-shm", ".vexlo-" + dead + "-p7Q8r9",
          ".sulmap" + dead + "-p7Q8r9.zor"}) {
        struct stat st {};
        EXPECT_NE(::lstat((dir + "/" + name).c_str(), &st), 0) << name;
    }
}

// A run in another PID namespace: its process id means nothing here (here it may be
// nobody's), but the mark on its work file shows that it still runs.
TEST(WorkFiles, TheCleanUpKeepsTheWorkFileOfALiveRunInAnotherPidNamespace) {
    const std::string dir = testenv::makeDir("namespace");
    int named[2];
    int stop[2];
    ASSERT_EQ(::pipe2(named, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        ::close(named[0]);
        ::close(stop[1]);
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(3);
        const pid_t init = ::fork();  // process 1 of the new namespace
        if (init != 0) ::_exit(init > 0 && ::waitpid(init, nullptr, 0) == init ? 0 : 4);
        // The run: a process whose id here is nobody's in the test's namespace (whose
        // /proc this one still shows), so that only its mark can tell it is alive.
        for (int i = 0;; ++i) {
            if (i == 2000) ::_exit(5);
            const pid_t run = ::fork();
            if (run < 0) ::_exit(5);
            if (run == 0) {
                if (::access(("/proc/" + std::to_string(::getpid())).c_str(), F_OK) != 0) break;
                ::_exit(6);  // taken there: the next one
            }
            int ended = 0;
            if (::waitpid(run, &ended, 0) != run || !WIFEXITED(ended)) ::_exit(5);
            if (WEXITSTATUS(ended) != 6) ::_exit(WEXITSTATUS(ended));
        }
        std::string work = extractWorkTemplate(dir);
        const int fd = createWorkFile(work);
        const std::string line = (fd >= 0 ? work : std::string()) + "\n";
        static_cast<void>(!::write(named[1], line.data(), line.size()));
        char c;
        static_cast<void>(!::read(stop[0], &c, 1));  // until the test has looked
        ::_exit(0);
    }
    ::close(named[1]);
    ::close(stop[0]);
    std::string work;
    char c;
    while (::read(named[0], &c, 1) == 1 && c != '\n') work += c;
    ::close(named[0]);
    struct stat st {};
    const bool made = !work.empty() && ::stat(work.c_str(), &st) == 0;
    if (made) removeDeadWorkFiles(dir);
    const bool kept = made && ::stat(work.c_str(), &st) == 0;
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no PID namespace here";
    ASSERT_TRUE(made) << "status " << status;
    EXPECT_TRUE(kept) << work;
    // Its run has ended: the next clean-up removes it.
    removeDeadWorkFiles(dir);
    EXPECT_NE(::stat(work.c_str(), &st), 0) << work;
}

// --- key listing ---------------------------------------------------------------------

// The rows kept for the list sort as their sort keys do, for every column both ways,
// equal rows staying in listing order, and read back as they went in.
TEST(KeyRows, SortLikeTheirSortKeysAndReadBackWhole) {
    const std::vector<KeyRow> rows = {
        {1, "b.zor", 6, 250, "abc", "abc rest"},   {2, "b.zor", 6, 250, "ABD", "ABD x"},
        {3, "a.zor", 12, 90, "abc", ""},            {4, "a.zor", 4, 1000, "a?b", "a?b\t"},
        {5, "C.zor", 6, 250, std::string(250, 'k'), std::string(16000, 'r')},
    };
    KeyRowStore store;
    for (const KeyRow& r : rows) store.Append(r);
    ASSERT_EQ(store.Size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(keyRowSortKey(store.Row(i)), keyRowSortKey(rows[i]));
        for (int c = 0; c < 6; ++c) EXPECT_EQ(store.Cell(i, c), keyRowCells(rows[i])[std::size_t(c)]);
    }
    for (int code : {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6}) {
        std::vector<std::uint32_t> expected(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) expected[i] = std::uint32_t(i);
        std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
            return CompareSortKeys(keyRowSortKey(rows[a]), keyRowSortKey(rows[b]), code) < 0;
        });
        EXPECT_EQ(store.SortedOrder(rows.size(), code), expected) << code;
    }
    store.Clear();
    EXPECT_EQ(store.Size(), 0u);
}


class KeyRange : public Pack {
protected:
    void SetUp() override {
        Pack::SetUp();
        write("six.zor", 6, {"AB    one", "ABC   two", "ABC\x01xxthree", "ABCD  four", "AB\x07XYZfive\x01six",
                             "ABD   seven", "ZZZZZZeight"});
        write("two.zor", 4, {"ABC!x", "MMMMy"});
    }
    void write(const std::string& name, int keyLength, const Records& records) {
        const int h = zicreat((dir + "/" + name).c_str(), 0644, keyLength, 100);
        ASSERT_GE(h, 0);
        for (const auto& r : records) ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
        ASSERT_EQ(ziclose(h), 0);
    }
    std::vector<KeyRow> list(const std::vector<std::string>& files, const std::string& start,
                             const std::string& end) {
        std::vector<KeyRow> rows;
        CKeyListing listing(boxes, status);
        listing.m_addRow = [&](const KeyRow& row) { rows.push_back(row); };
        listing.Refresh(dir, files, start, end);
        EXPECT_EQ(listing.m_nTotalCount, int(rows.size()));
        return rows;
    }
    static std::vector<std::string> keys(const std::vector<KeyRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.file + ":" + r.key);
        return out;
    }
};

TEST_F(KeyRange, EmptyEqualAndCrossedStartAndEndKeys) {
    struct Case {
        std::string start, end;
        std::vector<std::string> keys;
    };
    // Keys in byte order: 0x07 and 0x01 lie below the blank.
    const std::vector<std::string> all = {R"(six.zor:AB\x07XYZ)", "six.zor:AB    ", R"(six.zor:ABC\x01xx)", "six.zor:ABC   ",
                                          "six.zor:ABCD  ", "six.zor:ABD   ", "six.zor:ZZZZZZ",
                                          "two.zor:ABC!", "two.zor:MMMM"};
    const Case cases[] = {
        {"", "", all},
        // ABC and three blanks up to ABC and three 0xFF bytes; "ABC\x01" lies below.
        {"ABC", "ABC", {"six.zor:ABC   ", "six.zor:ABCD  ", "two.zor:ABC!"}},
        {"B", "A", {}},
        {"zz", "", {}},
        {"ZZZZZZZ", "", {"six.zor:ZZZZZZ"}},  // cut to the key length
        {"", "AB", {R"(six.zor:AB\x07XYZ)", "six.zor:AB    ", R"(six.zor:ABC\x01xx)", "six.zor:ABC   ",
                    "six.zor:ABCD  ", "six.zor:ABD   ", "two.zor:ABC!"}},
        {"", "AB ", {R"(six.zor:AB\x07XYZ)", "six.zor:AB    "}},
    };
    for (const Case& c : cases) {
        boxes.texts.clear();
        EXPECT_EQ(keys(list({"six.zor", "two.zor"}, c.start, c.end)), c.keys) << c.start << ".." << c.end;
        EXPECT_TRUE(boxes.texts.empty());
    }
}

// The ends of the range hold whatever the keys' bytes and length: keys below a blank
// (binary and integer keys) from an empty start, and keys longer than 128 bytes, of 0xFF
// bytes and more, up to an empty end or an end they begin with.
TEST_F(KeyRange, EmptyAndTypedEndsCoverBinaryAndLongKeys) {
    const std::string ff(129, '\xFF');
    const std::string lowest(130, '\0');
    write("bin.zor", 4, {std::string("\0\0\0\x01one", 7), std::string("\0\0\x01\0two", 7), "AAAAthree"});
    write("long.zor", 130, {lowest + "low", "A" + ff + "a", std::string(128, '\xFF') + "\x01\x02" + "b",
                            std::string(130, '\xFF') + "c"});
    // n bytes as the list shows them.
    auto shown = [](int n, const char* byte) {
        std::string text;
        for (int i = 0; i < n; ++i) text += byte;
        return text;
    };
    const std::string one = R"(\x00\x00\x00\x01one)", two = R"(\x00\x00\x01\x00two)";
    const std::string low = shown(130, R"(\x00)") + "low", a = "A" + shown(129, R"(\xFF)") + "a",
                      b = shown(128, R"(\xFF)") + R"(\x01\x02b)", c = shown(130, R"(\xFF)") + "c";
    struct Case {
        std::string file, start, end;
        std::vector<std::string> records;  // as the list shows them
    };
    const Case cases[] = {
        {"bin.zor", "", "", {one, two, "AAAAthree"}},
        {"bin.zor", "", "A", {one, two, "AAAAthree"}},
        {"bin.zor", "A", "", {"AAAAthree"}},
        {"bin.zor", "", " ", {one, two}},
        {"long.zor", "", "", {low, a, b, c}},
        // "A" and 129 bytes 0xFF begins with "A".
        {"long.zor", "", "A", {low, a}},
        {"long.zor", "\xFF", "", {b, c}},
        {"long.zor", "\xFF", std::string(128, '\xFF') + "\x01", {b}},
    };
    for (const Case& c : cases) {
        boxes.texts.clear();
        std::vector<std::string> records;
        for (const KeyRow& row : list({c.file}, c.start, c.end)) records.push_back(row.record);
        EXPECT_EQ(records, c.records) << c.file << " [" << c.start << "] [" << c.end << "]";
        EXPECT_TRUE(boxes.texts.empty());
    }
}

// Keys that begin with a zero byte (an integer key) go into the list's rows store, the
// first row's texts beginning with it, and come out as three different key cells.
TEST_F(KeyRange, BinaryKeysKeepEveryByteInTheRowsStore) {
    write("bin.zor", 4, {std::string("\0\0\0\x01one", 7), std::string("\0\0\x01\0two", 7), "AAAAthree"});
    KeyRowStore store;
    CKeyListing listing(boxes, status);
    listing.m_addRow = [&](const KeyRow& row) { store.Append(row); };
    listing.Refresh(dir, {"bin.zor"}, "", "");
    ASSERT_EQ(store.Size(), 3u);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < store.Size(); ++i) keys.push_back(store.Cell(i, 4));
    EXPECT_EQ(keys, (std::vector<std::string>{R"(\x00\x00\x00\x01)", R"(\x00\x00\x01\x00)", "AAAA"}));
    EXPECT_EQ(store.Cell(0, 5), R"(\x00\x00\x00\x01one)");
    EXPECT_EQ(store.SortedOrder(3, -5), (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_TRUE(boxes.texts.empty());

    // Rows whose texts are empty, first and later.
    KeyRowStore empty;
    empty.Append({1, "e.zor", 4, 100, "", ""});
    empty.Append({2, "e.zor", 4, 100, "k", ""});
    empty.Append({3, "e.zor", 4, 100, "", ""});
    EXPECT_EQ(empty.Cell(0, 4), "");
    EXPECT_EQ(empty.Cell(1, 4), "k");
    EXPECT_EQ(empty.Row(2).record, "");
    EXPECT_EQ(empty.SortedOrder(3, 5), (std::vector<std::uint32_t>{0, 2, 1}));
}

TEST_F(KeyRange, RowsCountOverAllFilesAndAMissingFileDoesNotStopTheOthers) {
    const auto rows = list({"six.zor", "gone.zor", "two.zor"}, "ABC", "ABC");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(keyRowCells(rows[2]), (std::vector<std::string>{"3", "two.zor", "4", "250", "ABC!", "ABC!x"}));
    EXPECT_EQ(keyRowSortKey(rows[0]), "0000001\tsix.zor\t0006\t0250\tABC   \tABC   two");
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"ZORISAM Error occurred for file gone.zor Error : "
                                                    "148 - File not found, or not a file that can be opened"});
    EXPECT_EQ(status.pane[0], "Processing File [two.zor] Key [ABC!]");
    EXPECT_EQ(status.pane[2], "Record Count : This File 1 Total 3");
}

// A FIFO named like a data file gets its box at once, and the next file is listed.
TEST_F(KeyRange, AFifoGetsABoxAndTheNextFileFollows) {
    ASSERT_EQ(::mkfifo((dir + "/p.zor").c_str(), 0644), 0);
    EXPECT_EQ(keys(list({"p.zor", "two.zor"}, "", "")), (std::vector<std::string>{"two.zor:ABC!", "two.zor:MMMM"}));
    EXPECT_EQ(boxes.texts, std::vector<std::string>{std::string("ZORISAM Error occurred for file p.zor Error : ") +
                                                    zierrmsg(ZI_EACCESS)});
}

TEST_F(KeyRange, ControlAndZeroBytesShowAsMirtelShowsThem) {
    const auto rows = list({"six.zor"}, "AB\x07", "AB\x07");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, R"(AB\x07XYZ)");
    EXPECT_EQ(rows[0].record, R"(AB\x07XYZfive\x01six)");
    EXPECT_EQ(status.pane[0], R"(Processing File [six.zor] Key [AB\x07XYZ])");
    write("nul.zor", 4, {std::string("KEY1ab\0cd", 9)});
    EXPECT_EQ(list({"nul.zor"}, "", "")[0].record, R"(KEY1ab\x00cd)");
}

TEST(Clipboard, EachCopyMode) {
    const std::vector<std::vector<std::string>> rows = {
        {"1", "a.zor", "4", "100", "K1", "K1 one"},
        {"2", "a.zor", "4", "100", "K2", "K2 two"},
    };
    const std::vector<bool> selected = {false, true};
    EXPECT_EQ(clipboardText(rows, selected, false, false),
              "1\ta.zor\t4\t100\tK1\tK1 one\n2\ta.zor\t4\t100\tK2\tK2 two\n");
    EXPECT_EQ(clipboardText(rows, selected, false, true), "2\ta.zor\t4\t100\tK2\tK2 two\n");
    EXPECT_EQ(clipboardText(rows, selected, true, false), "K1\nK2\n");
    EXPECT_EQ(clipboardText(rows, selected, true, true), "K2\n");
    EXPECT_EQ(clipboardText(rows, {false, false}, false, true), "");
}

// --- the checker ---------------------------------------------------------------------

TEST(CheckerRuns, EndWhenTheirTextPasses2000Characters) {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("file" + zitest::key(i, 7) + ".zor");
    ASSERT_EQ(names[0].size(), 15u);
    auto batches = checkerBatches(names);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 126u);
    EXPECT_EQ(batches[1].size(), 74u);
    // The last name closing a run starts no further run without names.
    names.resize(126);
    EXPECT_EQ(checkerBatches(names).size(), 1u);
    // A name with a blank counts with its quotes.
    std::vector<std::string> quoted(133, std::string(14, 'q'));  // 1995 characters
    quoted.push_back("a b");  // 2001 with its quotes, 1999 without
    quoted.push_back("z");
    batches = checkerBatches(quoted);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], std::vector<std::string>{"z"});
    EXPECT_TRUE(checkerBatches({}).empty());
}

struct FakeLauncher : Launcher {
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::string folder;
    };
    std::vector<Run> runs;
    int fail = 0;
    bool Start(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
               int* error) override {
        runs.push_back({program, args, folder});
        *error = fail;
        return fail == 0;
    }
};

class Checker : public ::testing::Test {
protected:
    void SetUp() override {
        programs = testenv::makeDir("bin");
        managed = testenv::makeDir("managed") + "/";
        setExeFolder(programs);
        path = std::getenv("PATH");
    }
    void TearDown() override {
        setExeFolder("");
        setenv("PATH", path.c_str(), 1);
    }
    // A stand-in checker that writes its working folder and each argument, NUL-ended.
    static void standIn(const std::string& at, const std::string& out) {
        ASSERT_TRUE(testenv::writeFile(at, "#!/bin/sh\n{ printf '%s\\0' \"$PWD\"; printf '%s\\0' \"$@\"; } > '" + out +
                                               ".part'\nmv '" + out + ".part' '" + out + "'\n"));
        ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    }
    static std::vector<std::string> waitForArguments(const std::string& out) {
        // The checker is not waited for: its record shows up when it has run.
        for (int i = 0; i < 2000 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(5000);
        const std::string bytes = testenv::readFile(out);
        std::vector<std::string> args;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t end = bytes.find('\0', at);
            args.push_back(bytes.substr(at, end - at));
            at = end + 1;
        }
        return args;
    }

    std::string programs, managed, path;
    PromptRecorder boxes;
};

TEST_F(Checker, TheCheckerReceivesExactlyTheSelectedNames) {
    const std::string out = testenv::root() + "/argv.out";
    standIn(programs + "/quorbe", out);
    const std::vector<std::string> names = {"plain.zor", "with blank.zor", "it's \"quoted\".zor", "-rf",
                                            "--help", "$(touch pwned).zor", "semi;colon.zor"};
    SpawnLauncher spawn;
    CheckSelected(names, managed, boxes, spawn);
    EXPECT_TRUE(boxes.texts.empty());
    std::vector<std::string> expected = {managed.substr(0, managed.size() - 1)};
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(waitForArguments(out), expected);
    EXPECT_NE(::access((managed + "pwned").c_str(), F_OK), 0);
}

TEST_F(Checker, ThePathServesWhenTheProgramFolderHasNone) {
    const std::string other = testenv::makeDir("path");
    standIn(other + "/quorbe", testenv::root() + "/unused");
    setenv("PATH", ("relative:" + other).c_str(), 1);
    FakeLauncher fake;
    CheckSelected({"a.zor"}, managed, boxes, fake);
    ASSERT_EQ(fake.runs.size(), 1u);
    EXPECT_EQ(fake.runs[0].program, other + "/quorbe");
    EXPECT_EQ(fake.runs[0].folder, managed);
    // The program's own folder comes first.
    standIn(programs + "/quorbe", testenv::root() + "/unused");
    CheckSelected({"a.zor"}, managed, boxes, fake);
    EXPECT_EQ(fake.runs[1].program, programs + "/quorbe");
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(Checker, AMissingCheckerOrOneThatCannotStartGivesItsBox) {
    setenv("PATH", testenv::makeDir("empty").c_str(), 1);
    FakeLauncher fake;
    CheckSelected({"a.zor"}, managed, boxes, fake);
    EXPECT_TRUE(fake.runs.empty());
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"quorbe Execution Aborted : File Not Found " + programs + "/quorbe"});

    boxes.texts.clear();
    ASSERT_TRUE(testenv::writeFile(programs + "/quorbe", "not a program"));
    SpawnLauncher spawn;
    CheckSelected({"a b.zor", "c.zor"}, managed, boxes, spawn);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Cannot Execute " + programs + "/quorbe\"a b.zor\" c.zor  Error Code " +
                                                    std::to_string(EACCES)});
}

}  // namespace
