// In-page search: keyed reads and scan steps on a file that sits wholly in the cache.
//
// The files hold 5000 records of 100 bytes with 10-byte keys, loaded in key order. The
// argument is the maximum record length given to zicreat, which chooses the page size
// (shown in the label): 100 gives 512-byte pages of 4 records, 2000 gives 4096-byte
// pages of 40, 16000 gives 32256-byte pages of some 300, so the cost of searching within
// a leaf shows as the pages grow.
// - ReadEqual: ziread ZI_EQ of existing keys in a shuffled order;
// - ReadNext: ziread ZI_NEXT, starting over with ZI_GE at the end of the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "isam/zi.h"
#include "micro_env.h"

using namespace zorvik::isam;

namespace {

constexpr int kRecords = 5000;

struct SearchFile {
  int handle = -1;
  int pageSize = 0;
};

// The file for a maximum record length, built and left open on first use.
const SearchFile& fileFor(int maxRecordLength) {
  static std::map<int, SearchFile> files;
  auto [it, added] = files.try_emplace(maxRecordLength);
  if (added) {
    const std::string name = "search" + std::to_string(maxRecordLength) + ".zor";
    SearchFile& f = it->second;
    f.handle = microenv::buildFile(name, maxRecordLength, kRecords);
    if (CatalogEntry* entry = f.handle >= 0 ? microenv::openEntry(name) : nullptr) {
      f.pageSize = entry->pageSize;
      closeCatalogEntry(entry);  // the handle keeps the file open
    }
  }
  return it->second;
}

// The handle of the file for the run's argument, or -1 (the run skipped).
int openFile(benchmark::State& state) {
  const SearchFile& f = fileFor(int(state.range(0)));
  if (f.handle < 0 || f.pageSize == 0) {
    state.SkipWithError("set-up failed");
    return -1;
  }
  state.SetLabel(std::to_string(f.pageSize) + "-byte pages");
  return f.handle;
}

void BM_ReadEqual(benchmark::State& state) {
  const int handle = openFile(state);
  if (handle < 0) return;
  std::vector<int> order(kRecords);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(12));
  char buf[microenv::kRecordLength];
  size_t i = 0;
  for (auto _ : state) {
    microenv::record(order[i], buf);
    if (ziread(handle, buf, sizeof buf, ZI_EQ) <= 0) {
      state.SkipWithError("ziread ZI_EQ failed");
      break;
    }
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadEqual)->Arg(100)->Arg(2000)->Arg(16000);

void BM_ReadNext(benchmark::State& state) {
  const int handle = openFile(state);
  if (handle < 0) return;
  char buf[microenv::kRecordLength];
  microenv::record(0, buf);
  if (ziread(handle, buf, sizeof buf, ZI_GE) <= 0) {
    state.SkipWithError("ziread ZI_GE failed");
    return;
  }
  for (auto _ : state) {
    if (ziread(handle, buf, sizeof buf, ZI_NEXT) > 0) continue;
    microenv::record(0, buf);
    if (zierrno() != ZI_EEOF || ziread(handle, buf, sizeof buf, ZI_GE) <= 0) {
      state.SkipWithError("ziread ZI_NEXT failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadNext)->Arg(100)->Arg(2000)->Arg(16000);

}  // namespace
