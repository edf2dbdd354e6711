/*
 * Tests the platform's named shared objects. These are shared memory mappings made and opened by
 * name inside the test's IPC namespace, the startup lock and liveness marker that decide whether
 * leftover objects are swept, and numbered named mutexes with recursive, try and abandoned
 * locking. Each test undoes what it changed, such as unmapping its views or restoring the
 * namespace variable, so later tests start from the same state.
 */
#include "platform/shm.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "test_env.h"

using platform::SharedMapping;

namespace {

TEST(SharedMapping, CreateThenOpenSeesTheSameBytes) {
    SharedMapping a, b;
    ASSERT_EQ(platform::openSharedMapping("M", a), ENOENT);
    // The initializer runs on the new view before create returns, so a later open sees "made". The
    // rest of the mapping starts zeroed, as byte 100 shows.
    ASSERT_EQ(platform::createSharedMapping("M", 8192, a,
                                            [](void* v) { std::memcpy(v, "made", 5); }),
              0);
    EXPECT_EQ(platform::createSharedMapping("M", 8192, b), EEXIST);
    // An open whose size differs from the created size gives EPROTO.
    EXPECT_EQ(platform::openSharedMapping("M", b, 4096), EPROTO);
    ASSERT_EQ(platform::openSharedMapping("M", b, 8192), 0);
    EXPECT_STREQ(static_cast<char*>(b.view), "made");
    static_cast<char*>(a.view)[8191] = 'x';
    EXPECT_EQ(static_cast<char*>(b.view)[8191], 'x');
    EXPECT_EQ(static_cast<char*>(b.view)[100], 0);

    struct stat st;
    ASSERT_EQ(::stat(platform::sharedObjectPath("M").c_str(), &st), 0);
    // The object's file is made with mode 0660.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    platform::unmapSharedMapping(a);
    platform::unmapSharedMapping(b);
}

TEST(SharedMapping, RefusesLinksOpenObjectsAndBadNames) {
    std::string target = testenv::root() + "/target";
    ASSERT_TRUE(testenv::writeFile(target, std::string(4096, 'a')));
    // A symbolic link at the object's path is refused with EACCES. So is an object whose mode was
    // widened to 0666.
    ASSERT_EQ(::symlink(target.c_str(), platform::sharedObjectPath("Link").c_str()), 0);
    SharedMapping m;
    EXPECT_EQ(platform::openSharedMapping("Link", m), EACCES);

    ASSERT_EQ(platform::createSharedMapping("Open", 4096, m), 0);
    platform::unmapSharedMapping(m);
    ASSERT_EQ(::chmod(platform::sharedObjectPath("Open").c_str(), 0666), 0);
    EXPECT_EQ(platform::openSharedMapping("Open", m), EACCES);

    EXPECT_EQ(platform::openSharedMapping("a/b", m), EINVAL);
    const std::string ns = testenv::ipcNamespace();
    // A namespace containing "../" is refused when the name is formed. The old value is restored
    // afterwards so later tests keep their own namespace.
    setenv("ZORVIK_IPC_NAMESPACE", "../etc", 1);
    EXPECT_EQ(platform::createSharedMapping("X", 4096, m), EINVAL);
    setenv("ZORVIK_IPC_NAMESPACE", ns.c_str(), 1);
}

TEST(Namespace, EmptyNamespaceLosesStaleObjectsButNotWhileAlive) {
    SharedMapping m;
    ASSERT_EQ(platform::createSharedMapping("Stale", 4096, m), 0);
    platform::unmapSharedMapping(m);

    // With the startup lock held and no liveness held, the probe reports the namespace empty and
    // removes what is left, so "Stale" is gone.
    ASSERT_EQ(platform::acquireStartupLock(), 0);
    bool empty = false;
    ASSERT_EQ(platform::probeNamespaceEmpty(empty), 0);
    EXPECT_TRUE(empty);
    EXPECT_EQ(platform::openSharedMapping("Stale", m), ENOENT);

    ASSERT_EQ(platform::createSharedMapping("Live", 4096, m), 0);
    platform::unmapSharedMapping(m);
    // Once this process holds liveness, the probe finds the namespace in use and keeps "Live".
    ASSERT_EQ(platform::holdLiveness(), 0);
    ASSERT_EQ(platform::probeNamespaceEmpty(empty), 0);
    EXPECT_FALSE(empty);
    EXPECT_EQ(platform::openSharedMapping("Live", m), 0);
    platform::unmapSharedMapping(m);
    platform::releaseStartupLock();
    platform::dropLiveness();
}

TEST(NamedMutex, NumbersGrowInCreationOrderAcrossBlocks) {
    // Each call returns the number of its first new mutex: 0, then 3 for the next 600. A request
    // beyond kMaxNamedMutexes returns -1 and adds none.
    EXPECT_EQ(platform::createNamedMutexes(3), 0);
    EXPECT_EQ(platform::createNamedMutexes(600), 3);
    EXPECT_EQ(platform::namedMutexCount(), 603);
    EXPECT_EQ(platform::createNamedMutexes(platform::kMaxNamedMutexes), -1);
    EXPECT_EQ(platform::namedMutexCount(), 603);
    // Numbers run from 0 to count-1, so 603 fails and 602 locks.
    EXPECT_EQ(platform::lockNamedMutex(603, false), platform::MutexLock::Failed);
    EXPECT_EQ(platform::lockNamedMutex(602, false), platform::MutexLock::Acquired);
    EXPECT_EQ(platform::unlockNamedMutex(602), 0);
    // After a reset, numbering starts again at 0.
    platform::resetNamedMutexes();
    EXPECT_EQ(platform::namedMutexCount(), 0);
    EXPECT_EQ(platform::createNamedMutexes(1), 0);
}

TEST(NamedMutex, RecursiveTryAndAbandonment) {
    ASSERT_EQ(platform::createNamedMutexes(1), 0);
    // The owner may lock again, waiting or not. Another thread gets Busy and EPERM on unlock. Each
    // lock needs its own unlock.
    EXPECT_EQ(platform::lockNamedMutex(0, true), platform::MutexLock::Acquired);
    EXPECT_EQ(platform::lockNamedMutex(0, false), platform::MutexLock::Acquired);
    std::thread([] {
        EXPECT_EQ(platform::lockNamedMutex(0, false), platform::MutexLock::Busy);
        EXPECT_EQ(platform::unlockNamedMutex(0), EPERM);
    }).join();
    EXPECT_EQ(platform::unlockNamedMutex(0), 0);
    EXPECT_EQ(platform::unlockNamedMutex(0), 0);

    // A thread that ends holding the mutex abandons it.
    std::thread([] { EXPECT_EQ(platform::lockNamedMutex(0, true), platform::MutexLock::Acquired); })
        .join();
    // The lock after the owning thread ended reports Abandoned but still takes the mutex, so it is
    // unlocked once; after that, locking is normal.
    EXPECT_EQ(platform::lockNamedMutex(0, true), platform::MutexLock::Abandoned);
    EXPECT_EQ(platform::unlockNamedMutex(0), 0);
    EXPECT_EQ(platform::lockNamedMutex(0, false), platform::MutexLock::Acquired);
    EXPECT_EQ(platform::unlockNamedMutex(0), 0);
}

}  // namespace
