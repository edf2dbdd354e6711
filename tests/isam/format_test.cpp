// The data-file codec: byte orders, the empty tree's exact bytes, and the page checks that
// keep a damaged file from being read out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "file_builder.h"
#include "isam/isam_format.h"
#include "tree_checker.h"

using namespace zorvik::isam;

namespace {

// Builds the same file through the codec, starting from appended (template) pages.
std::vector<uint8_t> emptyFileFromCodec(int K, int P) {
  std::vector<uint8_t> f(size_t(2 * P), 0xFF);
  for (int n = 0; n < 2; ++n) std::fill_n(f.begin() + n * P, 6, 0);
  uint8_t* root = f.data();
  uint8_t* leaf = f.data() + P;
  const std::vector<uint8_t> high(size_t(K), 0xFF);
  setPageLevel(root, 1);
  FileHeader h;
  h.magic = kFileMagic;
  h.keyLength = uint16_t(K);
  h.pageSize = uint16_t(P);
  h.height = 1;
  encodeFileHeader(root, h);
  encodeIndexEntry(root + kRootHeaderSize, 1, high.data(), K);
  setPageUsed(root, kRootHeaderSize + indexEntrySize(K));
  setPageLevel(leaf, 0);
  encodeLeafEntry(leaf + kPageHeaderSize, high.data(), K);
  setPageUsed(leaf, kPageHeaderSize + 2 + K);
  return f;
}

TEST(IsamFormat, EmptyFileBytesAreExact) {
  EXPECT_EQ(emptyFileFromCodec(8, 512), testisam::goldenEmptyFile());
  const auto report = treecheck::checkBytes(testisam::goldenEmptyFile());
  EXPECT_TRUE(report.ok()) << report.text();
  EXPECT_TRUE(report.records.empty());
}

TEST(IsamFormat, PrefixesAreBigEndianAndHeadersLittleEndian) {
  std::vector<uint8_t> rec(300, 'r');
  uint8_t buf[400] = {};
  encodeLeafEntry(buf, rec.data(), 300);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x2C);
  EXPECT_EQ(leafEntrySize(buf), 302);
  encodeIndexEntry(buf, 258, rec.data(), 8);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x02);
  EXPECT_EQ(indexChild(buf), 258);
  setPageUsed(buf, 300);
  EXPECT_EQ(buf[0], 0x2C);
  EXPECT_EQ(buf[1], 0x01);
}

// Page 0 in the cache: the header fields a writer sets there go to their disk places, the
// byte the engine never writes keeps its value, and a change's mark read from the disk is
// not written back.
TEST(IsamFormat, RootCacheFormGoesBackToItsDiskForm) {
  std::vector<uint8_t> disk(512);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i * 7 + 3);
  FileHeader h;
  h.magic = kFileMagic;
  h.keyLength = 12;
  h.pageSize = 512;
  h.freeHead = 5;
  h.height = 2;
  encodeFileHeader(disk.data(), h);
  disk[kHdrUnwritten] = 0x5A;
  std::memset(disk.data() + kHdrZero, 0xC3, 5);  // a change's mark

  std::vector<uint8_t> image = disk;
  rootImageFromDisk(image.data());
  EXPECT_EQ(le16(image.data() + kHdrKeyLength + kRootImageShift), 12);
  setRootImageFields(image.data(), 9, 3);

  std::vector<uint8_t> back(512);
  rootDiskFromImage(image.data(), back.data(), 512);
  std::vector<uint8_t> want = disk;
  h.freeHead = 9;
  h.height = 3;
  encodeFileHeader(want.data(), h);  // the mark's bytes zero
  EXPECT_EQ(back, want);

  FileHeader fresh;
  fresh.magic = kFileMagic;
  fresh.keyLength = 4;
  fresh.pageSize = 1024;
  encodeRootImageHeader(image.data(), fresh);
  rootDiskFromImage(image.data(), back.data(), 512);
  const FileHeader got = decodeFileHeader(back.data());
  EXPECT_EQ(got.magic, kFileMagic);
  EXPECT_EQ(got.keyLength, 4);
  EXPECT_EQ(got.pageSize, 1024);
  EXPECT_EQ(back[kHdrUnwritten], 0x5A);
}

TEST(IsamFormat, HeaderChecksRefuseDamagedValues) {
  FileHeader good;
  good.magic = kFileMagic;
  good.keyLength = 8;
  good.pageSize = 512;
  good.height = 1;
  EXPECT_EQ(validateFileHeader(good, 1024), 0);
  struct Case {
    const char* what;
    void (*damage)(FileHeader&);
    uint64_t size;
  } cases[] = {
      {"magic", [](FileHeader& h) { h.magic = 0x91FE; }, 1024},
      {"key 0", [](FileHeader& h) { h.keyLength = 0; }, 1024},
      {"key 251", [](FileHeader& h) { h.keyLength = 251; }, 1024},
      {"page 1000", [](FileHeader& h) { h.pageSize = 1000; }, 2000},
      {"page 32768", [](FileHeader& h) { h.pageSize = 32768; }, 65536},
      {"height 0", [](FileHeader& h) { h.height = 0; }, 1024},
      {"free head past end", [](FileHeader& h) { h.freeHead = 2; }, 1024},
      {"one page", [](FileHeader&) {}, 512},
  };
  for (const auto& c : cases) {
    FileHeader h = good;
    c.damage(h);
    EXPECT_EQ(validateFileHeader(h, c.size), 101) << c.what;
  }
}

TEST(IsamFormat, DamagedPagesAreRefusedBeforeUse) {
  // Page 1: a leaf with two records; page 2: an index page with two children.
  testisam::FileBuilder b(4, 512, 4);
  b.leaf(1, 0, 0, {"aaaa-1", "bbbb"});
  b.index(2, 1, 0, 0, {{1, "aaaa"}, {3, "bbbb"}});
  ASSERT_EQ(validatePage(b.at(1), 1, 512, 4, 4), 0);
  ASSERT_EQ(validatePage(b.at(2), 2, 512, 4, 4), 0);
  EXPECT_EQ(lastEntryOffset(b.at(1), 1, 4), 7 + 8);
  EXPECT_EQ(lastEntryOffset(b.at(2), 2, 4), 7 + 6);

  struct Case {
    const char* what;
    int page;
    void (*damage)(testisam::FileBuilder&);
    int expected;
  } cases[] = {
      {"used past the page", 1, [](testisam::FileBuilder& f) { f.le(1, 0, 513); }, 101},
      {"used inside the header", 1, [](testisam::FileBuilder& f) { f.le(1, 0, 6); }, 101},
      {"record crosses used", 1, [](testisam::FileBuilder& f) { f.be(1, 15, 5); }, 101},
      {"record shorter than the key", 1, [](testisam::FileBuilder& f) { f.be(1, 7, 3); }, 101},
      {"record longer than half a page", 1, [](testisam::FileBuilder& f) { f.be(1, 7, 251); }, 101},
      {"prefix cut by used", 1, [](testisam::FileBuilder& f) { f.le(1, 0, 16); }, 101},
      {"free page", 1, [](testisam::FileBuilder& f) { f.at(1)[6] = 0xFF; }, 101},
      {"index not whole entries", 2, [](testisam::FileBuilder& f) { f.le(2, 0, 18); }, 107},
      {"child 0", 2, [](testisam::FileBuilder& f) { f.be(2, 7, 0); }, 107},
      {"child past the file", 2, [](testisam::FileBuilder& f) { f.be(2, 13, 4); }, 107},
      {"leaf keys descend", 1, [](testisam::FileBuilder& f) { f.at(1)[17] = 'Z'; }, 107},
      {"leaf key repeated", 1, [](testisam::FileBuilder& f) { std::memcpy(f.at(1) + 17, "aaaa", 4); },
       107},
      {"index keys descend", 2, [](testisam::FileBuilder& f) { f.at(2)[15] = 'Z'; }, 107},
  };
  for (const auto& c : cases) {
    testisam::FileBuilder d = b;
    c.damage(d);
    EXPECT_EQ(validatePage(d.at(c.page), uint16_t(c.page), 512, 4, 4), c.expected) << c.what;
  }
}

TEST(IsamFormat, SentinelIsTheFullLengthHighKeyOnly) {
  uint8_t e[16];
  const uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  encodeLeafEntry(e, high, 4);
  EXPECT_TRUE(isSentinelEntry(e, 4));
  // A user record whose key is all 0xFF but which carries data is not the sentinel.
  const uint8_t rec[6] = {0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'};
  encodeLeafEntry(e, rec, 6);
  EXPECT_FALSE(isSentinelEntry(e, 4));
  EXPECT_TRUE(isHighKey(entryKey(e), 4));
}

// Keys order as unsigned bytes, whatever their length and wherever they first differ:
// the sign of compareKeys is memcmp's.
TEST(IsamFormat, KeysCompareAsUnsignedBytes) {
  std::mt19937 rng(7);
  uint8_t a[kMaxKeyLength + 1], b[kMaxKeyLength + 1];
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (int K = kMinKeyLength; K <= kMaxKeyLength; ++K) {
    for (int at = 0; at < K; ++at) {
      for (int i = 0; i <= K; ++i) a[i] = b[i] = uint8_t(rng());
      // Differ first at `at`, by values on both sides of 0x80; byte K (past the key) never counts.
      a[at] = uint8_t(rng() | 0x80);
      b[at] = uint8_t(rng() & 0x7F);
      a[K] = 0x00;
      b[K] = 0xFF;
      EXPECT_EQ(sign(compareKeys(a, b, K)), 1) << "K " << K << " at " << at;
      EXPECT_EQ(sign(compareKeys(b, a, K)), -1) << "K " << K << " at " << at;
      std::memcpy(b, a, size_t(K));
      EXPECT_EQ(compareKeys(a, b, K), 0) << "K " << K;
      b[K - 1] ^= 1;
      EXPECT_EQ(sign(compareKeys(a, b, K)), sign(std::memcmp(a, b, size_t(K)))) << "K " << K;
    }
  }
}

}  // namespace
