// Cursors follow their records when other handles (of this thread or another) delete,
// insert and split, and when a handle replaces its own record; both CURRCHK rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "isam/isam_handle.h"
#include "isam/rab.h"
#include "isam/zi_errors.h"
#include "test_env.h"
#include "tree_checker.h"
#include "tree_harness.h"

using namespace zorvik::isam;
using testisam::TreeHarness;
using testisam::key8;

namespace {

std::string rec(int i, size_t length = 100) {
  std::string r = key8(i);
  r.resize(length, 'r');
  return r;
}

// Records 0, 10, 20, ... 190 of 100 bytes: four to a leaf of 512 bytes.
struct Scenario {
  const char* name;
  int r;  // the record A stands on
  // What happens after A read R; `b` runs as another handle (in B's thread).
  std::function<void(TreeHarness&, int a, int b)> act;
  bool actByA;  // the action is A's own
  int curr, next, prev;  // keys A's ZI_CURR, ZI_NEXT and ZI_PREV then return
  std::string currRecord = "";  // when set, ZI_CURR returns this record
};

uint16_t cursorPage(TreeHarness& t, int h) { return loadCursor(t.record(h)->rab).page; }

void runScenario(const Scenario& s, bool otherThread, int readMode) {
  SCOPED_TRACE(std::string(s.name) + (otherThread ? ", B in another thread" : ", B in this thread") +
               ", read " + std::to_string(readMode));
  TreeHarness t;
  // One folder for every scenario: the engine never forgets a folder it has seen.
  static const std::string dir = testenv::makeDir("cursor");
  const std::string path = dir + "/c.zor";
  ASSERT_EQ(t.create(path, 8, 512), 0);
  const int a = t.firstHandle();
  for (int i = 0; i < 200; i += 10) ASSERT_EQ(t.write(a, rec(i)), 0);
  std::string buf = key8(s.r);
  ASSERT_EQ(t.read(a, ZI_EQ, buf), 0);
  if (s.actByA) {
    s.act(t, a, a);
  } else if (otherThread) {
    std::thread([&] {
      const int b = t.newHandle();
      ASSERT_GE(b, 0);
      s.act(t, a, b);
      t.closeHandle(b);
    }).join();
  } else {
    const int b = t.newHandle();
    ASSERT_GE(b, 0);
    s.act(t, a, b);
  }
  const int expected = readMode == ZI_CURR ? s.curr : readMode == ZI_NEXT ? s.next : s.prev;
  buf.clear();
  ASSERT_EQ(t.read(a, readMode, buf), 0);
  EXPECT_EQ(buf.substr(0, 8), key8(expected));
  if (readMode == ZI_CURR && !s.currRecord.empty()) {
    EXPECT_EQ(buf, s.currRecord);
  }
  t.close();
  const auto r = treecheck::checkFile(path);
  EXPECT_TRUE(r.ok()) << r.text();
}

// The engine reads CURRCHK at its start-up, once per process: one test per value.
class BtreeCursor : public ::testing::TestWithParam<bool> {};

TEST_P(BtreeCursor, CursorsFollowTheirRecords) {
  ASSERT_EQ(testisam::startTreeEngine(GetParam()), 0);
  const Scenario scenarios[] = {
      {"B deletes R", 50, [](TreeHarness& t, int, int b) { ASSERT_EQ(t.del(b, key8(50)), 0); },
       false, 60, 60, 40},
      {"B deletes R, the last entry of its page", 30,
       [](TreeHarness& t, int a, int b) {
         const uint16_t start = cursorPage(t, a);
         ASSERT_EQ(t.del(b, key8(30)), 0);
         ASSERT_NE(cursorPage(t, a), start);  // it stood at the end of its page
       },
       false, 40, 40, 20},
      {"B inserts before R until R moves to another page", 50,
       [](TreeHarness& t, int a, int b) {
         const uint16_t start = cursorPage(t, a);
         for (int k = 49; k > 40 && cursorPage(t, a) == start; --k) ASSERT_EQ(t.write(b, rec(k)), 0);
         ASSERT_NE(cursorPage(t, a), start);
       },
       false, 50, 60, 49},
      {"A replaces R with a longer record that splits its page", 50,
       [](TreeHarness& t, int a, int) { ASSERT_EQ(t.write(a, rec(50, 250)), 0); }, true, 50, 60, 40,
       rec(50, 250)},
  };
  for (const auto& s : scenarios)
    for (bool other : {false, true})
      for (int mode : {ZI_CURR, ZI_NEXT, ZI_PREV}) {
        if (s.actByA && other) continue;
        runScenario(s, other, mode);
      }
}

INSTANTIATE_TEST_SUITE_P(Currchk, BtreeCursor, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CurrchkSet" : "CurrchkClear"; });

TEST(BtreeCursorMoves, AScanMeetsARecordWrittenAgainUnderItsCursorOnlyOnce) {
  TreeHarness t;
  ASSERT_EQ(t.create(testenv::makeDir("cursor") + "/c.zor", 8, 512), 0);
  const int a = t.firstHandle();
  const int b = t.newHandle();
  for (int i = 0; i < 100; i += 10) ASSERT_EQ(t.write(a, rec(i)), 0);
  for (int mode : {ZI_PREV, ZI_NEXT}) {
    SCOPED_TRACE(mode == ZI_PREV ? "backward" : "forward");
    std::string buf = key8(50);
    ASSERT_EQ(t.read(a, ZI_EQ, buf), 0);
    // B deletes the record under A's cursor and writes it (and a neighbour) again: the
    // cursor stands before the record that followed, where the new copies land.
    ASSERT_EQ(t.del(b, key8(50)), 0);
    ASSERT_EQ(t.write(b, rec(50)), 0);
    ASSERT_EQ(t.write(b, rec(mode == ZI_PREV ? 55 : 45)), 0);
    ASSERT_EQ(t.read(a, mode, buf), 0);
    EXPECT_EQ(buf.substr(0, 8), key8(mode == ZI_PREV ? 40 : 60));
    ASSERT_EQ(t.del(b, key8(mode == ZI_PREV ? 55 : 45)), 0);
  }
}

TEST(BtreeCursorMoves, ReadsAfterFailuresAndFromAFreshHandle) {
  TreeHarness t;
  const std::string path = testenv::makeDir("cursor") + "/c.zor";
  ASSERT_EQ(t.create(path, 8, 512), 0);
  const int a = t.firstHandle();
  for (int i = 0; i < 100; i += 10) ASSERT_EQ(t.write(a, rec(i)), 0);
  std::string buf = key8(95);
  ASSERT_EQ(t.read(a, ZI_GT, buf), ZI_ENOTFOUND);  // past the last record
  EXPECT_EQ(t.read(a, ZI_NEXT, buf), ZI_EEOF);
  EXPECT_EQ(t.read(a, ZI_NEXT, buf), ZI_EEOF);
  ASSERT_EQ(t.read(a, ZI_PREV, buf), 0);
  EXPECT_EQ(buf.substr(0, 8), key8(90));
  buf = key8(0);
  EXPECT_EQ(t.read(a, ZI_LT, buf), ZI_EEOF);
  // A fresh handle: ZI_NEXT gives the first record, ZI_PREV the last; a short buffer
  // gets what fits, and the cursor still stands on the whole record.
  const int b = t.newHandle();
  EXPECT_EQ(t.read(b, ZI_CURR, buf), ZI_ENOCURRENT);
  ASSERT_EQ(t.read(b, ZI_NEXT, buf, 10), 0);
  EXPECT_EQ(buf, rec(0).substr(0, 10));
  ASSERT_EQ(t.read(b, ZI_CURR, buf), 0);
  EXPECT_EQ(buf, rec(0));
  const int c = t.newHandle();
  ASSERT_EQ(t.read(c, ZI_PREV, buf), 0);
  EXPECT_EQ(buf, rec(90));
  // Page crossings both ways on the deep side of the file.
  std::vector<std::string> seen;
  while (t.read(c, ZI_PREV, buf) == 0) seen.push_back(buf.substr(0, 8));
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen.back(), key8(0));
}

}  // namespace

// A scan comes back to the buffer that held its leaf at the last read. Between two reads
// that buffer may take a changed leaf, or be freed and given to a page of another file:
// the scan still meets every record once, in order.
TEST(BtreeCursorMoves, AScanWhoseLeafBufferChangedOrWentElsewhereMissesNothing) {
  const std::string dir = testenv::makeDir("cursor");
  TreeHarness t;
  ASSERT_EQ(t.create(dir + "/scan.zor", 8, 512), 0);
  const int a = t.firstHandle();
  const int b = t.newHandle();
  for (int i = 0; i < 400; i += 10) ASSERT_EQ(t.write(a, rec(i)), 0);
  std::string buf = key8(0);
  ASSERT_EQ(t.read(a, ZI_GE, buf), 0);
  std::vector<int> seen{0};
  for (int step = 0;; ++step) {
    if (step == 3) {
      // B writes the record that comes next after A's cursor.
      ASSERT_EQ(t.write(b, rec(seen.back() + 5)), 0);
    }
    if (step == 10) {
      // Another file's pages go through the whole cache (240 buffers): A's leaf buffer
      // is freed and taken for them.
      TreeHarness other;
      ASSERT_EQ(other.create(dir + "/other.zor", 8, 512), 0);
      for (int i = 0; i < 2000; ++i) ASSERT_EQ(other.write(other.firstHandle(), rec(i)), 0);
      other.close();
    }
    buf.clear();
    const int rc = t.read(a, ZI_NEXT, buf);
    if (rc == ZI_EEOF) break;
    ASSERT_EQ(rc, 0);
    seen.push_back(std::stoi(buf.substr(0, 8)));
  }
  std::vector<int> expected;
  for (int i = 0; i < 400; i += 10) {
    expected.push_back(i);
    if (i == 30) expected.push_back(35);
  }
  EXPECT_EQ(seen, expected);
  t.close();
}
