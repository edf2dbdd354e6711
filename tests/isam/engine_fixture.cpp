/*
 * Starts a tool-mode engine for tests under the machine-wide start-up lock and adds a shared
 * segment of kTestLocks ShmLock records, whose base sharedLocks returns once startEngine has
 * attached it.
 */
#include "engine_fixture.h"

#include "isam/engine_config.h"
#include "isam/shared_memory.h"
#include "platform/shm.h"

namespace enginetest {

namespace {

zorvik::isam::ShmSegment g_locks{"LockTest", sizeof(zorvik::isam::ShmLock) * kTestLocks};

int startLocked(bool* fresh) {
    using namespace zorvik::isam;
    // *fresh reports whether the shared namespace was empty before this start; any step's nonzero
    // code stops the start-up and is returned.
    if (int err = platform::probeNamespaceEmpty(*fresh)) return err;
    isamGetOsVersion();
    EngineConfig* own = privateEngineConfig();
    *own = EngineConfig{};
    setEngineMode(kEngineModeTool);
    setEngineConfig(own);
    readIsamRegistry(own, nullptr);
    if (int rc = computeConfigTotal(own)) return rc;
    if (int rc = attachConfigShm()) return rc;
    if (createShmMutexes(kTestLocks) != 1) return kErrStartupFailed;
    int rc = attachSharedMemory(&g_locks, [](std::uint8_t* view) {
        auto* locks = reinterpret_cast<ShmLock*>(view);
        for (int i = 0; i < kTestLocks; ++i) locks[i] = ShmLock{i + 1, 0, 0, 0, -1, 0, 0};
    });
    if (rc) return rc;
    return platform::holdLiveness();
}

}  // namespace

int startEngine(bool* fresh) {
    // The lock is released whatever startLocked returns, so a failed start never blocks the next
    // process.
    if (int err = platform::acquireStartupLock()) return err;
    int rc = startLocked(fresh);
    platform::releaseStartupLock();
    return rc;
}

zorvik::isam::ShmLock* sharedLocks() {
    return reinterpret_cast<zorvik::isam::ShmLock*>(g_locks.view);
}

}  // namespace enginetest
