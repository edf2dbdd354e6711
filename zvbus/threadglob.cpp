// Thread-local slots: one pthread key for the process, one block of slots per thread.
// The key's destructor releases what a thread leaves in its slots when it ends.
#include "zvbus/threadglob.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "zvbus/glue.h"

namespace {

struct ThreadLocalsBlock {
  void* slot[TH_SLOT_COUNT + 1];  // word 0 unused
};

pthread_key_t g_key;
std::atomic<bool> g_haveKey{false};
std::once_flag g_keyOnce;
std::atomic<void (*)(void*)> g_release[TH_SLOT_COUNT + 1];

const char* const kSource = ".\\zvbus\\threadglob";
const char* const kCaption = "Zorvik thread locals";

void releaseBlock(void* p) {
  auto* block = static_cast<ThreadLocalsBlock*>(p);
  // Put the block back while the records are released, so that a release that looks
  // at other slots still finds them; each slot is cleared before its own release.
  pthread_setspecific(g_key, block);
  for (int n = 1; n <= TH_SLOT_COUNT; ++n) {
    void* rec = block->slot[n];
    if (!rec) continue;
    block->slot[n] = nullptr;
    if (auto fn = g_release[n].load()) fn(rec);
  }
  pthread_setspecific(g_key, nullptr);
  std::free(block);
}

ThreadLocalsBlock* currentBlock() {
  if (!g_haveKey.load(std::memory_order_acquire)) return nullptr;
  return static_cast<ThreadLocalsBlock*>(pthread_getspecific(g_key));
}

}  // namespace

int thProcessInit() {
  std::call_once(g_keyOnce, [] {
    int rc = pthread_key_create(&g_key, releaseBlock);
    if (rc != 0) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s: DLL Process Initialize failed: TlsAlloc() error %lx\n", kSource,
                    static_cast<unsigned long>(rc));
      zvAlert(kCaption, text);
      return;
    }
    g_haveKey.store(true, std::memory_order_release);
  });
  return g_haveKey.load(std::memory_order_acquire) ? 1 : 0;
}

int thThreadInit() {
  if (!thProcessInit()) return 0;
  if (pthread_getspecific(g_key)) return 1;
  const char* step = "malloc()";
  int err = ENOMEM;
  auto* block = static_cast<ThreadLocalsBlock*>(std::calloc(1, sizeof(ThreadLocalsBlock)));
  if (block) {
    err = pthread_setspecific(g_key, block);
    if (err == 0) return 1;
    step = "TlsSetValue()";
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s: Thread Locals Initialize failed: %s error %lx\n",
                kSource, step, static_cast<unsigned long>(err));
  zvAlert(kCaption, text);
  std::free(block);
  return 0;
}

void* thGetThreadLocals(int n) {
  int saved = errno;
  void* p = nullptr;
  if (n >= 1 && n <= TH_SLOT_COUNT)
    if (ThreadLocalsBlock* b = currentBlock()) p = b->slot[n];
  errno = saved;
  return p;
}

int thSetThreadLocals(int n, void* p) {
  ThreadLocalsBlock* b = currentBlock();
  if (!b) {
    if (!thThreadInit()) return 0;
    b = currentBlock();
    if (!b) return 0;
  }
  if (n < 1 || n > TH_SLOT_COUNT) return 0;
  if (p && b->slot[n]) return 0;
  b->slot[n] = p;
  return 1;
}

void thSetSlotRelease(int n, void (*release)(void*)) {
  if (n >= 1 && n <= TH_SLOT_COUNT) g_release[n].store(release);
}
