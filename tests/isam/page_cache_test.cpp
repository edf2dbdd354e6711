// The shared page cache: fetch, latches through the cache, page 0 on disk,
// write-through, reclaim under pressure and a failing read with a waiter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <csignal>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "cache_fixture.h"
#include "child_process.h"
#include "isam/catalog.h"
#include "isam/os_file.h"
#include "isam/page_cache.h"
#include "isam/page_index.h"
#include "isam/page_pool.h"
#include "isam/process_table.h"
#include "isam/zi_errors.h"
#include "test_env.h"

using namespace zorvik::isam;

namespace {

std::string readBytes(const std::string& path) { return testenv::readFile(path); }

class PageCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cachetest::startEngine(), 0);
    path = testenv::makeDir("data") + "/pages.zor";
  }
  void TearDown() override {
    setOsFileIo(nullptr);
    if (entry) closeCatalogEntry(entry);
  }
  void open(int pages) {
    cachetest::writeDataFile(path, pages);
    ASSERT_EQ(openCatalogEntry(&entry, path.c_str(), 0), 0);
  }
  PageBuffer* fetch(int n, int type = LATCH_TYPE_SHARED) {
    PageBuffer* b = nullptr;
    EXPECT_EQ(getPage(entry, n, &b, type), 0) << n;
    return b;
  }
  std::string path;
  CatalogEntry* entry = nullptr;
  OsFileIo io = osFileIo();  // a test's replacement calls
};

std::vector<int> bucketPages(int k) {
  std::vector<int> pages;
  PageCacheHeader* h = pageCacheHeader();
  for (int32_t off = h->buckets[k].first; off != -1;) {
    PageBuffer* b = pageBufferAt(off / int32_t(sizeof(PageBuffer)));
    pages.push_back(b->pageNumber);
    off = b->next;
  }
  return pages;
}

}  // namespace

TEST_F(PageCache, FetchHashesByPageNumberNewestFirst) {
  open(70);
  EXPECT_EQ(pageBufferCount(), 5 * cachetest::kMaxFiles);
  for (int n : {1, 33, 65}) {
    PageBuffer* b = fetch(n);
    EXPECT_EQ(cachetest::markerOf(pageImage(b)), n);
    EXPECT_EQ(b->pageSize, 512);
    pageLatchRelease(b, LATCH_TYPE_SHARED);
  }
  EXPECT_EQ(bucketPages(1), (std::vector<int>{65, 33, 1}));
  // A hit only marks its page referenced, without touching the chain.
  PageBuffer* hit = fetch(1);
  pageLatchRelease(hit, LATCH_TYPE_SHARED);
  EXPECT_EQ(bucketPages(1), (std::vector<int>{65, 33, 1}));
  EXPECT_TRUE(hit->state & PAGE_REFERENCED);
  EXPECT_EQ(bucketPages(0), (std::vector<int>{0}));  // page 0, pinned since the open
  EXPECT_EQ(pageLatchFlags(fetch(0, LATCH_TYPE_PIN)), LATCH_PINNED);
  EXPECT_EQ(cachetest::checkChains(), "");
}

TEST_F(PageCache, WritesGoThroughAtOnce) {
  open(8);
  PageBuffer* b = fetch(5, LATCH_TYPE_EXCLUSIVE);
  pageImage(b)[100] = 0x5A;
  markPageDirty(b);
  EXPECT_EQ(putPage(entry, b), 0);
  EXPECT_EQ(b->state, 0);
  EXPECT_EQ(static_cast<unsigned char>(readBytes(path)[5 * 512 + 100]), 0x5A);
  EXPECT_EQ(pageLatchFlags(b), 0);
}

TEST_F(PageCache, PageZeroOnDiskKeepsItsBytes) {
  cachetest::writeDataFile(path, 4);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(22);
    f.put(char(0xAB));
  }
  const std::string before = readBytes(path);
  ASSERT_EQ(openCatalogEntry(&entry, path.c_str(), 0), 0);
  entry->freeListHead = 3;
  entry->height = 2;
  PageBuffer* b = fetch(0, LATCH_TYPE_EXCLUSIVE);
  EXPECT_EQ(pageImage(b)[8], 0x91);  // header bytes sit one byte higher in the cache
  EXPECT_EQ(pageImage(b)[9], 0xFE);
  EXPECT_EQ(putPage(entry, b), 0);
  std::string after = readBytes(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 13), before.substr(0, 13));
  EXPECT_EQ(after.substr(17), before.substr(17));
  EXPECT_EQ(after.substr(13, 4), std::string("\x03\x00\x02\x00", 4));
  EXPECT_EQ(static_cast<unsigned char>(after[22]), 0xAB);
  entry->freeListHead = 0;
  entry->height = 1;
}

TEST_F(PageCache, NestedExclusiveLatchIsReleasedByTheLastRelease) {
  open(4);
  PageBuffer* b = fetch(2, LATCH_TYPE_EXCLUSIVE);
  EXPECT_EQ(fetch(2, LATCH_TYPE_EXCLUSIVE), b);
  EXPECT_EQ(putPage(entry, b), 0);
  std::thread other([&] { EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 0), 0); });
  other.join();
  EXPECT_EQ(putPage(entry, b), 0);
  std::thread after([&] {
    PageBuffer* again = nullptr;
    EXPECT_EQ(getPage(entry, 2, &again, LATCH_TYPE_EXCLUSIVE), 0);
    EXPECT_EQ(again, b);
    pageLatchRelease(again, LATCH_TYPE_EXCLUSIVE);
  });
  after.join();
}

TEST_F(PageCache, ReclaimUnderPressureKeepsChainsAndPinnedPages) {
  open(400);
  std::atomic<int> wrong{0};
  auto reader = [&](int start) {
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 399; ++i) {
        int n = 1 + (start + i) % 399;
        PageBuffer* b = nullptr;
        if (getPage(entry, n, &b, LATCH_TYPE_SHARED) != 0 || cachetest::markerOf(pageImage(b)) != n) {
          ++wrong;
          continue;
        }
        pageLatchRelease(b, LATCH_TYPE_SHARED);
      }
  };
  std::thread t1(reader, 0), t2(reader, 200);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cachetest::checkChains(), "");
  // Page 0 stayed cached and pinned all along.
  PageBuffer* p0 = pageBufferAt(entry->headerLink / int32_t(sizeof(PageBuffer)));
  EXPECT_EQ(p0->key, entry->key);
  EXPECT_EQ(p0->pageNumber, 0);
  EXPECT_EQ(pageLatchFlags(p0), LATCH_PINNED);
}

TEST_F(PageCache, APageFetchedAgainOutlivesOlderPagesThatWereNot) {
  open(400);
  // 100 buffers: after 90 pages the free list is short, and each miss takes over the
  // oldest buffer of its own bucket (pages 1, 33, 65, 97 and 129 share bucket 1).
  for (int n = 1; n <= 90; ++n) pageLatchRelease(fetch(n), LATCH_TYPE_SHARED);
  pageLatchRelease(fetch(1), LATCH_TYPE_SHARED);
  for (int n = 91; n <= 130; ++n) pageLatchRelease(fetch(n), LATCH_TYPE_SHARED);
  const std::vector<int> pages = bucketPages(1);
  EXPECT_NE(std::find(pages.begin(), pages.end(), 1), pages.end());
  EXPECT_EQ(std::find(pages.begin(), pages.end(), 33), pages.end());
  EXPECT_EQ(cachetest::checkChains(), "");
  for (int n : {1, 129}) {
    PageBuffer* b = fetch(n);
    EXPECT_EQ(cachetest::markerOf(pageImage(b)), n);
    pageLatchRelease(b, LATCH_TYPE_SHARED);
  }
}

TEST_F(PageCache, CheckedPagesAreReclaimedAndAChangeClearsTheMark) {
  open(400);
  // Four times as many pages as buffers: every fetch past the first hundred needs a
  // reclaim, which must take buffers whose only state is the checked mark.
  for (int n = 1; n < 400; ++n) {
    PageBuffer* b = fetch(n);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(cachetest::markerOf(pageImage(b)), n);
    markPageChecked(b);
    pageLatchRelease(b, LATCH_TYPE_SHARED);
  }
  EXPECT_EQ(cachetest::checkChains(), "");

  PageBuffer* written = fetch(5, LATCH_TYPE_EXCLUSIVE);
  markPageChecked(written);
  EXPECT_TRUE(pageChecked(written));
  EXPECT_EQ(putPage(entry, written), 0);
  EXPECT_FALSE(pageChecked(written));

  PageBuffer* dirtied = fetch(6, LATCH_TYPE_EXCLUSIVE);
  markPageChecked(dirtied);
  markPageDirty(dirtied);
  EXPECT_FALSE(pageChecked(dirtied));
  EXPECT_EQ(putPage(entry, dirtied), 0);
}

namespace {

// A read seam that holds the first read of one page until the test lets it fail.
struct HeldRead {
  std::mutex m;
  std::condition_variable cv;
  off_t offset = -1;
  bool entered = false;
  bool fail = false;
  bool done = false;
} g_held;

ssize_t heldPread(int fd, void* buf, size_t count, off_t offset) {
  {
    std::unique_lock<std::mutex> lock(g_held.m);
    if (offset == g_held.offset && !g_held.done) {
      g_held.entered = true;
      g_held.cv.notify_all();
      g_held.cv.wait(lock, [] { return g_held.fail; });
      g_held.done = true;
      errno = EIO;
      return -1;
    }
  }
  return ::pread(fd, buf, count, offset);
}

}  // namespace

TEST_F(PageCache, AWaiterNeverGetsTheBufferOfAFailedRead) {
  open(12);
  io.pread = heldPread;
  g_held.offset = 9 * 512;
  setOsFileIo(&io);

  int loaderResult = -1;
  std::thread loader([&] {
    PageBuffer* b = nullptr;
    loaderResult = getPage(entry, 9, &b, LATCH_TYPE_SHARED);
  });
  {
    std::unique_lock<std::mutex> lock(g_held.m);
    g_held.cv.wait(lock, [] { return g_held.entered; });
  }
  // The loader holds the new buffer exclusive while its read hangs.
  PageBuffer* loading = nullptr;
  for (int j = 0; j < pageBufferCount() && !loading; ++j)
    if (pageBufferAt(j)->key == entry->key && pageBufferAt(j)->pageNumber == 9) loading = pageBufferAt(j);
  ASSERT_NE(loading, nullptr);

  PageBuffer* got = nullptr;
  int waiterResult = -1;
  std::thread waiter([&] { waiterResult = getPage(entry, 9, &got, LATCH_TYPE_SHARED); });
  while (!(pageLatchFlags(loading) & LATCH_ACQUIRING)) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(g_held.m);
    g_held.fail = true;
  }
  g_held.cv.notify_all();
  loader.join();
  waiter.join();

  EXPECT_EQ(loaderResult, 103);
  ASSERT_EQ(waiterResult, 0);
  EXPECT_EQ(got->key, entry->key);
  EXPECT_EQ(got->pageNumber, 9);
  EXPECT_EQ(cachetest::markerOf(pageImage(got)), 9);
  pageLatchRelease(got, LATCH_TYPE_SHARED);
  EXPECT_EQ(cachetest::checkChains(), "");
}

TEST_F(PageCache, FailedReadsAndWritesReportTheirErrors) {
  open(4);
  EXPECT_EQ(pageBufferCount() - pageCacheHeader()->freeCount, 1);  // page 0
  PageBuffer* b = nullptr;
  EXPECT_EQ(getPage(entry, 10, &b, LATCH_TYPE_SHARED), 103);  // beyond the end
  EXPECT_EQ(getPage(entry, 70000, &b, LATCH_TYPE_SHARED), 112);
  EXPECT_EQ(getPage(entry, 1, &b, 4), 112);
  EXPECT_EQ(pageBufferCount() - pageCacheHeader()->freeCount, 1);  // nothing kept

  io.pwrite = [](int, const void*, size_t count, off_t) -> ssize_t { return ssize_t(count / 2); };
  io.pread = [](int, void*, size_t, off_t) -> ssize_t { return 0; };
  setOsFileIo(&io);
  b = fetch(0, LATCH_TYPE_EXCLUSIVE);  // cached: no read
  markPageDirty(b);
  EXPECT_EQ(putPage(entry, b), 104);
  // Part of the write reached the file, and writing it again failed too: the file is
  // damaged for the rest of the run rather than shown as written, and left to its next
  // open (the page is not written again: nothing more is written to the file).
  EXPECT_EQ(b->state & PAGE_DIRTY, 0);
  EXPECT_EQ(entry->flags & CATALOG_DAMAGED, CATALOG_DAMAGED);
  EXPECT_EQ(getPage(entry, 2, &b, LATCH_TYPE_SHARED), 103);
  setOsFileIo(nullptr);
  EXPECT_EQ(cachetest::checkChains(), "");
}

namespace {

// A read seam that holds one transfer until the test lets it go, and a close seam that
// notes when the descriptor is closed.
struct SlowRead {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
} g_slow;
std::atomic<bool> g_closed{false};
std::atomic<bool> g_closedDuringRead{false};

ssize_t slowPread(int fd, void* buf, size_t count, off_t offset) {
  {
    std::unique_lock<std::mutex> lock(g_slow.m);
    g_slow.entered = true;
    g_slow.cv.notify_all();
    g_slow.cv.wait(lock, [] { return g_slow.release; });
  }
  if (g_closed) g_closedDuringRead = true;
  return ::pread(fd, buf, count, offset);
}

int notingClose(int fd) {
  g_closed = true;
  return ::close(fd);
}

}  // namespace

// A lock of the cache that cannot be had refuses the fetch that needs it with 111, holding
// nothing, and the close whose flush would pass over a bucket; all works again once the
// lock can be had.
TEST_F(PageCache, ALockThatCannotBeHadRefusesWith111) {
  struct Case {
    const char* name;
    ShmLock* (*lock)();
    bool closeRefused;  // else the close comes after the lock is back
  };
  const Case cases[] = {
      {"bucket of page 3", [] { return &pageCacheHeader()->buckets[3].lock; }, true},
      {"free list", [] { return &pageCacheHeader()->freeLock; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(8);
    ShmLock* lock = c.lock();
    const int32_t number = lock->mutexNumber;
    lock->mutexNumber = -1;  // no such mutex
    PageBuffer* b = nullptr;
    EXPECT_EQ(getPage(entry, 3, &b, LATCH_TYPE_SHARED), ZI_EINTERNAL);
    if (c.closeRefused) {
      EXPECT_EQ(closeCatalogEntry(entry), ZI_EINTERNAL);
    }
    lock->mutexNumber = number;
    b = fetch(3);
    ASSERT_NE(b, nullptr);
    pageLatchRelease(b, LATCH_TYPE_SHARED);
    EXPECT_EQ(closeCatalogEntry(entry), 0);
    entry = nullptr;
    EXPECT_EQ(cachetest::checkChains(), "");
  }
}

// A read that fails while its bucket's lock cannot be had leaves its buffer out of use,
// named by no page: the page is read into another buffer once the lock is back.
ShmLock* g_lockToBreak = nullptr;

TEST_F(PageCache, AFailedReadWhoseBucketCannotBeLockedLeavesItsBufferOutOfUse) {
  open(8);
  g_lockToBreak = &pageCacheHeader()->buckets[3].lock;
  const int32_t number = g_lockToBreak->mutexNumber;
  io.pread = [](int, void*, size_t, off_t) -> ssize_t {
    g_lockToBreak->mutexNumber = -1;  // lost while the page is read
    return 0;
  };
  setOsFileIo(&io);
  PageBuffer* b = nullptr;
  EXPECT_EQ(getPage(entry, 3, &b, LATCH_TYPE_SHARED), 103);
  setOsFileIo(nullptr);
  g_lockToBreak->mutexNumber = number;
  b = fetch(3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cachetest::markerOf(pageImage(b)), 3);
  pageLatchRelease(b, LATCH_TYPE_SHARED);
  const std::string chains = cachetest::checkChains();
  EXPECT_NE(chains.find("hashed"), std::string::npos) << chains;  // the one left out of use
  EXPECT_EQ(std::count(chains.begin(), chains.end(), ';'), 1) << chains;
}

TEST_F(PageCache, TheLastCloseOfASlotWaitsForATransferUnderWay) {
  // Transfers take no slot lock; the close must still not pull the descriptor away from
  // a read that has already started with it.
  cachetest::writeDataFile(path, 4);
  io.pread = slowPread;
  io.close = notingClose;
  setOsFileIo(&io);
  const int slot = 7;
  ASSERT_EQ(osFileOpen(slot, path.c_str(), 0), 0);

  std::vector<unsigned char> page(512);
  int readResult = -1;
  std::thread reader([&] { readResult = osFileRead(slot, 2 * 512, page.data(), 512); });
  {
    std::unique_lock<std::mutex> lock(g_slow.m);
    g_slow.cv.wait(lock, [] { return g_slow.entered; });
  }
  std::thread closer([&] { osFileClose(slot); });
  // The closer gets as far as it can while the read is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(g_closed);
  {
    std::lock_guard<std::mutex> lock(g_slow.m);
    g_slow.release = true;
  }
  g_slow.cv.notify_all();
  reader.join();
  closer.join();
  EXPECT_EQ(readResult, 0);
  EXPECT_EQ(cachetest::markerOf(page.data()), 2);
  EXPECT_FALSE(g_closedDuringRead);
  EXPECT_TRUE(g_closed);
  // A transfer after the close finds the slot closed.
  EXPECT_EQ(osFileRead(slot, 0, page.data(), 512), ZI_ENOTOPEN);
}

TEST_F(PageCache, AFileShortenedBehindTheEngineGivesReadErrorsNotASignal) {
  // Reads copy pages out of a mapping of the file: past its end they must fail as a
  // short read does, whether the page lies beyond the file's last system page (where
  // the copy faults) or reaches past the end inside it (where it reads zeros).
  open(40);
  const int slot = entry->osSlot;
  std::vector<unsigned char> page(512);
  ASSERT_EQ(osFileRead(slot, 3 * 512, page.data(), 512), 0);
  EXPECT_EQ(cachetest::markerOf(page.data()), 3);
  ASSERT_EQ(truncate(path.c_str(), 8192 + 100), 0);
  struct Case {
    int pageNumber;
    int result;
  };
  for (const Case& c : {Case{15, 0}, Case{16, ZI_EREAD}, Case{17, ZI_EREAD}, Case{30, ZI_EREAD},
                        Case{39, ZI_EREAD}}) {
    std::fill(page.begin(), page.end(), 0);
    EXPECT_EQ(osFileRead(slot, int64_t(c.pageNumber) * 512, page.data(), 512), c.result) << c.pageNumber;
    if (c.result == 0) {
      EXPECT_EQ(cachetest::markerOf(page.data()), c.pageNumber);
    }
  }
  // Through the cache: the page is refused with the read's error and is not cached.
  PageBuffer* b = nullptr;
  EXPECT_EQ(getPage(entry, 30, &b, LATCH_TYPE_SHARED), ZI_EREAD);
  EXPECT_EQ(cachetest::checkChains(), "");
}

TEST_F(PageCache, ReadsFollowAFileThatGrowsFarPastItsSizeAtTheOpen) {
  // The mapping reads go through spans about twice the file's size at the open: a page
  // written far past that is read back whole, and a page past the end still fails.
  open(4);
  const int slot = entry->osSlot;
  std::vector<unsigned char> page(512), got(512);
  for (int64_t at : {int64_t(3) << 20, int64_t(200) << 20, int64_t(1) << 30}) {
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 7 + (at >> 20));
    ASSERT_EQ(osFileWrite(slot, at, page.data(), 512), 0);
    EXPECT_EQ(osFileRead(slot, at, got.data(), 512), 0) << at;
    EXPECT_EQ(got, page) << at;
    EXPECT_EQ(osFileRead(slot, at + 512, got.data(), 512), ZI_EREAD) << at;
  }
  EXPECT_EQ(osFileRead(slot, 2 * 512, got.data(), 512), 0);
  EXPECT_EQ(cachetest::markerOf(got.data()), 2);
}

TEST_F(PageCache, PageZeroIsFoundEvenWhenTheEntryNamesAnotherFilesBuffer) {
  open(4);
  const std::string otherPath = testenv::makeDir("other") + "/other.zor";
  cachetest::writeDataFile(otherPath, 4);
  CatalogEntry* other = nullptr;
  ASSERT_EQ(openCatalogEntry(&other, otherPath.c_str(), 0), 0);
  ASSERT_NE(entry->headerLink, other->headerLink);

  // A stale link (here: the other file's pinned page 0) must not hand out that page.
  const int32_t own = entry->headerLink;
  entry->headerLink = other->headerLink;
  for (int type : {LATCH_TYPE_SHARED, LATCH_TYPE_EXCLUSIVE}) {
    PageBuffer* b = fetch(0, type);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->key, entry->key) << type;
    EXPECT_EQ(pageBufferOffset(b), own) << type;
    pageLatchRelease(b, type);
  }
  entry->headerLink = own;
  PageBuffer* b = fetch(0);
  EXPECT_EQ(b->key, entry->key);
  pageLatchRelease(b, LATCH_TYPE_SHARED);
  EXPECT_EQ(closeCatalogEntry(other), 0);
}

TEST_F(PageCache, PagesOfTwoFilesWithTheSameNumbersStayApartThroughPurgeAndReclaim) {
  open(150);
  const std::string otherPath = testenv::makeDir("other") + "/other.zor";
  cachetest::writeDataFile(otherPath, 150, 1024);
  CatalogEntry* other = nullptr;
  ASSERT_EQ(openCatalogEntry(&other, otherPath.c_str(), 0), 0);

  // Each file's page n, told apart by the page size; more pages than buffers, so the
  // later rounds find pages that reclaim freed and loads that took their buffers.
  auto readBoth = [&](int from, int to) {
    std::string wrong;
    for (int n = from; n <= to; ++n)
      for (CatalogEntry* e : {entry, other}) {
        PageBuffer* b = nullptr;
        if (getPage(e, n, &b, LATCH_TYPE_SHARED) != 0) return "page " + std::to_string(n);
        if (cachetest::markerOf(pageImage(b)) != n || b->key != e->key ||
            b->pageSize != (e == entry ? 512 : 1024))
          wrong += std::to_string(n) + (e == entry ? "a " : "b ");
        pageLatchRelease(b, LATCH_TYPE_SHARED);
      }
    return wrong;
  };
  EXPECT_EQ(readBoth(1, 30), "");
  EXPECT_EQ(readBoth(1, 149), "");
  EXPECT_EQ(readBoth(1, 30), "");
  EXPECT_EQ(cachetest::checkChains(), "");

  // The other file's last close drops its pages: this file's stay found, and the other
  // file opened again reads its pages afresh.
  ASSERT_EQ(closeCatalogEntry(other), 0);
  for (int n = 1; n <= 149; ++n) {
    PageBuffer* b = fetch(n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cachetest::markerOf(pageImage(b)), n);
    EXPECT_EQ(b->pageSize, 512);
    pageLatchRelease(b, LATCH_TYPE_SHARED);
  }
  ASSERT_EQ(openCatalogEntry(&other, otherPath.c_str(), 0), 0);
  EXPECT_EQ(readBoth(100, 149), "");
  EXPECT_EQ(cachetest::checkChains(), "");
  EXPECT_EQ(closeCatalogEntry(other), 0);
}

namespace {

// A process killed while it held pages latched blocks nobody: its exclusive latches are
// taken over (the pages read again from the file, which holds their last whole write),
// and its shared ones are given back.
TEST_F(PageCache, TheLatchesOfAKilledProcessAreTakenOverAndGivenBack) {
  open(6);
  testchild::ChildProcess other(ISAM_CACHE_HELPER);
  ASSERT_EQ(other.ask("init"), "0 0");
  ASSERT_EQ(other.ask("latch 2 1 " + path), "0");
  ASSERT_EQ(other.ask("latch 2 0 " + path), "0");
  ASSERT_EQ(other.ask("latch 1 2 " + path), "0");
  ASSERT_EQ(other.ask("latch 1 3 " + path), "0");
  ASSERT_EQ(other.ask("latch 1 3 " + path), "0");
  other.kill();
  for (int n : {0, 1, 2, 3}) {
    PageBuffer* b = fetch(n, LATCH_TYPE_EXCLUSIVE);
    ASSERT_NE(b, nullptr);
    if (n > 0) {
      EXPECT_EQ(cachetest::markerOf(pageImage(b)), n);
    }
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  }
  EXPECT_EQ(cachetest::checkChains(), "");
}

// A fetch that found a buffer just before it was freed may have latched it, and may have
// been killed before it let go. A page that later takes that buffer from the free list
// takes the dead latch over on the spot, while it holds its own bucket's lock: it must
// not put the file's other cached pages back for it (that waits for every other bucket's
// lock, and two processes doing so at once wait for each other for ever). The bucket
// lock that cannot be had shows whether the other buckets were looked at: that marks the
// file damaged.
TEST_F(PageCache, AFreedBufferThatAKilledProcessHadLatchedIsTakenOverAlone) {
  open(8);
  testchild::ChildProcess other(ISAM_CACHE_HELPER);
  ASSERT_EQ(other.ask("init"), "0 0");
  ASSERT_EQ(other.ask("latch 2 5 " + path), "0");
  other.kill();
  PageBucket& bucket = cache_internal::bucketOf(5);
  ASSERT_TRUE(shmLockAcquire(&bucket.lock, 1));
  PageBuffer* freed = cache_internal::indexFind(entry->key, 5);
  ASSERT_NE(freed, nullptr);
  cache_internal::releaseBuffer(freed);  // onto the free list, still latched
  shmLockRelease(&bucket.lock);
  ShmLock& elsewhere = cache_internal::bucketOf(6).lock;
  const int32_t number = elsewhere.mutexNumber;
  elsewhere.mutexNumber = -1;  // no such mutex
  PageBuffer* b = fetch(3);
  elsewhere.mutexNumber = number;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, freed);
  EXPECT_EQ(cachetest::markerOf(pageImage(b)), 3);
  pageLatchRelease(b, LATCH_TYPE_SHARED);
  EXPECT_EQ(entry->flags & CATALOG_DAMAGED, 0);
  EXPECT_EQ(cachetest::checkChains(), "");
}

// A process killed while it waited for a latch leaves the buffer free to reclaim.
TEST_F(PageCache, AProcessKilledWhileWaitingForALatchLeavesTheBufferReclaimable) {
  open(4);
  PageBuffer* held = fetch(2, LATCH_TYPE_EXCLUSIVE);
  testchild::ChildProcess other(ISAM_CACHE_HELPER);
  ASSERT_EQ(other.ask("init"), "0 0");
  other.send("latch 1 2 " + path);
  // Asleep once it has announced its wait.
  while (!(std::atomic_ref<uint32_t>(held->latchWord).load() & 0x80000000u)) std::this_thread::yield();
  other.kill();
  // Looks are made at most every 100 ms by a process.
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    released = releaseDeadProcessHolds();
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
  pageLatchRelease(held, LATCH_TYPE_EXCLUSIVE);
  EXPECT_EQ(pageLatchFlags(held), 0);
}

// A process killed while it took or gave back a shared latch, at any step of that change,
// leaves the latch with exactly the holds of the others: none of its own is kept (which
// would keep every writer of the page waiting for ever) and none of the others' is given
// back for it. The survivor first lets go of one of its own two holds, so that it also
// takes the dead change over itself.
TEST_F(PageCache, AProcessKilledWhileItChangedASharedLatchLeavesTheOthersHoldsExactly) {
  struct Case {
    int step, take;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {1, 0}, {2, 0}};
  open(4);
  for (const Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + (c.take ? " of a take" : " of a release"));
    PageBuffer* mine = fetch(2);
    ASSERT_EQ(fetch(2), mine);
    testchild::ChildProcess other(ISAM_CACHE_HELPER);
    ASSERT_EQ(other.ask("init"), "0 0");
    if (!c.take) {
      ASSERT_EQ(other.ask("latch 1 2 " + path), "0");
    }
    other.send("killat " + std::to_string(c.step) + " " + std::to_string(c.take) + " 2 " + path);
    EXPECT_EQ(other.finish(), -1);
    pageLatchRelease(mine, LATCH_TYPE_SHARED);
    // Looks are made at most every 100 ms by a process.
    bool released = false;
    for (int i = 0; i < 100 && !released; ++i) {
      released = releaseDeadProcessHolds();
      if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
    ASSERT_EQ(std::atomic_ref<uint32_t>(mine->latchWord).load() & 0xfffu, 1u);
    pageLatchRelease(mine, LATCH_TYPE_SHARED);
    PageBuffer* b = fetch(2, LATCH_TYPE_EXCLUSIVE);
    ASSERT_EQ(b, mine);
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
    EXPECT_EQ(pageLatchFlags(mine), 0);
  }
}

// A process stopped (SIGSTOP, a debugger) while it holds a buffer's claim on its shared
// count, in the middle of taking or giving back a shared latch, is alive: nobody takes its
// claim over. The threads that meanwhile take the page shared, or give back a shared hold
// of it, wait without using the processor (their processor time while it is stopped stays
// a small part of the time they wait), and all of them go on once it is continued.
TEST_F(PageCache, ThreadsWaitingForTheClaimOfAStoppedProcessSleep) {
  open(4);
  for (const int take : {1, 0}) {
    SCOPED_TRACE(take ? "stopped taking a hold" : "stopped giving one back");
    PageBuffer* held = fetch(2);  // given back by a waiting thread
    testchild::ChildProcess other(ISAM_CACHE_HELPER);
    ASSERT_EQ(other.ask("init"), "0 0");
    const pid_t pid = std::stoi(other.ask("pid"));
    if (!take) {
      ASSERT_EQ(other.ask("latch 1 2 " + path), "0");
    }
    ASSERT_EQ(other.ask("stopat 1 " + std::to_string(take) + " 2 " + path), "stopped");
    struct Waiter {
      std::thread thread;
      std::atomic<bool> done{false};
      std::atomic<int64_t> cpuNs{0};
    } waiters[2];
    auto threadCpuNs = [] {
      struct timespec t {};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    waiters[0].thread = std::thread([&, w = &waiters[0]] {
      const int64_t start = threadCpuNs();
      PageBuffer* b = nullptr;
      EXPECT_EQ(getPage(entry, 2, &b, LATCH_TYPE_SHARED), 0);
      w->cpuNs = threadCpuNs() - start;
      w->done = true;
      pageLatchRelease(b, LATCH_TYPE_SHARED);
    });
    waiters[1].thread = std::thread([&, w = &waiters[1]] {
      const int64_t start = threadCpuNs();
      pageLatchRelease(held, LATCH_TYPE_SHARED);
      w->cpuNs = threadCpuNs() - start;
      w->done = true;
    });
    // A second of waiting: a thread that spun meanwhile would use most of it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(waiters[0].done);
    EXPECT_FALSE(waiters[1].done);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_EQ(other.readLine(), "0");
    for (Waiter& w : waiters) {
      w.thread.join();
      EXPECT_TRUE(w.done);
      EXPECT_LT(w.cpuNs, 100LL * 1000 * 1000) << "processor time while waiting, in ns";
    }
    // The latch counts the other process's hold (a take) or none (a release), exactly.
    EXPECT_EQ(std::atomic_ref<uint32_t>(held->latchWord).load() & 0xfffu, take ? 1u : 0u);
    other.kill();
    if (take) {
      // Its hold goes with it.
      bool released = false;
      for (int i = 0; i < 100 && !released; ++i) {
        released = releaseDeadProcessHolds();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(released);
    }
    EXPECT_EQ(pageLatchFlags(held), 0);
  }
}

}  // namespace
