// Targeted shapes of the tree: the empty file, page allocation, root growth, freed leaves,
// sequential loads, the sentinel, argument bounds, damaged files, and operations that
// must fail before they change anything.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "file_builder.h"
#include "isam/isam_file.h"
#include "isam/isam_format.h"
#include "isam/isam_handle.h"
#include "isam/zi_errors.h"
#include "platform/eventlog.h"
#include "test_env.h"
#include "tree_checker.h"
#include "tree_harness.h"

using namespace zorvik::isam;
using testisam::FileBuilder;
using testisam::TreeHarness;
using testisam::key8;

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> b(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}
void writeBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
std::string rec(const std::string& key, size_t length, char fill = 'r') {
  std::string r = key;
  r.resize(length, fill);
  return r;
}

class BtreeShape : public ::testing::Test {
 protected:
  std::string path = testenv::makeDir("shape") + "/t.zor";
  TreeHarness t;
  int h = -1;

  void create(int K, int P) {
    ASSERT_EQ(t.create(path, K, P), 0);
    h = t.firstHandle();
  }
  treecheck::Report closeAndCheck(treecheck::Options o = {}) {
    t.close();
    return treecheck::checkFile(path, o);
  }
  void reopen() {
    ASSERT_EQ(t.open(path), 0);
    h = t.firstHandle();
  }
};

TEST_F(BtreeShape, NewFileIsExactlyTheEmptyTree) {
  create(8, 512);
  std::string buf(8, '\0');
  EXPECT_EQ(t.read(h, ZI_CURR, buf), ZI_ENOCURRENT);
  EXPECT_EQ(t.read(h, ZI_NEXT, buf), ZI_ENOTFOUND);
  EXPECT_EQ(t.read(h, ZI_PREV, buf), ZI_EEOF);
  t.close();
  EXPECT_EQ(fileBytes(path), testisam::goldenEmptyFile());
}

TEST_F(BtreeShape, TheEmptyTreeIsWrittenOnlyIntoAnEmptyFile) {
  create(8, 512);
  ASSERT_EQ(t.write(h, rec(key8(1), 20)), 0);
  t.close();
  const auto before = fileBytes(path);
  reopen();
  EXPECT_EQ(initIsamFile(h, 8, 512), ZI_ECORRUPT);
  std::string buf = key8(1);
  EXPECT_EQ(t.read(h, ZI_EQ, buf), 0);
  t.close();
  EXPECT_EQ(fileBytes(path), before);
}

TEST_F(BtreeShape, FreedPagesAreTakenAgainLastFreedFirst) {
  create(8, 512);
  // Four records of 240 bytes need a second leaf: page 2 is appended to its left.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t.write(h, rec(key8(i), 240)), 0);
  auto r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.pages, 3u);
  EXPECT_EQ(r.leaves, (std::vector<uint16_t>{2, 1}));
  reopen();
  // Emptying page 2 frees it; the next split takes it back and the file stays 3 pages.
  ASSERT_EQ(t.del(h, key8(0)), 0);
  ASSERT_EQ(t.del(h, key8(1)), 0);
  r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.freePages, (std::vector<uint16_t>{2}));
  reopen();
  ASSERT_EQ(t.write(h, rec(key8(0), 240)), 0);
  ASSERT_EQ(t.write(h, rec(key8(1), 240)), 0);
  r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.pages, 3u);
  EXPECT_TRUE(r.freePages.empty());
}

TEST_F(BtreeShape, RootGrowsAndStaysPageZero) {
  create(64, 512);  // the root holds 7 index entries
  int n = 0;
  for (; n < 400; ++n) {
    ASSERT_EQ(t.write(h, rec(std::string(56, 'k') + key8(n), 200)), 0);
    if (n % 10 == 9) {
      t.close();
      const auto r = treecheck::checkFile(path);
      ASSERT_TRUE(r.ok()) << r.text();
      reopen();
      if (r.height == 2) break;
    }
  }
  t.close();
  const auto bytes = fileBytes(path);
  const auto r = treecheck::checkBytes(bytes);
  ASSERT_TRUE(r.ok()) << r.text();
  ASSERT_EQ(r.height, 2);
  // Right after the move the root holds exactly two entries.
  EXPECT_EQ(le16(bytes.data()), kRootHeaderSize + 2 * (64 + 2));
  EXPECT_EQ(bytes[6], 2);
  EXPECT_EQ(r.records.size(), size_t(n + 1));
}

TEST_F(BtreeShape, DeletingALeafsOnlyRecordFreesItAndMovesTheCursor) {
  create(8, 512);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(t.write(h, rec(key8(i), 240)), 0);
  t.close();
  auto r = treecheck::checkFile(path);
  ASSERT_TRUE(r.ok()) << r.text();
  ASSERT_GE(r.leaves.size(), 3u);
  reopen();
  // Delete the records of the second leaf, the last one through a positioned handle.
  const size_t inFirst = 2;  // each full leaf holds two records of 240 bytes
  std::string buf = key8(int(inFirst));
  ASSERT_EQ(t.read(h, ZI_EQ, buf), 0);
  ASSERT_EQ(t.del(h, key8(int(inFirst))), 0);
  ASSERT_EQ(t.del(h, key8(int(inFirst) + 1)), 0);
  buf.clear();
  ASSERT_EQ(t.read(h, ZI_NEXT, buf), 0);
  EXPECT_EQ(buf.substr(0, 8), key8(int(inFirst) + 2));
  const uint16_t freed = r.leaves[1];
  r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.freePages, (std::vector<uint16_t>{freed}));
}

TEST_F(BtreeShape, SequentialLoadFillsEveryLeafButTheLast) {
  create(8, 512);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(t.write(h, rec(key8(i), 20 + i % 50), ZI_WRITE | ZI_SEQLOAD), 0);
  const auto r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  ASSERT_GT(r.leaves.size(), 10u);
  for (size_t i = 0; i + 1 < r.leaves.size(); ++i)
    EXPECT_GT(r.leafUsed[i] + r.leafFirstEntry[i + 1], 512) << "leaf " << i;
}

TEST_F(BtreeShape, RewriteSplitsOrShrinksInPlaceAndInsertOfAnExistingKeyChangesNothing) {
  create(8, 512);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.write(h, rec(key8(i), 150)), 0);
  ASSERT_EQ(t.write(h, rec(key8(1), 250), ZI_REWRITE), 0);  // no longer fits: split
  ASSERT_EQ(t.write(h, rec(key8(2), 9), ZI_REWRITE), 0);
  ASSERT_EQ(t.write(h, rec(key8(7), 9), ZI_REWRITE), ZI_ENOTFOUND);
  t.close();
  const auto before = fileBytes(path);
  reopen();
  EXPECT_EQ(t.write(h, rec(key8(1), 20), ZI_INSERT), ZI_EEXISTS);
  t.close();
  EXPECT_EQ(fileBytes(path), before);
  const auto r = treecheck::checkBytes(before);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.records, (std::vector<std::string>{rec(key8(0), 150), rec(key8(1), 250), rec(key8(2), 9)}));
}

TEST_F(BtreeShape, TheSentinelCannotBeDeletedOrMistakenForARecord) {
  create(4, 512);
  const std::string high(4, '\xFF');
  ASSERT_EQ(t.write(h, "aaaa1"), 0);
  std::string buf = high;
  EXPECT_EQ(t.read(h, ZI_EQ, buf), ZI_ENOTFOUND);
  EXPECT_EQ(t.del(h, high), ZI_ENOTFOUND);
  buf = high;
  ASSERT_EQ(t.read(h, ZI_LE, buf), 0);  // the last record, not "not found"
  EXPECT_EQ(buf, "aaaa1");
  // A user record with the high key takes the sentinel's place and can be read, even
  // into a buffer of exactly K bytes; deleting it gives the place back to the sentinel.
  ASSERT_EQ(t.write(h, high + "data"), 0);
  buf = high;
  ASSERT_EQ(t.read(h, ZI_EQ, buf, 4), 0);
  EXPECT_EQ(buf, high);
  buf = "aaaa";
  ASSERT_EQ(t.read(h, ZI_GT, buf), 0);
  EXPECT_EQ(buf, high + "data");
  EXPECT_EQ(t.read(h, ZI_NEXT, buf), ZI_EEOF);
  ASSERT_EQ(t.del(h, high), 0);
  EXPECT_EQ(t.del(h, high), ZI_ENOTFOUND);
  auto r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.records, std::vector<std::string>{"aaaa1"});
}

TEST_F(BtreeShape, LengthsOutsideTheirBoundsAreRefused) {
  create(8, 512);
  std::string buf = key8(1);
  struct Case {
    const char* what;
    int rc;
    int expected;
  } cases[] = {
      {"record shorter than the key", t.write(h, "1234567"), ZI_EARG},
      {"record of (P - 11) / 2 + 1 bytes", t.write(h, rec(key8(1), 251)), ZI_ETOOBIG},
      {"record of (P - 11) / 2 bytes", t.write(h, rec(key8(1), 250)), 0},
      {"read buffer shorter than the key", t.read(h, ZI_EQ, buf, 7), ZI_EARG},
      {"read into a buffer of exactly K bytes", t.read(h, ZI_EQ, buf, 8), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_EQ(buf, key8(1));
  auto r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.records.size(), 1u);
}

// A tree of height 2 built by hand: leaves 1-3 under index page 4; leaf 2 is empty but
// still linked, as files of older engines may hold.
FileBuilder treeWithEmptyLeaf() {
  FileBuilder b(4, 512, 5);
  b.leaf(1, 2, 0, {"aaaa", "bbbb"});
  b.leaf(2, 3, 1, {});
  b.leaf(3, 0, 2, {"cccc", b.high()});
  b.index(4, 1, 0, 0, {{1, "bbbb"}, {2, "bbbb"}, {3, b.high()}});
  b.index(0, 2, 0, 0, {{4, b.high()}});
  b.header(0, 2);
  return b;
}

TEST_F(BtreeShape, MovesPassOverEmptyLeaves) {
  writeBytes(path, treeWithEmptyLeaf().bytes);
  reopen();
  std::vector<std::string> forward, backward;
  std::string buf;
  while (t.read(h, ZI_NEXT, buf) == 0) forward.push_back(buf);
  EXPECT_EQ(forward, (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
  t.close();
  reopen();
  while (t.read(h, ZI_PREV, buf) == 0) backward.push_back(buf);
  EXPECT_EQ(backward, (std::vector<std::string>{"cccc", "bbbb", "aaaa"}));
}

TEST_F(BtreeShape, DamagedPagesAreRefusedNotReadOutOfBounds) {
  struct Case {
    const char* what;
    void (*damage)(FileBuilder&);
    int expected;
  } cases[] = {
      {"leaf used past the page", [](FileBuilder& b) { b.le(3, 0, 600); }, ZI_ECORRUPT},
      {"record length past used", [](FileBuilder& b) { b.be(3, 7, 400); }, ZI_ECORRUPT},
      {"index child past the file", [](FileBuilder& b) { b.be(4, 13, 90); }, ZI_EBADINDEX},
      {"index used past the page", [](FileBuilder& b) { b.le(4, 0, 1000); }, ZI_EBADINDEX},
      {"leaf where an index page belongs", [](FileBuilder& b) { b.at(4)[6] = 0; }, ZI_EBADINDEX},
  };
  for (const auto& c : cases) {
    FileBuilder b = treeWithEmptyLeaf();
    c.damage(b);
    writeBytes(path, b.bytes);
    reopen();
    std::string buf = "cccc";
    EXPECT_EQ(t.read(h, ZI_EQ, buf), c.expected) << c.what;
    EXPECT_EQ(t.write(h, "cccc-new"), c.expected) << c.what;
    t.close();
  }
}

// Four leaves of 250-byte records: 1 [a b], 2 [c d] (full), 3 [e] and 4 [g, high key].
FileBuilder treeOfFourLeaves() {
  FileBuilder b(4, 512, 6);
  auto r = [](char c) { return rec(std::string(4, c), 250); };
  b.leaf(1, 2, 0, {r('a'), r('b')});
  b.leaf(2, 3, 1, {r('c'), r('d')});
  b.leaf(3, 4, 2, {r('e')});
  b.leaf(4, 0, 3, {r('g'), b.high()});
  b.index(5, 1, 0, 0, {{1, "bbbb"}, {2, "dddd"}, {3, "eeee"}, {4, b.high()}});
  b.index(0, 2, 0, 0, {{5, b.high()}});
  b.header(0, 2);
  return b;
}

// A sibling link that names the page itself, a sibling that does not link back, or a
// page whose keys do not continue the order or do not ascend within it, ends a scan in
// either direction with 107 at once (never a loop, never a short scan that looks whole),
// and a write or delete that would follow it is refused before it changes anything.
TEST_F(BtreeShape, DamagedSiblingLinksAreRefusedBeforeAnyChange) {
  struct Case {
    const char* what;
    void (*damage)(FileBuilder&);
    int forward, backward;  // how scans from either end stop
    int insert;             // a record that splits page 2
    int remove;             // the delete that frees page 3
  } cases[] = {
      {"leaf 2 names itself as next", [](FileBuilder& b) { b.le(2, 2, 2); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"leaf 3 names itself as prev", [](FileBuilder& b) { b.le(3, 4, 3); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"leaf 3 links forward back to leaf 1", [](FileBuilder& b) { b.le(3, 2, 1); },
       ZI_EBADINDEX, ZI_EBADINDEX, 0, ZI_EBADINDEX},
      {"leaf 2 links backward to the later leaf 4", [](FileBuilder& b) { b.le(2, 4, 4); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX, 0},
      // "cccc" becomes "zccc": a key above the one after it in its own leaf.
      {"a key in leaf 2 out of order", [](FileBuilder& b) { b.at(2)[9] = 'z'; },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileBuilder b = treeOfFourLeaves();
    c.damage(b);
    for (int mode : {ZI_NEXT, ZI_PREV}) {
      writeBytes(path, b.bytes);
      reopen();
      std::string buf;
      int rc, count = 0;
      int damagedEvents = 0;  // the engine reports the damage it refuses
      platform::setEventSink([&](const platform::EventReport& r) {
        if (r.id == 0xC0000039) ++damagedEvents;
      });
      while ((rc = t.read(h, mode, buf)) == 0) ASSERT_LT(++count, 10);
      platform::setEventSink({});
      EXPECT_EQ(rc, mode == ZI_NEXT ? c.forward : c.backward) << "scan " << mode;
      EXPECT_EQ(damagedEvents > 0, rc == ZI_EBADINDEX) << "scan " << mode;
      t.close();
    }
    struct Op {
      int expected;
      std::function<int()> run;
    } ops[] = {{c.insert, [&] { return t.write(h, rec("cccd", 250)); }},
               {c.remove, [&] { return t.del(h, "eeee"); }}};
    for (const Op& op : ops) {
      writeBytes(path, b.bytes);
      reopen();
      EXPECT_EQ(op.run(), op.expected);
      t.close();
      if (op.expected != 0) {
        EXPECT_EQ(fileBytes(path), b.bytes) << "a refused call changed the file";
      }
    }
  }
}

// A free-list link past the end of the file drops the rest of the list, as a head that
// is not a free page does: the page at the head is used, and the file grows after it.
TEST_F(BtreeShape, AFreeListLinkPastTheEndDropsTheList) {
  FileBuilder b = treeOfFourLeaves();
  b.bytes.resize(b.bytes.size() + 512);
  b.freePage(6, 40);
  b.header(6, 2);
  writeBytes(path, b.bytes);
  reopen();
  // Records that split page 2 again and again take page 6, then pages from the end.
  for (char c = '1'; c <= '6'; ++c) EXPECT_EQ(t.write(h, rec(std::string("ccc") + c, 250)), 0);
  const auto r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.records.size(), 12u);
  EXPECT_EQ(r.freeHead, 0);
  EXPECT_GT(r.pages, 7u);
}

TEST_F(BtreeShape, AFullFileRefusesASplitBeforeChangingAnything) {
  create(8, 512);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(t.write(h, rec(key8(2 * i), 120)), 0);
  t.close();
  // Grow the file (sparsely) to the page limit: the next page would be number 65534.
  ASSERT_EQ(truncate(path.c_str(), off_t(65534) * 512), 0);
  const auto before = fileBytes(path);
  reopen();
  int refused = 0;
  for (int i = 0; i < 40 && refused == 0; ++i) {
    // Longer replacements until one no longer fits its page: that one must fail whole.
    const int rc = t.write(h, rec(key8(2 * i), 250), ZI_REWRITE);
    if (rc == ZI_EMAXSIZE) refused = i + 1;
    else ASSERT_EQ(rc, 0);
  }
  ASSERT_GT(refused, 0);
  const int victim = 2 * (refused - 1);
  std::string buf = key8(victim);
  ASSERT_EQ(t.read(h, ZI_EQ, buf), 0);
  EXPECT_EQ(buf, rec(key8(victim), 120));  // the old record is still there
  buf = key8(victim);
  ASSERT_EQ(t.read(h, ZI_NEXT, buf), 0);
  EXPECT_EQ(buf.substr(0, 8), key8(victim + 2));
  EXPECT_EQ(t.write(h, rec(key8(victim + 1), 250), ZI_INSERT), ZI_EMAXSIZE);
  treecheck::Options o;
  o.expectNoLeaks = false;
  const auto r = closeAndCheck(o);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.records.size(), 40u);
  EXPECT_EQ(fileBytes(path).size(), before.size());
}

TEST_F(BtreeShape, AKeyTooLongForTheRootOfItsPageIsRefusedBeforeAnyWrite) {
  create(243, 512);  // the root cannot hold the two entries of a root move
  const std::string k1(243, 'a'), k2(243, 'b');
  ASSERT_EQ(t.write(h, k1), 0);
  t.close();
  const auto before = fileBytes(path);
  reopen();
  EXPECT_EQ(t.write(h, k2), ZI_ENOFIT);
  t.close();
  EXPECT_EQ(fileBytes(path), before);
}

TEST_F(BtreeShape, ADamagedFreeListIsDroppedAndTheFileGrowsInstead) {
  create(8, 512);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t.write(h, rec(key8(i), 240)), 0);
  t.close();
  // Point the free-list head at a leaf in use.
  auto bytes = fileBytes(path);
  putLe16(bytes.data() + kHdrFreeHead, 1);
  writeBytes(path, bytes);
  reopen();
  for (int i = 4; i < 8; ++i) ASSERT_EQ(t.write(h, rec(key8(i), 240)), 0);
  const auto r = closeAndCheck();
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.records.size(), 8u);
}

}  // namespace

// Thirty records of 140 bytes under keys of 100 bytes in pages of 512 bytes: a tree of
// height 2, the root over three index pages over eleven leaves, three records a leaf.
std::string key100(int i) {
  std::string k = std::to_string(10 * i);
  return std::string(100 - k.size(), '0') + k;
}

struct SmallTree {
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> index, leaves;  // in key order
};

TEST_F(BtreeShape, DamagedCopiesOfASmallFileAreRefusedOrReadWhole) {
  constexpr int K = 100, P = 512, N = 30;
  create(K, P);
  std::vector<std::string> records;
  for (int i = 0; i < N; ++i) {
    records.push_back(rec(key100(i), 140, char('a' + i % 26)));
    ASSERT_EQ(t.write(h, records.back()), 0);
  }
  t.close();
  SmallTree good{fileBytes(path), {}, {}};
  FileBuilder f(K, P, 1);
  f.bytes = good.bytes;
  auto be16 = [&](int page, int at) { return uint16_t(f.at(page)[at] << 8 | f.at(page)[at + 1]); };
  auto used = [&](int page) { return int(f.at(page)[0] | f.at(page)[1] << 8); };
  ASSERT_EQ(f.at(0)[15], 2);  // the height
  for (int at = 23; at < used(0); at += K + 2) good.index.push_back(be16(0, at));
  for (uint16_t i : good.index)
    for (int at = 7; at < used(i); at += K + 2) good.leaves.push_back(be16(i, at));
  ASSERT_EQ(good.index.size(), 3u);
  ASSERT_EQ(good.leaves.size(), 11u);
  const std::vector<uint16_t>& L = good.leaves;
  const std::vector<uint16_t>& I = good.index;
  const uint16_t last = L.back();
  const int sentinel = used(last) - (K + 2);  // the last leaf ends with the sentinel

  // Each damaged copy, and what a scan in either direction and a keyed read of every
  // record give: 0, every record in order; 107, refused with the damaged-page event.
  struct Case {
    const char* what;
    std::function<void(FileBuilder&)> damage;
    int forward, backward, keyed;
  };
  auto swap = [&](FileBuilder& b, int x, int y) { std::swap_ranges(b.at(x), b.at(x) + P, b.at(y)); };
  const std::vector<Case> cases = {
      {"a next link that skips two leaves", [&](FileBuilder& b) { b.le(L[1], 2, L[4]); },
       ZI_EBADINDEX, ZI_EBADINDEX, 0},
      {"a next link to the last leaf", [&](FileBuilder& b) { b.le(L[1], 2, last); },
       ZI_EBADINDEX, ZI_EBADINDEX, 0},
      // A leaf without a sibling in the middle of its level is refused by the descent too.
      {"a next link of 0 before the sentinel", [&](FileBuilder& b) { b.le(L[0], 2, 0); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"a prev link that skips two leaves", [&](FileBuilder& b) { b.le(L[6], 4, L[3]); },
       ZI_EBADINDEX, ZI_EBADINDEX, 0},
      {"a prev link of 0 in the middle", [&](FileBuilder& b) { b.le(L[6], 4, 0); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"a byte of the sentinel changed", [&](FileBuilder& b) { b.at(last)[sentinel + 2 + 50] = 0xFE; },
       ZI_EBADINDEX, ZI_EBADINDEX, 0},
      {"an index entry that names the wrong leaf", [&](FileBuilder& b) { b.be(I[0], 7 + (K + 2), L[2]); },
       0, 0, ZI_EBADINDEX},
      {"an index entry that names a later leaf", [&](FileBuilder& b) { b.be(I[1], 7, L[9]); },
       0, 0, ZI_EBADINDEX},
      // A backward scan that reaches the first leaf checks that the index leads there.
      {"the root's first entry names the second index page", [&](FileBuilder& b) { b.be(0, 23, I[1]); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"two leaves swapped", [&](FileBuilder& b) { swap(b, L[2], L[7]); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"two index pages swapped", [&](FileBuilder& b) { swap(b, I[0], I[1]); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"a leaf in the middle without entries", [&](FileBuilder& b) { b.le(L[5], 0, 7); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      {"the first leaf without entries", [&](FileBuilder& b) { b.le(L[0], 0, 7); },
       ZI_EBADINDEX, ZI_EBADINDEX, ZI_EBADINDEX},
      // The last leaf holds the sentinel alone: no record is lost, but the end is.
      {"the last leaf without entries", [&](FileBuilder& b) { b.le(last, 0, 7); },
       ZI_EBADINDEX, ZI_EBADINDEX, 0},
  };
  std::vector<std::string> backwards(records.rbegin(), records.rend());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileBuilder b = f;
    c.damage(b);
    int damagedEvents = 0;
    platform::setEventSink([&](const platform::EventReport& r) {
      if (r.id == 0xC0000039) ++damagedEvents;
    });
    for (int mode : {ZI_NEXT, ZI_PREV}) {
      writeBytes(path, b.bytes);
      reopen();
      damagedEvents = 0;
      std::vector<std::string> got;
      std::string buf;
      int rc;
      while ((rc = t.read(h, mode, buf)) == 0) ASSERT_LT(got.size(), records.size()) << buf.substr(0, 8);
      t.close();
      const int expected = mode == ZI_NEXT ? c.forward : c.backward;
      if (expected == 0) {
        EXPECT_EQ(rc, ZI_EEOF) << "scan " << mode;
      } else {
        EXPECT_EQ(rc, expected) << "scan " << mode;
        EXPECT_GT(damagedEvents, 0) << "scan " << mode;
      }
      EXPECT_EQ(fileBytes(path), b.bytes) << "scan " << mode << " changed the file";
    }
    // Every key: its record, or 107; never "not found", never another record.
    writeBytes(path, b.bytes);
    reopen();
    int refused = 0;
    for (const std::string& r : records) {
      std::string buf = r.substr(0, K);
      const int rc = t.read(h, ZI_EQ, buf);
      if (rc == ZI_EBADINDEX) {
        ++refused;
        continue;
      }
      EXPECT_EQ(rc, 0) << r.substr(90, 10);
      EXPECT_EQ(buf, r);
    }
    t.close();
    EXPECT_EQ(refused > 0, c.keyed == ZI_EBADINDEX) << refused << " keyed reads refused";
    EXPECT_EQ(fileBytes(path), b.bytes) << "keyed reads changed the file";
    platform::setEventSink({});
  }
}
