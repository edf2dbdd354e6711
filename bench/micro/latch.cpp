// Page latches and lock objects, taken and given back with nothing else going on:
// shared, exclusive and pin on a cached page's buffer; shared by 1 to 4 threads on one
// buffer (every thread changes the same latch word) and, for comparison, on a buffer
// each; and a ShmLock (named mutex) acquire and release.
#include <benchmark/benchmark.h>

#include "isam/page_cache.h"
#include "isam/zi.h"
#include "micro_env.h"

using namespace zorvik::isam;

namespace {

constexpr int kBuffers = 4;  // one per thread for the own-buffer case

// A small file whose pages 1 .. kBuffers sit in the cache, unlatched, and a lock.
struct Latches {
  PageBuffer* buffers[kBuffers] = {};
  ShmLock lock = {};
  bool ready = false;
};

Latches make() {
  Latches l;
  int handle = microenv::buildFile("latch.zor", microenv::kRecordLength, 200);
  if (handle < 0 || ziclose(handle) != 0) return l;
  CatalogEntry* entry = microenv::openEntry("latch.zor");
  if (!entry || microenv::pageCount(entry) <= kBuffers) return l;
  for (int i = 0; i < kBuffers; ++i) {
    if (getPage(entry, i + 1, &l.buffers[i], LATCH_TYPE_SHARED) != 0) return l;
    pageLatchRelease(l.buffers[i], LATCH_TYPE_SHARED);
  }
  int number = createShmMutexes(1);
  l.ready = number >= 0 && shmLockInit(&l.lock, number) == 0;
  return l;
}

// Set up once, by whichever thread comes first.
Latches& latches() {
  static Latches l = make();
  return l;
}

bool ready(benchmark::State& state) {
  if (latches().ready) return true;
  state.SkipWithError("set-up failed");
  return false;
}

// Acquire and release of `type` on the first buffer, or on the thread's own with own.
void latchLoop(benchmark::State& state, int type, bool own) {
  if (!ready(state)) return;
  PageBuffer* b = latches().buffers[own ? state.thread_index() % kBuffers : 0];
  for (auto _ : state) {
    pageLatchAcquire(b, type, 1);
    pageLatchRelease(b, type);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LatchShared(benchmark::State& state) { latchLoop(state, LATCH_TYPE_SHARED, false); }
BENCHMARK(BM_LatchShared)->DenseThreadRange(1, 4)->UseRealTime();

void BM_LatchSharedOwnBuffer(benchmark::State& state) {
  latchLoop(state, LATCH_TYPE_SHARED, true);
}
BENCHMARK(BM_LatchSharedOwnBuffer)->DenseThreadRange(2, 4)->UseRealTime();

void BM_LatchExclusive(benchmark::State& state) { latchLoop(state, LATCH_TYPE_EXCLUSIVE, false); }
BENCHMARK(BM_LatchExclusive);

void BM_LatchPin(benchmark::State& state) { latchLoop(state, LATCH_TYPE_PIN, false); }
BENCHMARK(BM_LatchPin);

void BM_ShmLock(benchmark::State& state) {
  if (!ready(state)) return;
  ShmLock* lock = &latches().lock;
  for (auto _ : state) {
    if (!shmLockAcquire(lock, 1)) {
      state.SkipWithError("the lock cannot be had");
      return;
    }
    shmLockRelease(lock);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShmLock);

}  // namespace
