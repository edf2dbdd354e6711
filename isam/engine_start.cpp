// Engine start-up.
#include "isam/engine_start.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "isam/catalog.h"
#include "isam/engine_config.h"
#include "isam/os_file.h"
#include "isam/page_cache.h"
#include "isam/process_table.h"
#include "isam/shared_memory.h"
#include "isam/shm_lock.h"
#include "isam/zi_errors.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"

namespace zorvik::isam {
namespace {

std::atomic<bool> g_started{false};
bool g_formattedHere = false;
StartupStepHook g_hook = nullptr;

bool stepFails(int step) { return g_hook && g_hook(step) != 0; }

// Step 6: the process's own configuration from the registry, then the shared one.
int initEngineConfig(int mode) {
  EngineConfig* own = privateEngineConfig();
  *own = EngineConfig{};
  setEngineMode(mode);
  setEngineConfig(own);
  readIsamRegistry(own, nullptr);
  if (int rc = computeConfigTotal(own)) return rc;
  return attachConfigShm();
}

// Steps 6 to 12 with the start-up lock held.
int startLocked() {
  bool empty = false;
  if (platform::probeNamespaceEmpty(empty) != 0) return ZI_EINIT;
  isamGetOsVersion();
  if (stepFails(6) || initEngineConfig(kEngineModeTool) != 0) return ZI_EINIT;
  g_formattedHere = getEngineConfig()->initialised == 0;
  const int n = getMaxFiles();
  if (stepFails(7) || initCatalog() != 0) return ZI_EINIT;
  if (stepFails(8) || initNameTable() != 0) return ZI_EINIT;
  if (stepFails(9) || initOsFileTable() != 0) return ZI_EINIT;
  if (stepFails(10) || initPageIo() != 0) return ZI_EINIT;
  if (initProcessTable() != 0) return ZI_EINIT;
  // Every process numbers the same mutexes in the same order.
  if (platform::namedMutexCount() != 2 * n + 37) return ZI_EINIT;
  markEngineInitialised();
  if (platform::holdLiveness() != 0) return ZI_EINIT;
  return 0;
}

// Forgets everything a failed attempt made, so that a retry numbers its mutexes from 0
// again and maps everything afresh.
void undoStartup() {
  leaveProcessTable();
  resetPageCache();
  resetCatalog();
  resetOsFileTable();
  detachConfigShm();
  platform::resetNamedMutexes();
  platform::dropLiveness();
  g_formattedHere = false;
}

// At the end of the process: its slot of the process table goes, and the last process
// of the namespace takes the shared objects with it.
void leaveEngine() {
  leaveProcessTable();
  platform::leaveNamespace();
}

}  // namespace

bool engineStarted() { return g_started.load(std::memory_order_acquire); }
bool engineFormattedHere() { return g_formattedHere; }
void setStartupStepHook(StartupStepHook hook) { g_hook = hook; }

int initEngine(int /*argument*/) {
  if (engineStarted()) return 0;
  if (int err = platform::acquireStartupLock()) {
    setZierrno(err);  // the system's reason, as when the start-up lock cannot be made
    return ZI_EINIT;
  }
  // Another thread of this process may have completed the start-up while this one
  // waited: only this second test decides.
  if (engineStarted()) {
    platform::releaseStartupLock();
    return 0;
  }
  int rc = startLocked();
  if (rc == 0) {
    // The last process of the namespace takes the engine's shared objects with it.
    static const int leaving = std::atexit(leaveEngine);
    (void)leaving;
    g_started.store(true, std::memory_order_release);
  } else {
    undoStartup();
  }
  platform::releaseStartupLock();
  return rc;
}

}  // namespace zorvik::isam
