// Per-thread state: set-up and preparation of drivers, rows without a driver, the first
// request, FS_QUIT, and use outside fsiInit ... FS_QUIT.
#include <gtest/gtest.h>

#include <thread>

#include "fake_driver.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_testing.h"

namespace {

class State : public fake::Session {};

}  // namespace

// Only the first setup of a row reaches its driver. The second setup, and a prepare of the
// now-started row, are answered without a call, so the trail holds one SETUP. After FS_QUIT and a
// fresh fsiInit the row is unstarted again. The prepare then reaches the driver but does not start
// the row, because the setup that follows is still passed on.
TEST_F(State, SetupCallsADriverOnceUntilQuit) {
    fake::Request r("ZOR-ISAM");
    EXPECT_EQ(fsSetup(0, &r.rq), 0);
    EXPECT_EQ(fsSetup(0, &r.rq), 0);
    EXPECT_EQ(fsPrepare(0, &r.rq), 0);  // a started row is not prepared again
    EXPECT_EQ(fake::trail(), "SETUP@4");

    ASSERT_EQ(fsQuit(), 0);
    fsiInit();
    // Clears what the fake has recorded so far, so the trail below holds only the calls made after
    // the restart.
    fake::reset();
    EXPECT_EQ(fsPrepare(0, &r.rq), 0);
    EXPECT_EQ(fsSetup(0, &r.rq), 0);
    EXPECT_EQ(fake::trail(), "PREPARE@4 SETUP@4");
}

// The driver refuses setup with FS_EBROKEN. The failure is added as one entry to the thread's
// error chain, and the row is not marked as started.
TEST_F(State, FailedSetupLeavesTheRowUnstartedWithItsRecord) {
    fake::answer = [](const fake::Call& c) -> FsCode {
        return c.service == FS_SETUP ? FS_EBROKEN : 0;
    };
    fake::Request r("Btrieve");
    EXPECT_EQ(fsSetup(0, &r.rq), FS_EBROKEN);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    // The chain entry is laid out in fixed-width columns, as the full entry in the next test
    // shows. The 50 characters from column 44 are the second half: the row's name, its module name
    // and a number.
    EXPECT_EQ(chain[0].substr(44, 50), "Btrieve     fs_btrv                         10092 ");
    EXPECT_EQ(fsSetup(0, &r.rq), FS_EBROKEN);  // tried again: it never started
}

// A row with no driver answers FS_ENODRIVER, both at setup and for a name service. Its chain entry
// names the dispatcher (FSI, fs_serve) first and the row second, followed by the code's message
// text.
TEST_F(State, RowsWithoutADriverAnswerNoDriver) {
    fake::Request r("C-ISAM");
    EXPECT_EQ(fsSetup(0, &r.rq), FS_ENODRIVER);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0],
              "FSI         fs_serve                        C-ISAM      fs_cisam                    "
              "    10096 "
              "FS_ENODRIVER: No driver for filesystem");
    for (const char* row :
         {"Halcyx", "Subfile", "DECRMS", "OS400", "ZORDEBUG", "ZORFS", "MEMORY"}) {
        fake::Request other(row);
        FsFileInfo info{};
        EXPECT_EQ(fsInfo(other.nameLen(), &other.rq, &info, nullptr), FS_ENODRIVER) << row;
    }
}

// FSI and SERVER are refused with FS_EARGUMENT wherever a request names them as its row. The one
// exception is setup and prepare of SERVER, which succeed at once. The empty call list shows that
// none of these requests reached a driver.
TEST_F(State, DispatcherAndNetworkRowsCannotBeNamedDirectly) {
    fake::Request fsi("FSI");
    uint16_t answer = 0;
    EXPECT_EQ(fsSetup(0, &fsi.rq), FS_EARGUMENT);
    EXPECT_EQ(fsPrepare(0, &fsi.rq), FS_EARGUMENT);
    EXPECT_EQ(fsInquire(FS_INQ_VERSION, &fsi.rq, &answer), FS_EARGUMENT);
    fake::Request server("SERVER");
    EXPECT_EQ(fsInquire(FS_INQ_VERSION, &server.rq, &answer), FS_EARGUMENT);
    EXPECT_EQ(fs_serve(FS_REMOVE, 0, server.nameLen(), &server.rq), FS_EARGUMENT);
    // Setting the network row up is always fine; it is started for every thread.
    EXPECT_EQ(fsSetup(0, &server.rq), 0);
    EXPECT_EQ(fsPrepare(0, &server.rq), 0);
    EXPECT_TRUE(fake::calls.empty());
}

// Name services are passed to the driver even though the row was never set up: no fsSetup comes
// first, and the trail has no SETUP.
TEST_F(State, NameServicesReachTheRowStartedOrNot) {
    fake::Request r("ZOR-ISAM", "a.zor");
    FsFileInfo info{};
    FsKeyDesc* keys[2] = {};
    int createArg = 48;
    EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, keys), 0);
    EXPECT_EQ(fsCreate(r.nameLen(), &r.rq, &createArg, &info, keys), 0);
    EXPECT_EQ(fs_serve(FS_CLEAR, 7, r.nameLen(), &r.rq), 0);
    EXPECT_EQ(fs_serve(FS_REMOVE, 0, r.nameLen(), &r.rq), 0);
    EXPECT_EQ(fake::trail(), "INFO@4 CREATE@4 CLEAR@4 REMOVE@4");
    // The mode argument given to fs_serve reaches the driver unchanged as the call's a1.
    EXPECT_EQ(fake::callsOf(FS_CLEAR).at(0).a1, 7);
}

// The thread's error pseudo-file is made at the first request and takes handle 0, so the first
// file attached is handed handle 1.
TEST_F(State, ErrorPseudoFileIsHandleZeroSoTheFirstFileGetsOne) {
    uint16_t handle = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "a.zor", &handle), 0);
    EXPECT_EQ(getErrorHandle(), 0);
    EXPECT_EQ(handle, 1);
}

// FS_QUIT detaches handles in the order 1, 2, 3, which is C-Library, then the cached ZOR-ISAM
// file, then the open ZOR-ISAM file. It then quits the started rows in the order 4, 5 and 12.
TEST_F(State, QuitDetachesEveryHandleBeforeStoppingTheStartedDrivers) {
    fake::Request isam("ZOR-ISAM");
    fake::Request clib("C-Library");
    ASSERT_EQ(fsSetup(0, &isam.rq), 0);
    ASSERT_EQ(fsSetup(0, &clib.rq), 0);
    uint16_t h1 = 0, h2 = 0, h3 = 0;
    ASSERT_EQ(fake::attach("C-Library", "a.txt", &h1), 0);
    ASSERT_EQ(fake::attach("ZOR-ISAM", "b.zor", &h2, FS_RDACCESS | FS_OPTIMISE), 0);
    ASSERT_EQ(fsDetach(h2), 0);  // stays cached, still open in the driver
    ASSERT_EQ(fake::attach("ZOR-ISAM", "c.zor", &h3), 0);
    fake::reset();
    ASSERT_EQ(fsQuit(), 0);
    // Btrieve (row 7) was never set up and gets nothing; the network row is always started.
    EXPECT_EQ(fake::trail(), "DETACH@5 DETACH@4 DETACH@4 QUIT@4 QUIT@5 QUIT@12");
    // The driver is given its own handle for the file (the fake's 100), not the FSI handle 1.
    EXPECT_EQ(fake::callsOf(FS_DETACH).at(0).a1, 100);
    // Starts the state again, so the thread ends the test between fsiInit and FS_QUIT, as it
    // began.
    fsiInit();
}

// Every detach fails, and the network row's quit fails as well. FS_QUIT still reaches both started
// rows, and it returns the earlier failure (FS_ECLOSE), not the later FS_ENETWORK.
TEST_F(State, QuitGoesOnAfterFailuresAndReturnsTheFirst) {
    fake::Request isam("ZOR-ISAM");
    ASSERT_EQ(fsSetup(0, &isam.rq), 0);
    uint16_t h = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "b.zor", &h), 0);
    fake::answer = [](const fake::Call& c) -> FsCode {
        if (c.service == FS_DETACH) return FS_ECLOSE;
        if (c.service == FS_QUIT && c.row == 12) return FS_ENETWORK;
        return 0;
    };
    EXPECT_EQ(fsQuit(), FS_ECLOSE);
    EXPECT_EQ(fake::callsOf(FS_QUIT).size(), 2u);
    fsiInit();
}

// The first request runs out of memory before it can make the pseudo-file. The request is still
// served, and the error handle stays 0xFFFF, meaning there is no pseudo-file yet.
TEST_F(State, FirstRequestThatCannotCreateThePseudoFileIsRetried) {
    fake::Request r("ZOR-ISAM", "a.zor");
    FsFileInfo info{};
    fsiFailAllocationForTests(1);
    EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, nullptr), 0);  // still served
    EXPECT_EQ(getErrorHandle(), 0xFFFF);

    // The failure stands as the first error of message texts, commits and rollbacks.
    fsiFailAllocationForTests(1);
    EXPECT_EQ(fsCommit(), FS_EMEMORY);
    char text[80] = {};
    FsRequest rq;
    rq.buffer = text;
    uint16_t size = sizeof text, length = 0;
    fsiFailAllocationForTests(1);
    // The message text is still written into the caller's buffer, even though the call reports the
    // pending allocation failure.
    EXPECT_EQ(fs_serve(FS_MSGTEXT, 0, FS_EENDOFFILE, &rq, &size, &length), FS_EMEMORY);
    EXPECT_STREQ(text, "FS_EENDOFFILE: End of file reached");

    // With memory available, the next request makes the pseudo-file, and it takes handle 0 as
    // usual.
    EXPECT_EQ(fsRoll(), 0);  // memory again: the pseudo-file is made now
    EXPECT_EQ(getErrorHandle(), 0);
}

// A fresh thread runs without the fixture. Before fsiInit and after FS_QUIT, requests answer
// FS_ESTOPPED, while FS_QUIT itself returns 0. In between, the request is served, and C-ISAM
// answers FS_ENODRIVER.
TEST(StateLifetime, RequestsOutsideInitAndQuitAreRefused) {
    std::thread([] {
        fake::Request r("C-ISAM", "a.zor");
        FsFileInfo info{};
        EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, nullptr), FS_ESTOPPED);
        EXPECT_EQ(fsQuit(), 0);
        fsiInit();
        EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, nullptr), FS_ENODRIVER);
        EXPECT_EQ(fsQuit(), 0);
        EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, nullptr), FS_ESTOPPED);
        EXPECT_EQ(fsCommit(), FS_ESTOPPED);
    }).join();
}

// The error chain and the handle table belong to each thread. The second thread sees none of the
// main thread's errors and has no handle 1, and the main thread's entry is still there after the
// join.
TEST(StateLifetime, EachThreadHasItsOwnHandles) {
    fsiInit();
    fake::Request r("C-ISAM", "x");
    FsFileInfo info{};
    ASSERT_EQ(fsInfo(r.nameLen(), &r.rq, &info, nullptr), FS_ENODRIVER);
    std::thread([] {
        fsiInit();
        EXPECT_EQ(fake::readErrors().size(), 0u);  // the other thread's failure is not here
        EXPECT_EQ(fsDetach(1), FS_EUNATTACHED);
        EXPECT_EQ(fsQuit(), 0);
    }).join();
    EXPECT_EQ(fake::readErrors().size(), 1u);
    EXPECT_EQ(fsQuit(), 0);
}
