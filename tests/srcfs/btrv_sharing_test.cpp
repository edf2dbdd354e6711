// Btrieve files that two processes share: transactions whose process ends, keys that a
// running transaction took out of a file, exclusive opens, layouts that cannot change
// under an open file, record locks, claims of Add Mode Locking, pipes and descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "btrv_session.h"
#include "child_process.h"
#include "test_env.h"

using namespace bsession;

namespace {

// kReadShared reads and lets others both read and write. kAlone reads and writes with no share
// bit, so it needs the file open nowhere else.
constexpr uint16_t kReadShared = FS_RDACCESS | FS_RDSHARE | FS_WRSHARE;
constexpr uint16_t kAlone = FS_RDACCESS | FS_WRACCESS;  // no share bit

std::string code(FsCode c) {
    return std::to_string(c);
}

// Builds one helper line: ask(b, "write 1", FS_INSERT, "BBBB-x") sends "write 1 " + the mode in
// decimal + " BBBB-x". The text cannot contain spaces because the helper reads it as one word.
std::string ask(testchild::ChildProcess& p, const std::string& command, uint16_t mode,
                const std::string& text) {
    return p.ask(command + " " + std::to_string(mode) + " " + text);
}

// A read through a buffer of 4096 bytes: the record, or "<code>".
std::string readLong(uint16_t handle, uint16_t mode, const std::string& key) {
    std::vector<char> buffer(4096, '\0');
    memcpy(buffer.data(), key.data(), key.size());
    FsRequest rq;
    rq.buffer = buffer.data();
    rq.key = buffer.data();
    uint16_t size = static_cast<uint16_t>(buffer.size());
    uint16_t length = 0;
    const FsCode c = fsRead(handle, mode, &rq, &size, &length);
    return c == 0 ? std::string(buffer.data(), length) : "<" + code(c) + ">";
}

class BtrieveSharing : public ::testing::Test {
protected:
    void TearDown() override {
        // Unsets the variables that tests set, so a later test in the same process starts without
        // them.
        for (const char* name : {"SET_BTRV", "BTRIEVEAML", "BTRIEVEAMLFILE"}) unsetenv(name);
    }
    // A second user of the file, attached to it as handle 1 with the bits given.
    std::unique_ptr<testchild::ChildProcess> other(const std::string& path,
                                                   uint16_t bits = kShared) {
        // Each child runs SESSION_HELPER_PATH and must answer the setup and the attach. "0 1"
        // means code 0 and handle 1.
        auto p = std::make_unique<testchild::ChildProcess>(SESSION_HELPER_PATH,
                                                           std::vector<std::string>{kDriver});
        EXPECT_EQ(p->ask("setup"), "0");
        EXPECT_EQ(p->ask("attach " + path + " " + std::to_string(bits)), "0 1");
        return p;
    }
    // A fresh folder for each test, with t.btr inside it.
    std::string dir_ = testenv::makeDir("btr");
    std::string path_ = dir_ + "/t.btr";
};

}  // namespace

TEST_F(BtrieveSharing, AKeyATransactionDeletedStaysItsOwnUntilItEnds) {
    // The tests that set SET_BTRV to TP before setup go on to use fsCommit and fsRoll.
    setenv("SET_BTRV", "TP", 1);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create(path_), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path_, kShared, &h), 0);
    ASSERT_EQ(write(h, FS_INSERT, "BBBB-first"), 0);
    ASSERT_EQ(fsCommit(), 0);
    auto b = other(path_);

    // The delete is still uncommitted. The other process's insert of the same key is refused with
    // FS_ELOCKED, and after the rollback the key exists again, so the insert gives FS_EDUPLICATE.
    ASSERT_EQ(remove(h, FS_EQ, "BBBB"), 0);
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "BBBB-other"), code(FS_ELOCKED));
    ASSERT_EQ(fsRoll(), 0);
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "BBBB-other"), code(FS_EDUPLICATE));
    EXPECT_EQ(b->ask("commit"), "0");
    EXPECT_EQ(all(h), "BBBB-first");

    // Once the delete is committed the key is free for anybody.
    ASSERT_EQ(remove(h, FS_EQ, "BBBB"), 0);
    ASSERT_EQ(fsCommit(), 0);
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "BBBB-other"), "0");
    EXPECT_EQ(b->ask("commit"), "0");
    EXPECT_EQ(all(h), "BBBB-other");
    ASSERT_EQ(fsCommit(), 0);
}

TEST_F(BtrieveSharing, ATransactionWhoseProcessIsKilledIsRolledBackAtTheNextAccess) {
    setenv("SET_BTRV", "TP", 1);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create(path_), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path_, kShared, &h), 0);
    for (const char* r : {"AAAA-kept", "BBBB-kept", "CCCC-kept"}) ASSERT_EQ(write(h, FS_INSERT, r), 0);
    ASSERT_EQ(fsCommit(), 0);

    auto b = other(path_);
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "DDDD-new"), "0");
    EXPECT_EQ(ask(*b, "write 1", FS_FORCE, "BBBB-changed"), "0");
    EXPECT_EQ(ask(*b, "delete 1", FS_EQ, "CCCC"), "0");
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "CCCC-again"), "0");
    // The child's insert, update, delete and re-insert are never committed. Only the three
    // committed records are visible through h afterwards.
    b->kill();
    EXPECT_EQ(all(h), "AAAA-kept BBBB-kept CCCC-kept");
    ASSERT_EQ(fsCommit(), 0);
    struct stat st {};
    // A journal with ".zqj" added to the path must not be left behind.
    EXPECT_NE(stat((path_ + ".zqj").c_str(), &st), 0) << "a journal that holds nothing goes";

    // What a process committed before it was killed stays.
    b = other(path_);
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "EEEE-committed"), "0");
    EXPECT_EQ(b->ask("commit"), "0");
    // FFFF is uncommitted when the child dies, so only EEEE remains.
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "FFFF-not"), "0");
    b->kill();
    EXPECT_EQ(all(h), "AAAA-kept BBBB-kept CCCC-kept EEEE-committed");
    ASSERT_EQ(fsCommit(), 0);
}

// A transaction takes room in proportion to the pages it changes, not a whole record's
// room per record: a transaction over many short records of a file whose records may be
// long, rolled back, then committed: its journal, and what the file grows by.
TEST_F(BtrieveSharing, ATransactionTakesRoomInProportionToWhatItChanges) {
    setenv("SET_BTRV", "TP", 1);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create(path_), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path_, kShared, &h), 0);
    constexpr int kCount = 300;
    std::string before;
    std::string after;
    for (int i = 0; i < kCount; ++i) {
        const std::string r = std::to_string(1000 + i) + "-kept";
        ASSERT_EQ(write(h, FS_INSERT, r), 0);
        // The records "1000-kept" to "1299-kept" are joined with single spaces, the form all()
        // returns.
        before += (i == 0 ? "" : " ") + r;
        after += (i == 0 ? "" : " ") + std::to_string(1000 + i) + "-changed";
    }
    ASSERT_EQ(fsCommit(), 0);
    struct stat file {};
    ASSERT_EQ(stat(path_.c_str(), &file), 0);
    const off_t committed = file.st_size;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(write(h, FS_FORCE, std::to_string(1000 + i) + "-changed"), 0);
    }
    ASSERT_EQ(fsRoll(), 0);
    EXPECT_EQ(all(h), before);
    ASSERT_EQ(fsCommit(), 0);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(write(h, FS_FORCE, std::to_string(1000 + i) + "-changed"), 0);
    }
    // The journal holds each changed page once, with its number and a checksum, after its
    // header's sector: a page a record would be 300 pages.
    struct stat journal {};
    ASSERT_EQ(stat((path_ + "-journal").c_str(), &journal), 0);
    // The limit is one 4096-byte header plus 16 pages of 4096 + 8 bytes each, 69760 bytes in all.
    // One page per record would take 300 pages.
    EXPECT_LE(journal.st_size, 4096 + 16 * (4096 + 8));
    ASSERT_EQ(fsCommit(), 0);
    EXPECT_EQ(all(h), after);
    ASSERT_EQ(fsCommit(), 0);
    ASSERT_EQ(stat(path_.c_str(), &file), 0);
    // Committing the 300 updates may grow the file by at most 16 pages.
    EXPECT_LE(file.st_size - committed, 16 * 4096);
    EXPECT_NE(stat((path_ + "-journal").c_str(), &journal), 0) << "the commit removes it";
    ASSERT_EQ(fsDetach(h), 0);
}

TEST_F(BtrieveSharing, AnOpenWithoutShareBitsAndACreateNeedTheFileToBeOpenNowhereElse) {
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create(path_), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path_, kShared, &h), 0);
    ASSERT_EQ(write(h, FS_INSERT, "AAAA-kept"), 0);

    testchild::ChildProcess b(SESSION_HELPER_PATH, {kDriver});
    ASSERT_EQ(b.ask("setup"), "0");
    // The refused attach leaves the handle at 65535, and the refused create is FS_ELOCKED too.
    EXPECT_EQ(b.ask("attach " + path_ + " " + std::to_string(kAlone)), code(FS_ELOCKED) + " 65535");
    EXPECT_EQ(b.ask("create " + path_), code(FS_ELOCKED));
    ASSERT_EQ(write(h, FS_INSERT, "BBBB-kept"), 0);
    EXPECT_EQ(all(h), "AAAA-kept BBBB-kept");
    ASSERT_EQ(fsDetach(h), 0);

    // Once h is detached the child may open the file alone. Then this process can neither attach
    // nor create until the child detaches.
    EXPECT_EQ(b.ask("attach " + path_ + " " + std::to_string(kAlone)), "0 1");
    EXPECT_EQ(attach(path_, kReadShared, &h), FS_ELOCKED);
    EXPECT_EQ(create(path_), FS_ELOCKED);
    EXPECT_EQ(b.ask("detach 1"), "0");
    EXPECT_EQ(create(path_), 0);
}

TEST_F(BtrieveSharing, AFileCopiedOverAnOpenOneIsNotReadWithItsNewLayout) {
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create(path_), 0);
    const std::string wide = dir_ + "/wide.btr";
    ASSERT_EQ(create(wide, Layout{200, 200, {key({{FS_CHARACTER, 200, 0}})}}), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path_, kShared, &h), 0);
    ASSERT_EQ(write(h, FS_INSERT, "AAAA-kept"), 0);
    std::filesystem::copy_file(wide, path_, std::filesystem::copy_options::overwrite_existing);
    std::string record;
    // After the copy, the open handle gives FS_EBADFILE instead of reading the file with the
    // 200-byte key.
    EXPECT_EQ(read(h, FS_EQ, "AAAA", &record), FS_EBADFILE);
    EXPECT_EQ(write(h, FS_FORCE, "AAAA-changed"), FS_EBADFILE);
    ASSERT_EQ(fsDetach(h), 0);
}

TEST_F(BtrieveSharing, ALockReadOnAReadOnlyAttachTakesARealLock) {
    // The second pass keeps SET_BTRV set and recreates both the session and the file. The lock is
    // tested against another process only in the first pass.
    for (const bool transactions : {false, true}) {
        if (transactions) setenv("SET_BTRV", "TP", 1);
        Session session;
        ASSERT_EQ(session.setupCode(), 0);
        ASSERT_EQ(create(path_), 0);
        uint16_t h = 0;
        ASSERT_EQ(attach(path_, kShared, &h), 0);
        ASSERT_EQ(write(h, FS_INSERT, "KKKK-one"), 0);
        ASSERT_EQ(fsDetach(h), 0);
        ASSERT_EQ(fsCommit(), 0);
        ASSERT_EQ(attach(path_, kReadShared, &h), 0);
        std::string record;
        EXPECT_EQ(read(h, FS_EQ | FS_LOCK, "KKKK", &record), 0) << transactions;
        EXPECT_EQ(record, "KKKK-one");
        if (!transactions) {
            // The lock keeps a writer's lock out, and goes with an unlock.
            auto b = other(path_);
            EXPECT_EQ(ask(*b, "read 1", FS_EQ | FS_LOCK, "KKKK"), code(FS_ELOCKED) + " ");
            EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);
            EXPECT_EQ(ask(*b, "read 1", FS_EQ | FS_LOCK, "KKKK"), "0 KKKK-one");
            EXPECT_EQ(read(h, FS_EQ | FS_LOCK, "KKKK", &record), FS_ELOCKED);
        }
        ASSERT_EQ(fsCommit(), 0);
        ASSERT_EQ(fsDetach(h), 0);
    }
}

TEST_F(BtrieveSharing, AnUpdateRefusedAfterItsProbeLeavesTheRecordUnlocked) {
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create(path_, keyedLayout()), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path_, kShared, &h, keyedLayout().keys[0]), 0);
    ASSERT_EQ(write(h, FS_INSERT, "A001aa..x1..y1.."), 0);
    ASSERT_EQ(write(h, FS_INSERT, "A002aa..x2..y2.."), 0);
    auto b = other(path_);
    // Both repeat the third key of A002.
    EXPECT_EQ(write(h, FS_FORCE, "A001bb..x2..y2.."), FS_EDUPLICATE);
    EXPECT_EQ(write(h, FS_EQ, "A001bb..x2..y2.."), FS_EDUPLICATE);
    EXPECT_EQ(ask(*b, "write 1", FS_EQ, "A001cc..x3..y3.."), "0");
    EXPECT_EQ(ask(*b, "delete 1", FS_EQ, "A001"), "0");
    EXPECT_EQ(all(h), "A002aa..x2..y2..");
}

TEST_F(BtrieveSharing, ClaimsOfFilesWhosePathsShareALongHeadStayApart) {
    const std::string lock = dir_ + "/aml.btr";
    ASSERT_EQ(makeLockFile(lock), 0);
    setenv("BTRIEVEAML", "ON", 1);
    setenv("BTRIEVEAMLFILE", lock.c_str(), 1);
    // Names within 83 characters, relative to a folder whose own path is longer.
    const std::string folder = dir_ + "/" + std::string(90, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create("one.btr"), 0);
    ASSERT_EQ(create("two.btr"), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach("one.btr", kShared, &h), 0);
    auto b = other("two.btr");
    // The child now has two.btr as handle 1 and one.btr as handle 2.
    EXPECT_EQ(b->ask("attach one.btr " + std::to_string(kShared)), "0 2");
    std::string record;
    // The add-lock read of the missing key KKKK fails. The child's read then finds one.btr locked,
    // while two.btr only reports the key missing.
    EXPECT_EQ(read(h, FS_EQ | FS_ADDLOCK, "KKKK", &record), FS_ENOTFOUND);
    EXPECT_EQ(ask(*b, "read 1", FS_EQ, "KKKK"), code(FS_ENOTFOUND) + " ");
    EXPECT_EQ(ask(*b, "read 2", FS_EQ, "KKKK"), code(FS_ELOCKED) + " ");
}

TEST_F(BtrieveSharing, APipeAnswersAtOnce) {
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    const std::string pipe = dir_ + "/p.btr";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    FsFileInfo fi{};
    // Opening a FIFO for reading blocks until there is a writer, so each of these calls must
    // return FS_EBADFILE without waiting.
    EXPECT_EQ(info(pipe, &fi, nullptr), FS_EBADFILE);
    EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, pipe), FS_EBADFILE);
    uint16_t h = 0;
    EXPECT_EQ(attach(pipe, kReadShared, &h), FS_EBADFILE);
    EXPECT_NE(create(pipe), 0);
}

TEST_F(BtrieveSharing, RunningOutOfDescriptorsIsTooManyFilesNotACorruptFile) {
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    ASSERT_EQ(create(path_), 0);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    // Lowers the soft limit to 256, then opens /dev/null until open fails, so the attach finds no
    // descriptor free.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    uint16_t h = 0;
    const FsCode full = attach(path_, kShared, &h);
    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    // The limit is restored before the checks, and the same attach then succeeds.
    EXPECT_EQ(full, FS_EMAXATTACH);
    ASSERT_EQ(attach(path_, kShared, &h), 0);
    ASSERT_EQ(fsDetach(h), 0);
}

TEST_F(BtrieveSharing, LongRecordsAreChangedAndRolledBackWhole) {
    setenv("SET_BTRV", "TP", 1);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    // A page holds a record whole: a longer maximum is refused.
    EXPECT_EQ(create(path_, Layout{4, 4097, {key({{FS_CHARACTER, 4, 0}})}}), FS_ERECSIZE);
    const Layout wide{4, 4000, {key({{FS_CHARACTER, 4, 0}})}};
    ASSERT_EQ(create(path_, wide), 0);
    FsFileInfo fi{};
    ASSERT_EQ(info(path_, &fi, nullptr), 0);
    EXPECT_GE(fi.maxRecLen, 4000);
    uint16_t h = 0;
    ASSERT_EQ(attach(path_, kShared, &h, wide.keys[0]), 0);
    // The first record is 3500 bytes long, longest is 4000 and L002 is 3000. They are read with
    // readLong because read() stops at 40 bytes.
    const std::string first = "L001" + std::string(3496, 'a');
    ASSERT_EQ(write(h, FS_INSERT, first), 0);
    ASSERT_EQ(write(h, FS_INSERT, "S001-short"), 0);
    ASSERT_EQ(fsCommit(), 0);
    EXPECT_EQ(readLong(h, FS_EQ, "L001"), first);

    // Longer, new and gone, then all undone.
    const std::string longest = "L001" + std::string(3996, 'c');
    ASSERT_EQ(write(h, FS_FORCE, longest), 0);
    ASSERT_EQ(write(h, FS_INSERT, "L002" + std::string(2996, 'd')), 0);
    ASSERT_EQ(remove(h, FS_EQ, "S001"), 0);
    EXPECT_EQ(readLong(h, FS_EQ, "L001"), longest);
    ASSERT_EQ(fsRoll(), 0);
    EXPECT_EQ(readLong(h, FS_EQ, "L001"), first);
    EXPECT_EQ(readLong(h, FS_EQ, "L002"), "<" + code(FS_ENOTFOUND) + ">");
    EXPECT_EQ(readLong(h, FS_EQ, "S001"), "S001-short");

    // A shorter record, committed, then another process's longer one killed with it.
    ASSERT_EQ(write(h, FS_FORCE, "L001-now short"), 0);
    ASSERT_EQ(fsCommit(), 0);
    auto b = other(path_);
    EXPECT_EQ(ask(*b, "write 1", FS_FORCE, longest), "0");
    EXPECT_EQ(ask(*b, "write 1", FS_INSERT, "L003" + std::string(3000, 'e')), "0");
    // The child's 4000-byte update and its new L003 die with it. Along the key, h sees only the
    // short L001, then S001, then FS_EENDOFFILE.
    b->kill();
    EXPECT_EQ(readLong(h, FS_EQ, "L001"), "L001-now short");
    EXPECT_EQ(readLong(h, FS_NEXT, ""), "S001-short");
    EXPECT_EQ(readLong(h, FS_NEXT, ""), "<" + code(FS_EENDOFFILE) + ">");
    ASSERT_EQ(fsCommit(), 0);
    ASSERT_EQ(fsDetach(h), 0);
    ASSERT_EQ(fsCommit(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The file must stay under five 4096-byte pages, which is 20480 bytes.
    EXPECT_LT(st.st_size, 4096 + 4 * 4096) << "room in proportion to the records";
}
