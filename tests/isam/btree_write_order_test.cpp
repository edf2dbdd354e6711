// The order of page writes: a page reaches the disk before any page that starts to link
// to it, a page leaves the tree on disk before it is freed, and a split writes page 0
// last.
// So a writer that stops between two writes never leaves a link to a page that is not
// yet (or no longer) part of the tree.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <set>

#include "isam/os_file.h"
#include "isam/tree_env.h"
#include "isam/zi_errors.h"
#include "test_env.h"
#include "tree_checker.h"
#include "tree_harness.h"

using namespace zorvik::isam;
using testisam::TreeHarness;
using testisam::key8;

namespace {

std::vector<off_t> gWrites;  // file offsets of the page writes, in order
std::vector<size_t> gSizes;  // and their sizes
int gWritesLeft = -1;        // when 0 or more: writes that still reach the disk
int gFailOne = -1;           // when 0 or more: the one write (counted from 0) that fails
ssize_t recordingPwrite(int fd, const void* b, size_t n, off_t off) {
  gWrites.push_back(off);
  gSizes.push_back(n);
  if (gFailOne >= 0 && gWrites.size() == size_t(gFailOne) + 1) {
    errno = EIO;
    return -1;
  }
  if (gWritesLeft == 0) {
    errno = EIO;
    return -1;
  }
  if (gWritesLeft > 0) --gWritesLeft;
  return ::pwrite(fd, b, n, off);
}

// The mark of a change of several pages: five bytes at 17 in page 0, set before the
// change's first write and cleared after its last. It is no write of page 0's contents.
bool isChangeMark(size_t i) { return gWrites[i] == 17 && gSizes[i] == 5; }

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Links = std::set<std::pair<int, int>>;  // (from page, to page)
int u16le(const uint8_t* p) { return p[0] | p[1] << 8; }

// Every link on disk: siblings, children, and the header's free-list head (from page 0).
Links linksOf(const std::vector<uint8_t>& f, int P, int K, std::set<int>* freePages) {
  Links links;
  const int pages = int(f.size()) / P;
  for (int n = 0; n < pages; ++n) {
    const uint8_t* p = f.data() + size_t(n) * P;
    const int level = p[6];
    if (level == 0xFF && u16le(p) != 0) freePages->insert(n);
    if (level == 0xFF) continue;
    if (u16le(p + 2)) links.insert({n, u16le(p + 2)});
    if (u16le(p + 4)) links.insert({n, u16le(p + 4)});
    if (level > 0)
      for (int at = n == 0 ? 23 : 7; at < u16le(p); at += K + 2) links.insert({n, p[at] << 8 | p[at + 1]});
  }
  if (u16le(f.data() + 13)) links.insert({0, u16le(f.data() + 13)});
  return links;
}

// Runs `op`, recording its writes, and checks their order against the links before and
// after it.
void checkWriteOrder(TreeHarness& t, const std::string& path, int P, int K, bool rootLast,
                     const std::function<void(int)>& op) {
  t.close();
  const auto before = fileBytes(path);
  ASSERT_EQ(t.open(path), 0);
  OsFileIo io = osFileIo();
  io.pwrite = recordingPwrite;
  setOsFileIo(&io);
  gWrites.clear();
  gSizes.clear();
  op(t.firstHandle());
  t.close();  // writes page 0 once more, after everything else
  setOsFileIo(nullptr);
  const auto after = fileBytes(path);
  std::map<int, int> lastWrite;
  for (size_t i = 0; i < gWrites.size(); ++i) lastWrite[int(gWrites[i] / P)] = int(i);
  int lastOther = -1, firstRoot = int(gWrites.size());
  for (size_t i = 0; i < gWrites.size(); ++i)
    if (!isChangeMark(i)) (gWrites[i] < P ? firstRoot = std::min(firstRoot, int(i)) : lastOther = int(i));
  if (rootLast) {
    EXPECT_GT(firstRoot, lastOther) << "page 0 is not written last";
  }
  std::set<int> freeBefore, freeAfter;
  const Links old = linksOf(before, P, K, &freeBefore), now = linksOf(after, P, K, &freeAfter);
  // A page that joins the tree (new, or taken from the free list) is written before any
  // page of the tree starts to link to it. (New pages may link to each other: they are
  // out of reach until a page of the tree links to them.)
  auto inTreeBefore = [&](int page) {
    return size_t(page + 1) * P <= before.size() && before[size_t(page) * P + 6] != 0xFF;
  };
  for (const auto& [from, to] : now) {
    if (old.count({from, to}) || inTreeBefore(to) || !inTreeBefore(from) ||
        (from == 0 && freeAfter.count(to)))
      continue;
    EXPECT_LT(lastWrite[to], lastWrite[from]) << "page " << from << " links to " << to << " before it is written";
  }
  // A page that leaves the tree is freed after the pages that linked to it dropped it.
  for (const auto& [from, to] : old) {
    if (now.count({from, to}) || !freeAfter.count(to) || freeBefore.count(to) || freeAfter.count(from))
      continue;
    EXPECT_LT(lastWrite[from], lastWrite[to]) << "page " << to << " is freed before page " << from << " drops it";
  }
}

TEST(BtreeWriteOrder, SplitsAndFreedPagesWriteChildrenBeforeParentsAndPageZeroLast) {
  const std::string path = testenv::makeDir("order") + "/o.zor";
  TreeHarness t;
  ASSERT_EQ(t.create(path, 64, 512), 0);  // the root holds 7 entries
  auto record = [](int i) { return std::string(56, 'k') + key8(i) + std::string(100, 'r'); };
  int n = 0;
  bool grew = false;
  for (; !grew; ++n) {
    ASSERT_LT(n, 200);
    uint16_t height = treeHeight(t.entry());
    checkWriteOrder(t, path, 512, 64, true, [&](int h) { ASSERT_EQ(t.write(h, record(n)), 0); });
    ASSERT_EQ(t.open(path), 0);
    grew = treeHeight(t.entry()) != height;
  }
  // Deleting records one by one frees leaves and, in the end, index pages.
  for (int i = 0; i < n; ++i) {
    checkWriteOrder(t, path, 512, 64, false,
                    [&](int h) { ASSERT_EQ(t.del(h, record(i).substr(0, 64)), 0); });
    ASSERT_EQ(t.open(path), 0);
  }
}

TEST(BtreeWriteOrder, PageZeroGoesToTheDiskWholeInOneWriteKeepingByte22) {
  const std::string path = testenv::makeDir("order") + "/z.zor";
  TreeHarness t;
  ASSERT_EQ(t.create(path, 64, 512), 0);  // the root holds 7 entries
  t.close();
  auto bytes = fileBytes(path);
  bytes[22] = 0x5A;  // a value the engine never writes
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  checkWriteOrder(t, path, 512, 64, false, [&](int h) {
    for (int i = 0; i < 60; ++i)
      ASSERT_EQ(t.write(h, std::string(56, 'k') + key8(i) + std::string(100, 'r')), 0);
  });
  for (size_t i = 0; i < gWrites.size(); ++i) {
    if (gWrites[i] < 512 && !isChangeMark(i)) {
      EXPECT_TRUE(gWrites[i] == 0 && gSizes[i] == 512) << "write " << i;
    }
  }
  bytes = fileBytes(path);
  EXPECT_EQ(bytes[22], 0x5A);
  EXPECT_EQ(bytes[15] | bytes[16] << 8, 2);  // the height reached the disk with page 0
}

// A writer that stops after any number of the page writes of a root split leaves a file
// that opens, whose descent finds no page it does not expect, and whose scan from the
// first record runs to the end of the file.
TEST(BtreeWriteOrder, AWriterStoppedInARootSplitLeavesAReadableFile) {
  const std::string path = testenv::makeDir("order") + "/s.zor";
  TreeHarness t;
  ASSERT_EQ(t.create(path, 64, 512), 0);
  auto record = [](int i) { return std::string(56, 'k') + key8(i) + std::string(100, 'r'); };
  OsFileIo io = osFileIo();
  io.pwrite = recordingPwrite;
  setOsFileIo(&io);
  std::vector<uint8_t> before;
  int n = 0, writes = 0;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    t.close();
    before = fileBytes(path);
    ASSERT_EQ(t.open(path), 0);
    const uint16_t height = treeHeight(t.entry());
    gWrites.clear();
    ASSERT_EQ(t.write(t.firstHandle(), record(n)), 0);
    if (treeHeight(t.entry()) != height) break;
  }
  writes = int(gWrites.size());
  t.close();
  for (int stop = 0; stop < writes; ++stop) {
    SCOPED_TRACE("stopped after " + std::to_string(stop) + " writes");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
    ASSERT_EQ(t.open(path), 0);
    gWritesLeft = stop;
    const int written = t.write(t.firstHandle(), record(n));
    // The last write clears the mark of the change: without it the write is whole.
    if (stop < writes - 1) {
      EXPECT_NE(written, 0);
    }
    t.close();  // nothing more reaches the disk: the writer is gone
    gWritesLeft = -1;
    ASSERT_EQ(t.open(path), 0);
    std::string buf;
    int rc, count = 0;
    while ((rc = t.read(t.firstHandle(), ZI_NEXT, buf)) == 0) ++count;
    EXPECT_EQ(rc, ZI_EEOF);
    EXPECT_GT(count, 0);
    t.close();
  }
  setOsFileIo(nullptr);
}

// A writer that stops after any number of the writes of a change of several pages -
// splits with a root move, and deletes that free leaves and index pages - leaves a file
// that the next open puts back: it passes the checker and holds exactly the records of
// the calls that returned success, each found by its key.
// Makes one call on the closed file through `io`, recording its writes, and closes the
// file again: the number of writes the call makes.
int countWrites(TreeHarness& t, const std::string& path, OsFileIo& io,
                const std::function<int(int)>& op) {
  setOsFileIo(&io);
  gWrites.clear();
  gSizes.clear();
  EXPECT_EQ(t.open(path), 0);
  EXPECT_EQ(op(t.firstHandle()), 0);
  t.close();
  return int(gWrites.size());
}

// Puts the file's bytes back to `before` and makes the call with only `stop` of its writes
// reaching the file, as from a writer killed then; the next open puts back a change cut
// short.
void stopAfter(TreeHarness& t, const std::string& path, const std::vector<uint8_t>& before,
               int stop, const std::function<int(int)>& op) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
  ASSERT_EQ(t.open(path), 0);
  gWritesLeft = stop;
  op(t.firstHandle());
  t.close();  // nothing more reaches the disk: the writer is gone
  gWritesLeft = -1;
  ASSERT_EQ(t.open(path), 0);
  t.close();
}

TEST(BtreeWriteOrder, AChangeCutShortAfterAnyWriteIsPutBackAtTheNextOpen) {
  const std::string path = testenv::makeDir("order") + "/c.zor";
  TreeHarness t;
  ASSERT_EQ(t.create(path, 64, 512), 0);
  auto record = [](int i) { return std::string(56, 'k') + key8(i) + std::string(100, 'r'); };
  std::set<int> present;
  OsFileIo io = osFileIo();
  io.pwrite = recordingPwrite;
  // One call cut short after each of its writes in turn; `op` makes the call.
  auto cutShort = [&](const std::function<int(int)>& op, int i, bool adds) {
    t.close();
    const auto before = fileBytes(path);
    int writes = 0;
    ASSERT_NO_FATAL_FAILURE(writes = countWrites(t, path, io, op));
    for (int stop = 0; stop < writes; ++stop) {
      SCOPED_TRACE("call " + std::to_string(i) + " stopped after " + std::to_string(stop) + " writes");
      ASSERT_NO_FATAL_FAILURE(stopAfter(t, path, before, stop, op));
      const auto report = treecheck::checkFile(path);
      ASSERT_TRUE(report.ok()) << report.text();
      // The call failed, or its last write went through: with or without its record.
      std::set<int> with = present;
      if (adds) with.insert(i); else with.erase(i);
      std::vector<std::string> old, now;
      for (int n : present) old.push_back(record(n));
      for (int n : with) now.push_back(record(n));
      EXPECT_TRUE(report.records == old || report.records == now);
      ASSERT_EQ(t.open(path), 0);
      for (const std::string& r : report.records) {
        std::string buf = r.substr(0, 64);
        EXPECT_EQ(t.read(t.firstHandle(), ZI_EQ, buf), 0) << r.substr(56, 8);
      }
      t.close();

      // The same write failing alone: a call that fails half-way puts its change back at
      // once, and the open file goes on as it was.
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
      ASSERT_EQ(t.open(path), 0);
      gWrites.clear();
      gSizes.clear();
      gFailOne = stop;
      const int failed = op(t.firstHandle());
      gFailOne = -1;
      std::vector<std::string> seen;
      std::string buf(64, '\0');
      int rc = t.read(t.firstHandle(), ZI_GE, buf);
      for (; rc == 0; rc = t.read(t.firstHandle(), ZI_NEXT, buf)) seen.push_back(buf.substr(0, 164));
      EXPECT_EQ(rc, ZI_EEOF);
      EXPECT_EQ(seen, failed == 0 ? now : old) << "call returned " << failed;
      t.close();
      const auto after = treecheck::checkFile(path);
      EXPECT_TRUE(after.ok()) << after.text();
      EXPECT_EQ(after.records, seen);
    }
    setOsFileIo(nullptr);
    // The call itself, done whole.
    t.close();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
    ASSERT_EQ(t.open(path), 0);
    ASSERT_EQ(op(t.firstHandle()), 0);
    if (adds) present.insert(i); else present.erase(i);
  };
  int n = 0;
  for (; treeHeight(t.entry()) < 3; ++n) {
    ASSERT_LT(n, 400);
    if (n % 7 == 3 || treeHeight(t.entry()) == 2)
      cutShort([&](int h) { return t.write(h, record(n)); }, n, true);
    else {
      ASSERT_EQ(t.write(t.firstHandle(), record(n)), 0);
      present.insert(n);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 1)
      cutShort([&](int h) { return t.del(h, record(i).substr(0, 64)); }, i, false);
    else {
      ASSERT_EQ(t.del(t.firstHandle(), record(i).substr(0, 64)), 0);
      present.erase(i);
    }
  }
  t.close();
}

// A replace takes its entry out of the cached leaf before the leaf splits: the journal
// must still hold the leaf as the file had it, so that a replace cut short after any of
// its writes leaves the old record or the new one, never a damaged leaf.
TEST(BtreeWriteOrder, AReplaceThatSplitsCutShortAfterAnyWriteIsPutBack) {
  const std::string path = testenv::makeDir("order") + "/r.zor";
  TreeHarness t;
  ASSERT_EQ(t.create(path, 64, 512), 0);
  auto record = [](int i, size_t tail) { return std::string(56, 'k') + key8(i) + std::string(tail, 'r'); };
  std::vector<std::string> records;
  for (int i = 0; i < 60; ++i) {
    records.push_back(record(i, 20));
    ASSERT_EQ(t.write(t.firstHandle(), records.back()), 0);
  }
  auto restore = [&](const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  OsFileIo io = osFileIo();
  io.pwrite = recordingPwrite;
  for (int i : {0, 17, 30, 59, 31}) {
    const std::string grown = record(i, 150);
    std::vector<std::string> now = records;
    now[size_t(i)] = grown;
    t.close();
    const auto before = fileBytes(path);
    auto replace = [&](int h) { return t.write(h, grown, ZI_REWRITE); };
    int writes = 0;
    ASSERT_NO_FATAL_FAILURE(writes = countWrites(t, path, io, replace));
    for (int stop = 0; stop < writes; ++stop) {
      SCOPED_TRACE("replace " + std::to_string(i) + " stopped after " + std::to_string(stop) + " writes");
      ASSERT_NO_FATAL_FAILURE(stopAfter(t, path, before, stop, replace));
      const auto report = treecheck::checkFile(path);
      ASSERT_TRUE(report.ok()) << report.text();
      EXPECT_TRUE(report.records == records || report.records == now);
    }
    setOsFileIo(nullptr);
    restore(before);
    ASSERT_EQ(t.open(path), 0);
    ASSERT_EQ(t.write(t.firstHandle(), grown, ZI_REWRITE), 0);
    records = now;
  }
  t.close();
  const auto report = treecheck::checkFile(path);
  ASSERT_TRUE(report.ok()) << report.text();
  EXPECT_EQ(report.records, records);
}

// A journal that cannot be cut off fails its change, which is put back from it. When the
// putting back cannot cut it off either, the file answers 107 until its last close and
// nothing more is written to it: no later change writes its journal over the old one at
// the same place (a writer stopped after its first record there would have the old
// records read back as part of its own), and no call's answer says otherwise than the
// next open finds.
int failingTruncate(int, off_t) {
  errno = EIO;
  return -1;
}

TEST(BtreeWriteOrder, AJournalThatCannotBeCutOffIsNeverReadAgain) {
  const std::string path = testenv::makeDir("order") + "/j.zor";
  TreeHarness t;
  ASSERT_EQ(t.create(path, 64, 512), 0);
  auto record = [](int i) { return std::string(56, 'k') + key8(i) + std::string(100, 'r'); };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(t.write(t.firstHandle(), record(i)), 0);
  t.close();
  OsFileIo io = osFileIo();
  io.pwrite = recordingPwrite;
  io.truncate = failingTruncate;
  setOsFileIo(&io);
  gWrites.clear();
  gSizes.clear();
  ASSERT_EQ(t.open(path), 0);
  // Deletes that free leaves: the first change fails, and every call after it.
  std::set<int> deleted;
  size_t writesAtFailure = 0;
  for (int i = 20; i < 35; ++i) {
    const int rc = t.del(t.firstHandle(), record(i).substr(0, 64));
    if (rc == 0) {
      EXPECT_EQ(writesAtFailure, 0u) << "delete " << i << " after a failed one";
      deleted.insert(i);
      continue;
    }
    EXPECT_EQ(rc, writesAtFailure == 0 ? ZI_EWRITE : ZI_EBADINDEX) << "delete " << i;
    if (writesAtFailure == 0) writesAtFailure = gWrites.size();
  }
  ASSERT_GT(writesAtFailure, 0u);
  for (int i = 20; i < 35; ++i) {
    if (deleted.count(i)) {
      EXPECT_EQ(t.write(t.firstHandle(), record(i)), ZI_EBADINDEX);
    }
  }
  t.close();
  EXPECT_EQ(gWrites.size(), writesAtFailure) << "the file was written after its change failed";
  setOsFileIo(nullptr);
  // The next open puts the failed change back: every record but those deleted is found.
  ASSERT_EQ(t.open(path), 0);
  std::set<std::string> found;
  std::string buf(64, '\0');
  int rc = t.read(t.firstHandle(), ZI_GE, buf);
  for (; rc == 0; rc = t.read(t.firstHandle(), ZI_NEXT, buf)) found.insert(buf.substr(0, 164));
  EXPECT_EQ(rc, ZI_EEOF);
  t.close();
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(found.count(record(i)), deleted.count(i) ? 0u : 1u) << "record " << i;
  const auto report = treecheck::checkFile(path);
  EXPECT_TRUE(report.ok()) << report.text();
}

}  // namespace
