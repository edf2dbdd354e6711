// Locks and the shared state across real processes, driven through the helper program.
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>

#include "child_process.h"
#include "engine_fixture.h"
#include "isam/engine_config.h"
#include "isam/shared_memory.h"
#include "platform/process.h"
#include "test_env.h"

using namespace zorvik::isam;
using testchild::ChildProcess;

namespace {

// Drives the engine's shared locks and shared configuration from this test process and from helper
// processes started through the helper program. Each helper is commanded over a line protocol:
// `ask` sends a command and returns its one-line reply. `send` plus `lineReady`/`readLine` split
// that exchange so a blocked command can be watched. Lock tests read the lock fields straight from
// the shared mapping while a helper acts on the same lock. Shared-state tests rewrite the registry
// file between helper starts to tell which process's settings the mapping kept.
class Helper : public ChildProcess {
public:
    Helper() : ChildProcess(ISAM_HELPER_PATH) {}
    // The reply must be status 0 followed by the fresh flag; the tests expect 1 only from the
    // first process to start the engine and 0 from any that attach to an existing one.
    void start(int expectedFresh) { EXPECT_EQ(ask("start"), "0 " + std::to_string(expectedFresh)); }
    int tid() { return std::stoi(ask("tid")); }
};

// Rewrites the registry file the engine reads at start-up, with only MAXFILES set, so a later
// reply to config shows whose settings the shared mapping holds.
void writeMaxFiles(int maxFiles) {
    ASSERT_TRUE(testenv::writeFile(testenv::windir() + "/system.reg",
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n"
                                   "\"MAXFILES\"=\"" + std::to_string(maxFiles) + "\"\n"));
}

ShmLock& lockAt(int i) { return enginetest::sharedLocks()[i]; }

// Helpers write these fields from another process at the same time, so each read goes through
// std::atomic_ref rather than a plain load.
int atomicLoad(std::int32_t& f) { return std::atomic_ref<std::int32_t>(f).load(); }

// The test process starts first and owns nothing but its own attachment.
class CrossProcessLocks : public ::testing::Test {
protected:
    // The test process must create the shared state itself, which is why every helper started
    // inside these tests passes 0 to start.
    void SetUp() override {
        bool fresh = false;
        ASSERT_EQ(enginetest::startEngine(&fresh), 0);
        ASSERT_TRUE(fresh);
    }
};

TEST_F(CrossProcessLocks, HeldLockBlocksAnotherProcessUntilReleased) {
    ShmLock& lock = lockAt(0);
    ASSERT_EQ(shmLockAcquire(&lock, 1), 1);
    Helper other;
    other.start(0);
    other.send("acquire 0 1");
    // Wait until it is blocked in the wait (or, wrongly, got the lock).
    while (atomicLoad(lock.waiters) == 0 && !other.lineReady()) sched_yield();
    EXPECT_FALSE(other.lineReady());
    EXPECT_EQ(atomicLoad(lock.waiters), 1);
    // contended counts acquires that found the lock already held, including this one that then
    // waited.
    EXPECT_EQ(atomicLoad(lock.contended), 1);
    // The release hands the lock to the blocked helper: its acquire replies 1, and holder, depth
    // and waiters are checked below.
    shmLockRelease(&lock);
    EXPECT_EQ(other.readLine(), "1");
    EXPECT_EQ(atomicLoad(lock.holder), other.tid());
    EXPECT_EQ(lock.depth, 1);
    EXPECT_EQ(atomicLoad(lock.waiters), 0);
}

TEST_F(CrossProcessLocks, RecursiveHolderTryAndNonHolderRelease) {
    ShmLock& lock = lockAt(1);
    Helper holder;
    holder.start(0);
    ASSERT_EQ(holder.ask("acquire 1 1"), "1");
    ASSERT_EQ(holder.ask("acquire 1 0"), "1");  // a try by the holder succeeds
    // The reply starts with the holder's thread id and depth 2 from the two acquires; the last two
    // fields each rise by one after the failed try below.
    EXPECT_EQ(holder.ask("state 1"), std::to_string(holder.tid()) + " 2 0 2 0");

    int contended = atomicLoad(lock.contended);
    // A second argument of 0 makes the acquire a try, which returns 0 at once while another thread
    // holds the lock.
    EXPECT_EQ(shmLockAcquire(&lock, 0), 0);  // at once
    EXPECT_EQ(atomicLoad(lock.contended), contended + 1);

    shmLockRelease(&lock);  // not the holder: nothing changes
    EXPECT_EQ(holder.ask("state 1"), std::to_string(holder.tid()) + " 2 0 3 1");

    EXPECT_EQ(holder.ask("release 1"), "ok");
    // One release of a depth-2 hold leaves it held once, so a try still fails; the second release
    // sets holder to -1, meaning free.
    EXPECT_EQ(shmLockAcquire(&lock, 0), 0);  // still held once
    EXPECT_EQ(holder.ask("release 1"), "ok");
    EXPECT_EQ(atomicLoad(lock.holder), -1);
    EXPECT_EQ(shmLockAcquire(&lock, 0), 1);
    EXPECT_EQ(lock.depth, 1);
    shmLockRelease(&lock);
}

TEST_F(CrossProcessLocks, HolderKilledWhileHoldingLeavesTheLockAcquirableWithCleanDepth) {
    ShmLock& lock = lockAt(2);
    {
        Helper doomed;
        doomed.start(0);
        ASSERT_EQ(doomed.ask("acquire 2 1"), "1");
        ASSERT_EQ(doomed.ask("acquire 2 1"), "1");
        doomed.kill();
    }
    // The dead helper held the lock at depth 2; a waiting acquire must still succeed, and the
    // depth restarts at 1 instead of continuing from 2.
    ASSERT_EQ(shmLockAcquire(&lock, 1), 1);
    EXPECT_EQ(atomicLoad(lock.holder), platform::currentThreadId());
    EXPECT_EQ(lock.depth, 1);
    shmLockRelease(&lock);
    EXPECT_EQ(atomicLoad(lock.holder), -1);

    // A fresh process can also take it with a try, so nothing from the dead holder is left in the
    // lock.
    Helper next;
    next.start(0);
    EXPECT_EQ(next.ask("acquire 2 0"), "1");
}

// Expected reply to config: the MAXFILES value, two values these tests never change, then the flag
// that mark sets.
std::string configLine(int maxFiles, int initialised) {
    return std::to_string(maxFiles) + " 64 30 " + std::to_string(initialised);
}

TEST(SharedState, SecondProcessAttachesToTheFirstOnesConfiguration) {
    writeMaxFiles(30);
    Helper first;
    first.start(1);
    EXPECT_EQ(first.ask("mark"), "ok");

    writeMaxFiles(40);
    Helper second;
    second.start(0);
    // Sees 30 and the mark despite the registry now saying 40, because it attached to the first
    // process's mapping.
    EXPECT_EQ(second.ask("config"), configLine(30, 1));
}

TEST(SharedState, AfterEveryProcessEndedTheNextStartsFromEmpty) {
    writeMaxFiles(30);
    {
        Helper a, b;
        a.start(1);
        b.start(0);
        EXPECT_EQ(a.ask("mark"), "ok");
        // Killing both helpers ends every attachment, so the shared state is gone before the next
        // start.
        a.kill();
        b.kill();
    }
    writeMaxFiles(40);
    {
        // One that dies holding the start-up lock blocks nobody.
        Helper stuck;
        // This command takes only the start-up lock, without starting the engine.
        ASSERT_EQ(stuck.ask("startup-lock"), "ok");
        stuck.kill();
    }
    Helper c;
    // Reports fresh despite the killed lock holder, reads the new MAXFILES of 40, and sees no
    // mark.
    c.start(1);
    EXPECT_EQ(c.ask("config"), configLine(40, 0));
}

TEST(SharedState, ForeignOrDamagedConfigurationMappingFailsTheStartUp) {
    // A mapping whose recorded total disagrees with its own values.
    writeMaxFiles(30);
    {
        Helper a;
        a.start(1);
        ShmSegment seg{kConfigShmName};
        ASSERT_EQ(attachSharedMemory(&seg), 0);
        // Changes a value in the shared configuration without updating its recorded total, so the
        // two no longer agree.
        reinterpret_cast<EngineConfig*>(seg.view)->maxFiles = 31;
        Helper b;
        // Start-up is expected to fail with status 137 and fresh flag 0.
        EXPECT_EQ(b.ask("start"), "137 0");
    }
}

}  // namespace
