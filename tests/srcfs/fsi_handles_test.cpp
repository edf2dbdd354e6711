// The handle table, the keep-open cache with its eviction, the services on a handle and
// the implicit transaction.
#include <gtest/gtest.h>

#include <string>

#include "fake_driver.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_testing.h"

namespace {

class Handles : public fake::Session {};

// Gives "ha" one address and every other host another, so files under ha: and hb: belong to
// different servers.
std::string resolveAny(const std::string& host) {
    return host == "ha" ? "10.0.0.1" : "10.0.0.2";
}

}  // namespace

// Handle 0 belongs to the error pseudo-file, so the first table of twenty entries holds handles 1
// to 19, and handle 20 makes it grow to forty.
TEST_F(Handles, LowestFreeHandleIsReusedAndTheTableGrowsByTwenty) {
    uint16_t h[25] = {};
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(fake::attach("ZOR-ISAM", "f" + std::to_string(i), &h[i]), 0);
    EXPECT_EQ(h[1], 1);
    EXPECT_EQ(h[3], 3);
    ASSERT_EQ(fsDetach(h[2]), 0);
    EXPECT_EQ(fsDetach(h[2]), FS_EUNATTACHED);
    uint16_t again = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "f4", &again), 0);
    // Freed slot 2 is handed out before the untouched slots from 4 upward.
    EXPECT_EQ(again, 2);

    for (int i = 4; i <= 19; ++i) ASSERT_EQ(fake::attach("ZOR-ISAM", "g", &h[i]), 0);
    EXPECT_EQ(h[19], 19);
    EXPECT_EQ(fsiHandleCapacityForTests(), 20);
    ASSERT_EQ(fake::attach("ZOR-ISAM", "g", &h[20]), 0);
    EXPECT_EQ(h[20], 20);
    EXPECT_EQ(fsiHandleCapacityForTests(), 40);
}

// Detaching a file attached with FS_OPTIMISE only unlocks it. A later attach that matches its name
// exactly and its file type reuses the handle without calling the driver, whatever its own bits.
TEST_F(Handles, KeepOpenCache) {
    // Each case attaches "a.zor" with FS_OPTIMISE, detaches it, then attaches again.
    struct Case {
        const char* name;
        const char* second;  // name of the second attach
        uint8_t fileType;    // file type the second attach asks for
        uint16_t bits;       // bits of the second attach
        bool hit;
    } cases[] = {
        {"same file", "a.zor", FS_INDEXED, FS_RDACCESS | FS_OPTIMISE, true},
        {"without FS_OPTIMISE", "a.zor", FS_INDEXED, FS_RDACCESS, true},
        {"another file type", "a.zor", FS_BINSEQ, FS_RDACCESS | FS_OPTIMISE, false},
        {"another name", "A.zor", FS_INDEXED, FS_RDACCESS | FS_OPTIMISE, false},
    };
    for (const Case& c : cases) {
        // Restarting the interface for each case empties the cache left by the previous case.
        fsQuit();
        fsiInit();
        fake::reset();
        uint16_t first = 0;
        ASSERT_EQ(fake::attach("ZOR-ISAM", "a.zor", &first, FS_RDACCESS | FS_OPTIMISE), 0);
        ASSERT_EQ(fsDetach(first), 0);
        EXPECT_EQ(fake::trail(), "ATTACH@4 UNLOCK@4") << c.name;  // the file stays open

        fake::Request r("ZOR-ISAM", c.second);
        FsFileInfo info{};
        info.fileType = c.fileType;
        FsKeyDesc untouched{};
        // On a hit the description comes from the cache: info.keyCount is set while keys[0] keeps
        // the caller's own untouched entry.
        FsKeyDesc* keys[2] = {&untouched, nullptr};
        uint16_t second = 0;
        fake::reset();
        ASSERT_EQ(fsAttach(c.bits, r.nameLen(), &r.rq, &second, &info, keys), 0) << c.name;
        if (c.hit) {
            EXPECT_EQ(second, first) << c.name;
            EXPECT_TRUE(fake::calls.empty()) << c.name;
            EXPECT_EQ(info.keyCount, 1) << c.name;  // the cached description
            EXPECT_EQ(keys[0], &untouched) << c.name;
        } else {
            EXPECT_NE(second, first) << c.name;
            EXPECT_EQ(fake::trail(), "ATTACH@4") << c.name;
        }
        fake::reset();
        ASSERT_EQ(fsDetach(second), 0);
        // The second detach follows the second attach's bits even on a hit: in the "without
        // FS_OPTIMISE" case the cached file is reused and then closed with DETACH@4.
        bool keptOpen = (c.bits & FS_OPTIMISE) != 0;
        EXPECT_EQ(fake::trail(), keptOpen ? "UNLOCK@4" : "DETACH@4") << c.name;
    }
}

// The cache also compares the resolved server. hb: resolves to another address, so it opens a new
// file through row 12, while ha: still finds the cached one.
TEST_F(Handles, CachedRemoteFileServesOnlyItsOwnServer) {
    fsiSetResolverForTests(resolveAny);
    uint16_t first = 0, second = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "ha:x.zor", &first, FS_RDACCESS | FS_OPTIMISE), 0);
    ASSERT_EQ(fsDetach(first), 0);
    fake::reset();
    ASSERT_EQ(fake::attach("ZOR-ISAM", "hb:x.zor", &second, FS_RDACCESS | FS_OPTIMISE), 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(fake::trail(), "ATTACH@12");
    ASSERT_EQ(fsDetach(second), 0);
    fake::reset();
    ASSERT_EQ(fake::attach("ZOR-ISAM", "ha:x.zor", &second, FS_RDACCESS | FS_OPTIMISE), 0);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(fake::calls.empty());
    fsiSetResolverForTests(nullptr);
}

// Trace: ATTACH@4 is refused, then the idle cached a (handle 1, row 5) is closed. The retry is
// refused again, b (handle 2, row 4) is closed, and the third ATTACH@4 succeeds.
TEST_F(Handles, DriverOutOfFilesEvictsIdleCachedFilesLowestFirst) {
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(fake::attach("C-Library", "a", &a, FS_RDACCESS | FS_OPTIMISE), 0);
    ASSERT_EQ(fake::attach("ZOR-ISAM", "b", &b, FS_RDACCESS | FS_OPTIMISE), 0);
    ASSERT_EQ(fsDetach(a), 0);
    ASSERT_EQ(fsDetach(b), 0);
    // The driver has room again once two files are closed.
    int refusals = 2;
    fake::reset();
    fake::answer = [&refusals](const fake::Call& call) -> FsCode {
        if (call.service == FS_ATTACH && refusals-- > 0) return FS_EMAXATTACH;
        return 0;
    };
    ASSERT_EQ(fake::attach("ZOR-ISAM", "c", &c), 0);
    EXPECT_EQ(fake::trail(), "ATTACH@4 DETACH@5 ATTACH@4 DETACH@4 ATTACH@4");
    EXPECT_EQ(c, 3);
    EXPECT_EQ(fsDetach(a), FS_EUNATTACHED);  // evicted entries are free

    // Nothing left to evict: the driver's answer stands.
    fake::answer = [](const fake::Call& call) -> FsCode {
        return call.service == FS_ATTACH ? FS_EMAXATTACH : 0;
    };
    uint16_t d = 0;
    // With no idle cached file left, the refusal is returned, and its one record names the
    // ZOR-ISAM row and its fs_zorisam entry.
    EXPECT_EQ(fake::attach("ZOR-ISAM", "d", &d), FS_EMAXATTACH);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].substr(44, 50), "ZOR-ISAM    fs_zorisam                      10003 ");
}

// When closing the evicted file fails, the attach returns that close error and the record names
// the C-Library row. The file stays cached under its old handle.
TEST_F(Handles, FailedEvictionKeepsTheCachedFileAndNamesItsRow) {
    uint16_t a = 0, c = 0;
    ASSERT_EQ(fake::attach("C-Library", "a", &a, FS_RDACCESS | FS_OPTIMISE), 0);
    ASSERT_EQ(fsDetach(a), 0);
    fake::answer = [](const fake::Call& call) -> FsCode {
        if (call.service == FS_ATTACH) return FS_EMAXATTACH;
        if (call.service == FS_DETACH) return FS_ECLOSE;
        return 0;
    };
    EXPECT_EQ(fake::attach("ZOR-ISAM", "c", &c), FS_ECLOSE);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].substr(44, 50), "C-Library   fs_clib                         10026 ");
    fake::answer = nullptr;
    fake::reset();
    uint16_t again = 0;
    ASSERT_EQ(fake::attach("C-Library", "a", &again, FS_RDACCESS | FS_OPTIMISE), 0);
    EXPECT_EQ(again, a);  // still cached
    EXPECT_TRUE(fake::calls.empty());
}

// The one failing allocation lands on the name copy after the driver has opened b.zor. The
// dispatcher then closes the file with the driver's handle 100, returns 0xFFFF as the handle and
// frees the slot.
TEST_F(Handles, AttachWhoseBookkeepingFailsClosesTheFileAgain) {
    uint16_t warm = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "warm", &warm), 0);  // table and pseudo-file exist
    fake::reset();
    uint16_t h = 0;
    fsiFailAllocationForTests(1);  // the copy of the name
    EXPECT_EQ(fake::attach("ZOR-ISAM", "b.zor", &h), FS_EMEMORY);
    EXPECT_EQ(fake::trail(), "ATTACH@4 DETACH@4");
    EXPECT_EQ(fake::callsOf(FS_DETACH).at(0).a1, 100);  // the driver's handle of b.zor
    EXPECT_EQ(h, 0xFFFF);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].substr(44, 50), "FSI         allocHandle                     10007 ");
    // warm still holds handle 1, so the freed slot 2 is the lowest free one.
    uint16_t next = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "c.zor", &next), 0);
    EXPECT_EQ(next, 2);  // the handle was given back
}

// Handles 1 to 19 fill the twenty-entry table, so the next attach needs growth. Growth is tried
// before any driver call, so a failed allocation reaches no driver and keeps every entry.
TEST_F(Handles, TableThatCannotGrowKeepsItsEntries) {
    uint16_t h[21] = {};
    for (int i = 1; i <= 19; ++i) ASSERT_EQ(fake::attach("ZOR-ISAM", "f", &h[i]), 0);
    fake::reset();
    fsiFailAllocationForTests(1);
    EXPECT_EQ(fake::attach("ZOR-ISAM", "f", &h[20]), FS_EMEMORY);
    EXPECT_TRUE(fake::calls.empty());
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].substr(44, 50), "FSI         allocHandle                     10007 ");
    EXPECT_EQ(fsiHandleCapacityForTests(), 20);
    EXPECT_EQ(fsDetach(h[19]), 0);
    ASSERT_EQ(fake::attach("ZOR-ISAM", "f", &h[20]), 0);
    EXPECT_EQ(h[20], 19);
}

// With a ceiling of 45 the table grows once, from 20 to 40. A further step of twenty would pass
// 45, so the fortieth attach is refused with one allocHandle record.
TEST_F(Handles, TableNeverGrowsPastItsCeiling) {
    // The real ceiling is 0xFFFF entries (16-bit handles, 0xFFFF never one); a low one here
    // spares the test 65520 attaches.
    fsiSetHandleCeilingForTests(45);
    uint16_t h = 0;
    FsCode code = 0;
    int attached = 0;
    while ((code = fake::attach("ZOR-ISAM", "f", &h)) == 0) ++attached;
    // The ceiling is lifted before the checks, so a failing ASSERT below cannot leave the low
    // ceiling in place.
    fsiSetHandleCeilingForTests(0);
    EXPECT_EQ(code, FS_EMAXATTACH);
    EXPECT_EQ(attached, 39);  // handles 1 to 39 beside the pseudo-file's 0
    EXPECT_EQ(fsiHandleCapacityForTests(), 40);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].substr(44, 50), "FSI         allocHandle                     10003 ");
}

// A read that finds no record leaves the error chain alone: the only record is still the one from
// fsDetach(77).
TEST_F(Handles, NotFoundReadLeavesTheEarlierFailureReadable) {
    uint16_t h = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "a", &h), 0);
    EXPECT_EQ(fsDetach(77), FS_EUNATTACHED);
    fake::answer = [](const fake::Call& call) -> FsCode {
        return call.service == FS_READ ? FS_ENOTFOUND : 0;
    };
    char record[32];
    FsRequest rq;
    rq.buffer = rq.key = record;
    uint16_t size = sizeof record, length = 0;
    EXPECT_EQ(fsRead(h, FS_EQ, &rq, &size, &length), FS_ENOTFOUND);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].substr(94), "FS_EUNATTACHED: Handle not attached");
}

// Attaches, reads and FS_CLEAR enlist their row in the implicit transaction, and detaches do not.
// Commit and roll call each enlisted row once; with no row enlisted they call no driver.
TEST_F(Handles, CommitAndRollbackReachTheRowsOfTheOpenTransaction) {
    uint16_t isam = 0, clib = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "a", &isam), 0);
    ASSERT_EQ(fake::attach("C-Library", "b", &clib), 0);
    ASSERT_EQ(fsCommit(), 0);  // both attaches joined the transaction
    EXPECT_EQ(fake::trail(), "ATTACH@4 ATTACH@5 COMMIT@4 COMMIT@5");

    fake::reset();
    EXPECT_EQ(fsCommit(), 0);  // nothing since: no driver is called
    EXPECT_EQ(fsRoll(), 0);
    EXPECT_TRUE(fake::calls.empty());

    char record[32];
    FsRequest rq;
    rq.buffer = rq.key = record;
    uint16_t size = sizeof record, length = 0;
    ASSERT_EQ(fsRead(clib, FS_NEXT, &rq, &size, &length), 0);  // a read joins as well
    ASSERT_EQ(fsDetach(isam), 0);                              // a detach does not
    ASSERT_EQ(fsRoll(), 0);
    // Row 4 left with its detach, so only row 5, enlisted by the read, is rolled back.
    EXPECT_EQ(fake::trail(), "READ@5 DETACH@4 ROLL@5");

    fake::Request r("ZOR-ISAM", "c");
    ASSERT_EQ(fs_serve(FS_CLEAR, 0, r.nameLen(), &r.rq), 0);  // clearing a file joins
    fake::reset();
    fake::answer = [](const fake::Call& call) -> FsCode {
        return call.service == FS_COMMIT ? FS_ETWOPHASE : 0;
    };
    EXPECT_EQ(fsCommit(), FS_ETWOPHASE);  // reported, but the transaction is over
    EXPECT_EQ(fsCommit(), 0);
    // A single COMMIT@4 shows that the second commit called no driver.
    EXPECT_EQ(fake::trail(), "COMMIT@4");
}

// FS_EDEADLOCK from row 4 does not stop row 7 from being committed. The transaction stays open, so
// the retry commits both rows again.
TEST_F(Handles, FailedCommitKeepsTheTransactionOpen) {
    uint16_t a = 0, b = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "a", &a), 0);
    ASSERT_EQ(fake::attach("Btrieve", "b", &b), 0);
    fake::reset();
    fake::answer = [](const fake::Call& call) -> FsCode {
        return call.service == FS_COMMIT && call.row == 4 ? FS_EDEADLOCK : 0;
    };
    EXPECT_EQ(fsCommit(), FS_EDEADLOCK);
    fake::answer = nullptr;
    EXPECT_EQ(fsCommit(), 0);
    EXPECT_EQ(fake::trail(), "COMMIT@4 COMMIT@7 COMMIT@4 COMMIT@7");
}
