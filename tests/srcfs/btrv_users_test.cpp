// The Btrieve driver with its settings: transactions, Add Mode Locking between two
// processes, and set-ups that cannot find the record manager.
#include <gtest/gtest.h>

#include <algorithm>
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

namespace {

// Records of 8 bytes: key 0 the first 4 (unique), key 1 the next 2 and key 2 the last 2,
// both with duplicates.
const Layout kDupLayout{8, 8,
                        {key({{FS_CHARACTER, 4, 0}}), key({{FS_CHARACTER, 2, 4}}, true),
                         key({{FS_CHARACTER, 2, 6}}, true)}};

// Makes `path` with kDupLayout and attaches it three times, by each of its keys.
void makeWithDupKeys(const std::string& path, uint16_t* h, uint16_t* by1, uint16_t* by2) {
    ASSERT_EQ(create(path, kDupLayout), 0);
    ASSERT_EQ(attach(path, kShared, h, kDupLayout.keys[0]), 0);
    ASSERT_EQ(attach(path, kShared, by1, kDupLayout.keys[1]), 0);
    ASSERT_EQ(attach(path, kShared, by2, kDupLayout.keys[2]), 0);
}

// The records along key k (k > 0, two bytes at 2 + 2k), read through a handle attached
// with it: FS_GE from the lowest key, then FS_NEXT to the end.
std::string alongKey(uint16_t h, int k) {
    std::string out;
    std::string record;
    std::string found;
    FsCode c = read(h, FS_GE, "", &record, 2, &found);
    for (; c == 0; c = read(h, FS_NEXT, "", &record, 2, &found)) {
        if (found != record.substr(2 + 2 * k, 2)) return out + "<key " + found + ">";
        out += record.substr(0, 4) + " ";
    }
    return c == FS_EENDOFFILE ? out : out + "<" + code(c) + ">";
}

// A record of the model, and when it took its value of each key (an insert, or an update
// that changed that key's value).
struct Modelled {
    std::string record;
    long took[3];
};

// What a model of sorted lists answers: the records by key k, those of one key in the order
// they took it.
std::string modelAlong(std::vector<Modelled> records, int k) {
    std::sort(records.begin(), records.end(), [k](const Modelled& a, const Modelled& b) {
        const std::string x = a.record.substr(2 + 2 * k, 2);
        const std::string y = b.record.substr(2 + 2 * k, 2);
        return x != y ? x < y : a.took[k] < b.took[k];
    });
    std::string out;
    for (const Modelled& m : records) out += m.record.substr(0, 4) + " ";
    return out;
}

}  // namespace

// Updates that move records from one key value to another of the two keys with duplicates,
// with and without transactions: each record goes after the duplicates it joins, as an
// insert does, and keeps its place along a key whose value stays; every read along either
// key answers as a model of sorted lists does.
TEST_F(BtrieveSettings, AnUpdateIntoDuplicatesPlacesTheRecordLastAmongThem) {
    for (const char* mode : {"NO_TP", "TP"}) {
        SCOPED_TRACE(mode);
        setenv("SET_BTRV", mode, 1);
        Session session;
        ASSERT_EQ(session.setupCode(), 0);
        const std::string path = dir_ + "/d" + mode + ".btr";
        uint16_t h = 0;
        uint16_t by1 = 0;
        uint16_t by2 = 0;
        makeWithDupKeys(path, &h, &by1, &by2);
        if (HasFatalFailure()) return;

        // The record moved into "BB" follows the one that had it with the same serial.
        ASSERT_EQ(write(h, FS_INSERT, "K001BBxx"), 0);
        ASSERT_EQ(write(h, FS_INSERT, "K002AAxx"), 0);
        ASSERT_EQ(write(h, FS_EQ, "K002BBxx"), 0);
        ASSERT_EQ(fsCommit(), 0);
        std::string record;
        std::string found;
        EXPECT_EQ(read(by1, FS_EQ, "BB", &record, 2, &found), 0);
        EXPECT_EQ(record, "K001BBxx");
        EXPECT_EQ(read(by1, FS_NEXT, "", &record, 2, &found), 0);
        EXPECT_EQ(record, "K002BBxx");
        EXPECT_EQ(read(by1, FS_NEXT, "", &record, 2, &found), FS_EENDOFFILE);

        // Inserts, updates that change either key or both or neither, and deletes, at
        // random, against the model.
        std::vector<Modelled> records = {{"K001BBxx", {0, 0, 0}}, {"K002BBxx", {1, 2, 1}}};
        long clock = 2;
        unsigned seed = 57;
        auto next = [&seed](unsigned n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        const char* values[] = {"AA", "BB", "CC"};
        for (int step = 0; step < 200; ++step) {
            const unsigned what = next(4);
            if (what == 0 || records.size() < 3) {
                const std::string r =
                    "N" + std::to_string(100 + step) + values[next(3)] + values[next(3)];
                ASSERT_EQ(write(h, FS_INSERT, r), 0) << r;
                ++clock;
                records.push_back({r, {clock, clock, clock}});
            } else if (what == 3) {
                const size_t i = next(static_cast<unsigned>(records.size()));
                ASSERT_EQ(remove(h, FS_EQ, records[i].record.substr(0, 4)), 0);
                records.erase(records.begin() + static_cast<long>(i));
            } else {
                Modelled& m = records[next(static_cast<unsigned>(records.size()))];
                std::string r = m.record;
                r.replace(4, 2, values[next(3)]);
                if (next(2) == 0) r.replace(6, 2, values[next(3)]);
                ASSERT_EQ(write(h, FS_EQ, r), 0) << r;
                // Into another value: after its new duplicates; the same value: in its place.
                ++clock;
                for (int k : {1, 2})
                    if (r.substr(2 + 2 * k, 2) != m.record.substr(2 + 2 * k, 2)) m.took[k] = clock;
                m.record = r;
            }
            ASSERT_EQ(alongKey(by1, 1), modelAlong(records, 1)) << "step " << step;
            ASSERT_EQ(alongKey(by2, 2), modelAlong(records, 2)) << "step " << step;
            if (step % 10 == 9) {
                ASSERT_EQ(fsCommit(), 0);
            }
        }
        ASSERT_EQ(fsCommit(), 0);
        ASSERT_EQ(fsDetach(by2), 0);
        ASSERT_EQ(fsDetach(by1), 0);
        ASSERT_EQ(fsDetach(h), 0);
        ASSERT_EQ(fsCommit(), 0);
        unsetenv("SET_BTRV");
    }
}

// A record whose key 1 changes keeps its place along key 2, whose value stays, also where it
// must then follow on key 1 a record it comes before on key 2.
TEST_F(BtrieveSettings, AnUpdateKeepsTheRecordsPlaceAlongADuplicatesKeyThatStays) {
    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    const std::string path = dir_ + "/two.btr";
    uint16_t h = 0;
    uint16_t by1 = 0;
    uint16_t by2 = 0;
    makeWithDupKeys(path, &h, &by1, &by2);
    if (HasFatalFailure()) return;
    for (const char* r : {"B000BByy", "D000DDyy", "A000AAyy", "C000CCyy"})
        ASSERT_EQ(write(h, FS_INSERT, r), 0) << r;
    EXPECT_EQ(alongKey(by1, 1), "A000 B000 C000 D000 ");
    EXPECT_EQ(alongKey(by2, 2), "B000 D000 A000 C000 ");

    ASSERT_EQ(write(h, FS_EQ, "A000BByy"), 0);
    EXPECT_EQ(alongKey(by1, 1), "B000 A000 C000 D000 ");
    EXPECT_EQ(alongKey(by2, 2), "B000 D000 A000 C000 ");

    ASSERT_EQ(write(h, FS_EQ, "B000DDyy"), 0);
    EXPECT_EQ(alongKey(by1, 1), "A000 C000 D000 B000 ");
    EXPECT_EQ(alongKey(by2, 2), "B000 D000 A000 C000 ");
    for (uint16_t handle : {by2, by1, h}) ASSERT_EQ(fsDetach(handle), 0);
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
