// The raw-file checker finds each kind of damage in small hand-built files.
#include "tree_checker.h"

#include <gtest/gtest.h>

#include <functional>

#include "file_builder.h"

namespace {

using testisam::FileBuilder;

// Height 2, K = 4, P = 512: leaves 1-4, index pages 5 and 6 under the root, page 7 free.
FileBuilder sampleTree() {
  // Builds a small sound file by hand and confirms the checker passes it and lists its records,
  // leaves and free pages. Each damage case then rebuilds that file, changes a few bytes or one
  // page, and expects a given fragment in the report. The last test shows an empty leaf that
  // tolerant mode accepts and strict mode rejects. Page offsets follow the checker's layout: used
  // at byte 0, next at 2, prev at 4, level at 6, entries from 7.
  FileBuilder b(4, 512, 8);
  const std::string hi = b.high();
  b.leaf(1, 2, 0, {"a001x", "a002"});
  b.leaf(2, 3, 1, {"b001", "b002yy"});
  b.leaf(3, 4, 2, {"c001"});
  b.leaf(4, 0, 3, {"d001", hi});
  b.index(5, 1, 6, 0, {{1, "a002"}, {2, "b002"}});
  b.index(6, 1, 0, 5, {{3, "c001"}, {4, hi}});
  b.index(0, 2, 0, 0, {{5, "b002"}, {6, hi}});
  b.freePage(7, 0);
  b.header(7, 2);
  return b;
}

TEST(TreeChecker, AcceptsASoundTreeAndListsItsContent) {
  const auto r = treecheck::checkBytes(sampleTree().bytes);
  ASSERT_TRUE(r.ok()) << r.text();
  // Record a001x has key a001; the sentinel on page 4 is left out of the list.
  EXPECT_EQ(r.records, (std::vector<std::string>{"a001x", "a002", "b001", "b002yy", "c001", "d001"}));
  EXPECT_EQ(r.leaves, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.freePages, (std::vector<uint16_t>{7}));
  EXPECT_EQ(r.height, 2);
}

TEST(TreeChecker, FindsEveryKindOfDamage) {
  struct Case {
    const char* expected;  // a part of the problem text
    std::function<void(FileBuilder&)> damage;
  } cases[] = {
      {"bad magic", [](FileBuilder& b) { b.le(0, 7, 0x91FE); }},
      {"byte 22", [](FileBuilder& b) { b.at(0)[22] = 0; }},
      {"byte 18 is not zero", [](FileBuilder& b) { b.at(0)[18] = 1; }},
      {"not a multiple", [](FileBuilder& b) { b.bytes.resize(b.bytes.size() + 5, 0); }},
      {"root level 2 differs from height 3", [](FileBuilder& b) { b.header(7, 3); }},
      {"page 2: used 600 out of range", [](FileBuilder& b) { b.le(2, 0, 600); }},
      {"page 3: record length 3", [](FileBuilder& b) { b.be(3, 7, 3); }},
      {"page 1: keys not ascending", [](FileBuilder& b) { b.leaf(1, 2, 0, {"a003x", "a002"}); }},
      {"page 3 has no entries", [](FileBuilder& b) { b.le(3, 0, 7); }},
      {"child 9 out of range", [](FileBuilder& b) { b.be(5, 7, 9); }},
      {"page 2: level 1 under a level-1 page", [](FileBuilder& b) { b.at(2)[6] = 1; }},
      {"page 2 reached twice", [](FileBuilder& b) { b.be(6, 7, 2); }},
      {"key of child 1 does not match", [](FileBuilder& b) { b.at(5)[12] = '9'; }},
      {"page 2: next 4", [](FileBuilder& b) { b.le(2, 2, 4); }},
      {"page 3: prev 1", [](FileBuilder& b) { b.le(3, 4, 1); }},
      {"page 6: prev 0", [](FileBuilder& b) { b.le(6, 4, 0); }},
      {"not the sentinel", [](FileBuilder& b) { b.leaf(4, 0, 3, {"d001"}); }},
      {"the sentinel appears 2 times", [](FileBuilder& b) { b.leaf(4, 0, 3, {b.high(), b.high()}); }},
      {"rightmost page 4 does not end", [](FileBuilder& b) { b.leaf(4, 0, 3, {b.high(), "d001"}); }},
      {"keys repeat or descend at page 3", [](FileBuilder& b) { b.leaf(3, 4, 2, {"b002"}); }},
      {"free page 7 has level 0", [](FileBuilder& b) { b.at(7)[6] = 0; }},
      {"free page 7 has prev 1", [](FileBuilder& b) { b.le(7, 4, 1); }},
      {"free list cycles at page 7", [](FileBuilder& b) { b.le(7, 2, 7); }},
      {"free page 3 is also in the tree", [](FileBuilder& b) { b.header(3, 2); }},
      {"page 7 leaked", [](FileBuilder& b) { b.header(0, 2); }},
  };
  // Each case starts again from an undamaged file, so only its own change can cause the expected
  // problem.
  for (const auto& c : cases) {
    FileBuilder b = sampleTree();
    c.damage(b);
    const auto r = treecheck::checkBytes(b.bytes);
    EXPECT_NE(r.text().find(c.expected), std::string::npos)
        << "expected \"" << c.expected << "\", got:\n" << r.text();
  }
}

TEST(TreeChecker, TolerantModeAcceptsAnEmptyLeafStillLinked) {
  FileBuilder b = sampleTree();
  // With used at 7, page 3 has no entries, so the tolerant check has no last key to compare with
  // its parent entry c001.
  b.le(3, 0, 7);  // leaf 3 lost its only record but stays linked with its parent entry
  treecheck::Options tolerant;
  tolerant.strict = false;
  const auto r = treecheck::checkBytes(b.bytes, tolerant);
  EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_FALSE(treecheck::checkBytes(b.bytes).ok());
}

}  // namespace
