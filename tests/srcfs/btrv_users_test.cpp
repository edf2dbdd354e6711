// The Btrieve driver with its settings: transactions, Add Mode Locking between two
// processes, and set-ups that cannot find the record manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "btrv_session.h"
#include "srcfs/fs_btrv.h"
#include "child_process.h"
#include "test_env.h"

using namespace bsession;

namespace {

constexpr uint16_t kAddLockEq = FS_EQ | FS_ADDLOCK;

std::string code(FsCode c) {
    return std::to_string(c);
}

class BtrieveSettings : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* name : {"SET_BTRV", "BTRIEVEAML", "BTRIEVEAMLFILE", "BTRIEVE_DLLNAME"})
            unsetenv(name);
    }
    std::string dir_ = testenv::makeDir("btr");
};

}  // namespace

TEST_F(BtrieveSettings, TransactionsCommitAndRollBackAndCloseFilesDetachedMeanwhile) {
    setenv("SET_BTRV", "TP", 1);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    const std::string path = dir_ + "/t.btr";
    ASSERT_EQ(create(path), 0);
    FsFileInfo fi{};
    ASSERT_EQ(info(path, &fi, nullptr), 0);
    EXPECT_EQ(fi.transactions, 1);

    uint16_t h = 0;
    ASSERT_EQ(attach(path, kShared, &h), 0);
    ASSERT_EQ(write(h, FS_INSERT, "A001-rolled back"), 0);
    ASSERT_EQ(write(h, FS_INSERT, "A002-rolled back"), 0);
    EXPECT_EQ(all(h), "A001-rolled back A002-rolled back");
    ASSERT_EQ(fsRoll(), 0);
    EXPECT_EQ(all(h), "");
    ASSERT_EQ(write(h, FS_INSERT, "A003-kept"), 0);
    ASSERT_EQ(write(h, FS_INSERT, "A004-changed then rolled back"), 0);
    ASSERT_EQ(fsCommit(), 0);
    ASSERT_EQ(write(h, FS_FORCE, "A004-CHANGED"), 0);
    ASSERT_EQ(remove(h, FS_EQ, "A003"), 0);
    ASSERT_EQ(fsRoll(), 0);
    EXPECT_EQ(all(h), "A003-kept A004-changed then rolled back");

    // A file detached within a transaction stays open until the transaction ends, so its
    // changes are still rolled back; the commit after that closes it.
    ASSERT_EQ(write(h, FS_INSERT, "A005-detached"), 0);
    ASSERT_EQ(fsDetach(h), 0);
    EXPECT_EQ(named(FS_CLEAR, 1, path), FS_ETRANEXISTS);
    ASSERT_EQ(fsRoll(), 0);
    ASSERT_EQ(attach(path, kShared, &h), 0);
    EXPECT_EQ(all(h), "A003-kept A004-changed then rolled back");
    ASSERT_EQ(fsCommit(), 0);
    ASSERT_EQ(fsDetach(h), 0);
    ASSERT_EQ(fsCommit(), 0);
    EXPECT_EQ(named(FS_CLEAR, 1, path), 0);
}

TEST_F(BtrieveSettings, TwoProcessesClaimMissingKeysThroughAddModeLocking) {
    const std::string lock = dir_ + "/aml.btr";
    ASSERT_EQ(makeLockFile(lock), 0);
    setenv("BTRIEVEAML", "yes", 1);
    setenv("BTRIEVEAMLFILE", lock.c_str(), 1);
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    const std::string path = dir_ + "/d.btr";
    ASSERT_EQ(create(path), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path, kShared, &h), 0);

    testchild::ChildProcess other(SESSION_HELPER_PATH, {kDriver});
    ASSERT_EQ(other.ask("setup"), "0");
    ASSERT_EQ(other.ask("attach " + path + " " + std::to_string(kShared)), "0 1");
    const std::string addLock = "read 1 " + std::to_string(kAddLockEq) + " ";
    const std::string plain = "read 1 0 ";

    // This process claims K001; the other is refused it, by an add-lock and a plain read.
    std::string record;
    EXPECT_EQ(read(h, kAddLockEq, "K001", &record), FS_ENOTFOUND);
    EXPECT_EQ(other.ask(addLock + "K001"), code(FS_ELOCKED) + " ");
    EXPECT_EQ(other.ask(plain + "K001"), code(FS_ELOCKED) + " ");
    // A plain read of one's own claim keeps it.
    EXPECT_EQ(read(h, FS_EQ, "K001", &record), FS_ENOTFOUND);
    EXPECT_EQ(other.ask(addLock + "K001"), code(FS_ELOCKED) + " ");
    // The other claims K002; writing K001 gives this claim up.
    EXPECT_EQ(other.ask(addLock + "K002"), code(FS_ENOTFOUND) + " ");
    EXPECT_EQ(read(h, kAddLockEq, "K002", &record), FS_ELOCKED);
    ASSERT_EQ(write(h, FS_INSERT, "K001-first"), 0);
    EXPECT_EQ(other.ask(plain + "K001"), "0 K001-first");
    EXPECT_EQ(other.ask(addLock + "K001"), "0 K001-first");
    EXPECT_EQ(read(h, FS_EQ, "K001", &record), 0);
    // A locking read outside transactions does not wait for another user's lock.
    const std::string locking = "read 1 " + std::to_string(FS_EQ | FS_LOCK) + " ";
    EXPECT_EQ(read(h, FS_EQ | FS_LOCK, "K001", &record), 0);
    EXPECT_EQ(other.ask(locking + "K001"), code(FS_ELOCKED) + " ");
    EXPECT_EQ(other.ask(plain + "K001"), "0 K001-first");
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);
    EXPECT_EQ(other.ask(locking + "K001"), "0 K001-first");
    EXPECT_EQ(other.ask("unlock 1"), "0");

    // A second claim on one handle gives up the first one.
    EXPECT_EQ(other.ask(addLock + "K003"), code(FS_ENOTFOUND) + " ");
    EXPECT_EQ(read(h, kAddLockEq, "K002", &record), FS_ENOTFOUND);
    EXPECT_EQ(other.ask(addLock + "K002"), code(FS_ELOCKED) + " ");
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);
    // A user that ends without giving its claim up leaves it to the next claimant.
    other.kill();
    EXPECT_EQ(read(h, kAddLockEq, "K003", &record), FS_ENOTFOUND);
    ASSERT_EQ(fsDetach(h), 0);
}

TEST_F(BtrieveSettings, AStartDeletesClaimsNobodyHoldsOnceTheyAreOlderThanAMinute) {
    static constexpr std::time_t kNow = 1700000000;
    btrvSetClockForTests([] { return kNow; });
    const std::string lock = dir_ + "/aml.btr";
    ASSERT_EQ(makeLockFile(lock), 0);
    auto claim = [](char name, std::time_t stamp) {
        std::string record(259, ' ');
        record[0] = name;
        for (int i = 0; i < 4; ++i) record[255 + i] = static_cast<char>(stamp >> (8 * i));
        return record;
    };
    DirectClient holder(lock);
    ASSERT_EQ(holder.openStatus(), 0);
    ASSERT_EQ(holder.insert(claim('a', kNow - 61)), 0);
    ASSERT_EQ(holder.insert(claim('b', kNow - 59)), 0);
    ASSERT_EQ(holder.insert(claim('c', kNow - 60)), 0);
    ASSERT_EQ(holder.insert(claim('d', kNow - 1000)), 0);
    ASSERT_EQ(holder.lock(claim('d', 0).substr(0, 255)), 0);

    setenv("BTRIEVEAML", "ON", 1);
    setenv("BTRIEVEAMLFILE", lock.c_str(), 1);
    {
        Session session;
        EXPECT_EQ(session.setupCode(), 0);
    }
    btrvSetClockForTests(nullptr);
    std::string left;
    for (const std::string& r : holder.records()) left += r.substr(0, 1);
    EXPECT_EQ(left, "bcd");
}

TEST_F(BtrieveSettings, AddModeLockingNeedsAUsableLockFile) {
    const std::string small = dir_ + "/small.btr";
    ASSERT_EQ(makeLockFile(small, 2048), 0);
    struct Case {
        const char* aml;
        const char* file;
        FsCode code;
    } cases[] = {
        {"ON", nullptr, FS_EARGUMENT},
        {"ON", "absent.btr", FS_EARGUMENT},
        {"ON", small.c_str(), FS_EARGUMENT},
        {"off", small.c_str(), FS_EARGUMENT},  // only "OFF" or n... switches it off
        {"OFF", small.c_str(), 0},
        {"no", nullptr, 0},
    };
    for (const Case& c : cases) {
        setenv("BTRIEVEAML", c.aml, 1);
        if (c.file)
            setenv("BTRIEVEAMLFILE", c.file, 1);
        else
            unsetenv("BTRIEVEAMLFILE");
        Session session;
        EXPECT_EQ(session.setupCode(), c.code) << c.aml << " " << (c.file ? c.file : "-");
    }
    unsetenv("BTRIEVEAML");
    setenv("SET_BTRV", "XA", 1);
    Session session;
    EXPECT_EQ(session.setupCode(), FS_EARGUMENT);
}

TEST_F(BtrieveSettings, WithoutTheBridgeOrTheRequesterSetUpFindsNoDriver) {
    // A bridge that cannot be loaded, and a library without the entry point.
    for (const std::string& bridge : {dir_ + "/libabsent.so", std::string(BTRV_STANDIN_DIR) +
                                                                  "/libwbtrv32.so"}) {
        setenv("BTRIEVE_DLLNAME", bridge.c_str(), 1);
        Session session;
        EXPECT_EQ(session.setupCode(), FS_ENODRIVER) << bridge;
        EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, dir_ + "/x.btr"), FS_ESTOPPED);
    }
    // The stand-in named by its path works wherever the requester is found.
    setenv("BTRIEVE_DLLNAME", (std::string(BTRV_STANDIN_DIR) + "/libqelmar32.so").c_str(), 1);
    {
        Session session;
        EXPECT_EQ(session.setupCode(), 0);
    }
    // Without the requester on the library path every set-up of the process fails.
    testchild::ChildProcess lonely(SESSION_HELPER_PATH, {kDriver}, {"LD_LIBRARY_PATH="});
    EXPECT_EQ(lonely.ask("setup"), code(FS_ENODRIVER));
    EXPECT_EQ(lonely.ask("setup"), code(FS_ENODRIVER));
    EXPECT_EQ(lonely.ask("attach " + dir_ + "/x.btr " + std::to_string(kShared)),
              code(FS_ESTOPPED) + " 65535");
    EXPECT_EQ(lonely.finish(), 0);
}
