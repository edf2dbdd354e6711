// Page fetch from the shared cache: getPage of a page, latched shared, and its release.
//
// The file has more pages than the cache has buffers. A bucket chain holds the cached
// pages whose numbers agree in the low 5 bits, most recently used first; a fetch finds a
// page through the page index, not by walking that chain, so:
// - HitFront fetches one page again and again: it stays at the front of its chain;
// - HitChain/N cycles through pages 1 .. N, all cached: each fetch finds its page at the
//   tail of a chain of N / 32 pages (the "chain" counter) and moves it to the front; the
//   time should not grow with the chain;
// - Miss cycles through every page of the file: none is cached when fetched, so each
//   fetch reads the page from the file and now and then reclaims buffers.
// Each run opens the file afresh and closes it at the end, which drops its pages, so
// every run starts with an empty cache.
#include <benchmark/benchmark.h>

#include "isam/page_cache.h"
#include "isam/zi.h"
#include "micro_env.h"

using namespace zorvik::isam;

namespace {

const char* const kFile = "fetch.zor";

// Builds the file once: about 4 records a page, so some 2.5 pages per cache buffer.
bool built() {
  static const bool ok = [] {
    if (!microenv::attach()) return false;
    int handle = microenv::buildFile(kFile, microenv::kRecordLength, 10 * pageBufferCount());
    return handle >= 0 && ziclose(handle) == 0;
  }();
  return ok;
}

// The file opened for one run; closed (its pages dropped) when the run ends.
class Run {
 public:
  explicit Run(benchmark::State& state) : state_(state) {
    if (built()) entry_ = microenv::openEntry(kFile);
    if (!entry_) state.SkipWithError("set-up failed");
  }
  ~Run() {
    if (entry_) closeCatalogEntry(entry_);
  }
  bool ok() const { return entry_ != nullptr; }
  int pages() const { return microenv::pageCount(entry_); }

  // Fetches page n shared and releases it; false (the run skipped) on an error.
  bool fetch(int n) {
    PageBuffer* b = nullptr;
    if (getPage(entry_, n, &b, LATCH_TYPE_SHARED) != 0) {
      state_.SkipWithError("getPage failed");
      return false;
    }
    pageLatchRelease(b, LATCH_TYPE_SHARED);
    return true;
  }
  // Fetches pages 1 .. n once.
  bool warm(int n) {
    for (int p = 1; p <= n; ++p)
      if (!fetch(p)) return false;
    return true;
  }

 private:
  benchmark::State& state_;
  CatalogEntry* entry_ = nullptr;
};

void BM_FetchHitFront(benchmark::State& state) {
  Run run(state);
  if (!run.ok() || !run.warm(1024) || !run.fetch(1)) return;
  for (auto _ : state)
    if (!run.fetch(1)) break;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchHitFront);

void BM_FetchHitChain(benchmark::State& state) {
  const int n = int(state.range(0));
  Run run(state);
  if (!run.ok() || !run.warm(n)) return;
  int p = 1;
  for (auto _ : state) {
    if (!run.fetch(p)) break;
    p = p == n ? 1 : p + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["chain"] = n / PAGE_BUCKETS;
}
BENCHMARK(BM_FetchHitChain)->Arg(32)->Arg(256)->Arg(1024);

void BM_FetchMiss(benchmark::State& state) {
  Run run(state);
  if (!run.ok()) return;
  const int last = run.pages() - 1;
  if (last <= pageBufferCount()) {
    state.SkipWithError("the file fits in the cache");
    return;
  }
  int p = 1;
  for (auto _ : state) {
    if (!run.fetch(p)) break;
    p = p == last ? 1 : p + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchMiss);

}  // namespace
