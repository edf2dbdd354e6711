// Readers scan while a writer inserts and deletes around them: every scan sees a marked
// set of records in order, each exactly once, and a keyed read finds a marked record.
// Then page allocation on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "file_builder.h"
#include "isam/isam_file.h"
#include "isam/isam_format.h"
#include "isam/tree_env.h"
#include "isam/zi_errors.h"
#include "test_env.h"
#include "tree_checker.h"
#include "tree_harness.h"

using namespace zorvik::isam;
using testisam::TreeHarness;
using testisam::key8;

namespace {

TEST(BtreeStress, ScansSeeEveryMarkedRecordOnceWhileAWriterChangesTheFile) {
  TreeHarness t;
  const std::string path = testenv::makeDir("stress") + "/s.zor";
  ASSERT_EQ(t.create(path, 8, 512), 0);
  const int w = t.firstHandle();
  std::vector<std::string> marked;
  for (int i = 0; i < 600; i += 10) {
    marked.push_back(key8(i));
    ASSERT_EQ(t.write(w, key8(i) + std::string(32, 'm')), 0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  std::atomic<int> running{4};
  auto reader = [&](bool forward) {
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running};
    const int h = t.newHandle();
    ASSERT_GE(h, 0);
    while (!done.load()) {
      std::vector<std::string> all, seen;
      std::string buf(8, forward ? '\0' : '\xFF');
      int rc = t.read(h, forward ? ZI_GE : ZI_LT, buf);
      while (rc == 0) {
        all.push_back(buf.substr(0, 8));
        if (buf.size() > 8 && buf[8] == 'm') seen.push_back(buf.substr(0, 8));
        rc = t.read(h, forward ? ZI_NEXT : ZI_PREV, buf);
      }
      ASSERT_EQ(rc, ZI_EEOF);
      if (!forward) {
        std::reverse(seen.begin(), seen.end());
        std::reverse(all.begin(), all.end());
      }
      // No scan meets a record twice or goes back, whatever is written around it.
      for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1], all[i]) << (forward ? "forward" : "backward");
      ASSERT_EQ(seen, marked) << (forward ? "forward" : "backward");
      ++scans;
      std::string probe = marked[size_t(scans.load()) % marked.size()];
      ASSERT_EQ(t.read(h, ZI_EQ, probe), 0);
    }
    t.closeHandle(h);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader, i % 2 == 0);
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const int k = int(rng() % 600);
    if (k % 10 == 0) continue;
    if (rng() % 3)
      ASSERT_EQ(t.write(w, key8(k) + std::string(rng() % 112, 'w')), 0);
    else
      t.del(w, key8(k));
  }
  while (scans.load() < 8 && running.load() > 0) std::this_thread::yield();
  done = true;
  for (auto& r : readers) r.join();
  t.close();
  const auto r = treecheck::checkFile(path);
  EXPECT_TRUE(r.ok()) << r.text();
}

TEST(BtreeAlloc, PagesComeFromTheFreeListLastFreedFirstThenFromTheEnd) {
  // Root and one leaf; pages 2 to 5 free, listed 5 -> 3 (2 and 4 are not on the list).
  testisam::FileBuilder b(8, 512, 6);
  b.leaf(1, 0, 0, {b.high()});
  b.index(0, 1, 0, 0, {{1, b.high()}});
  for (int n : {2, 3, 4}) b.freePage(n, 0);
  b.freePage(5, 3);
  b.header(5, 1);
  const std::string path = testenv::makeDir("alloc") + "/a.zor";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.bytes.data(), 1, b.bytes.size(), f);
    std::fclose(f);
  }
  TreeHarness t;
  ASSERT_EQ(t.open(path), 0);
  CatalogEntry* e = t.entry();
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    PageBuffer* p = nullptr;
    ASSERT_EQ(allocPage(e, &p, 2), 0);
    got.push_back(treePageNumber(p));
    EXPECT_EQ(pageUsed(treePageImage(p)), 7);
    treeReleasePage(p, kLatchExclusive);
  }
  EXPECT_EQ(got, (std::vector<int>{5, 3, 6}));
  EXPECT_EQ(treeFileSize(e), 7 * 512);
  // A head that is not a free page: 118, and the list is dropped.
  treeSetFreeHead(e, 1);
  PageBuffer* p = nullptr;
  EXPECT_EQ(allocPage(e, &p, 2), ZI_EFREELIST);
  EXPECT_EQ(treeFreeHead(e), 0);
  // At the page limit: 147, and the file keeps its size.
  ASSERT_EQ(truncate(path.c_str(), off_t(65534) * 512), 0);
  treeSetFileSize(e, int64_t(65534) * 512);
  EXPECT_EQ(allocPage(e, &p, 2), ZI_EMAXSIZE);
  EXPECT_EQ(treeOsFileSize(e), int64_t(65534) * 512);
}

}  // namespace
