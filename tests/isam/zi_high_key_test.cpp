// The key of K bytes 0xFF, which the file's own end record carries: a user's record of that
// key and more bytes is a record like any other in every call, and only the record of the
// key alone - the end record's very bytes - is refused as reserved. No call answers 0 for
// a record the file does not keep.
#include <gtest/gtest.h>

#include "isam/zi.h"
#include "test_env.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;

namespace {

class ZiHighKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir()));
    ASSERT_EQ(ziinit(), 0);
    dir = testenv::makeDir("highkey");
  }
  void TearDown() override { ziexit(); }

  // -1 with zierrno, or the bytes read.
  static std::string read(int h, int mode, const std::string& key, int* rc) {
    std::string buf = key;
    buf.resize(400, '\0');
    const int n = ziread(h, buf.data(), int(buf.size()), mode);
    *rc = n < 0 ? zierrno() : 0;
    return n < 0 ? std::string() : buf.substr(0, size_t(n));
  }
  static int write(int h, const std::string& r, int mode) {
    return ziwrite(h, r.data(), int(r.size()), mode) == 0 ? 0 : zierrno();
  }

  std::string dir;
};

TEST_F(ZiHighKey, ARecordOfTheHighKeyIsAUsersAndTheEndRecordAloneIsReserved) {
  for (int K : {1, 4, 8, 100}) {
    SCOPED_TRACE("K " + std::to_string(K));
    const std::string path = dir + "/k" + std::to_string(K) + ".zor";
    const std::string high(size_t(K), '\xFF');
    const std::string mine = high + "mine", longer = high + "longer record";
    int h = zicreat(path.c_str(), 0644, K, K + 40);
    ASSERT_GE(h, 0) << zierrno();
    // Keys below the high key (for K = 1 the letters).
    std::vector<std::string> others;
    for (int i = 0; i < 5; ++i) {
      std::string k = K == 1 ? std::string(1, char('a' + i)) : zitest::key(i, K);
      others.push_back(k + "rec");
      ASSERT_EQ(write(h, others.back(), ZI_WRITE), 0);
    }
    int rc = 0;

    // The key alone is the end record's: refused by every write mode, and nothing is kept.
    for (int mode : {ZI_WRITE, ZI_INSERT, ZI_REWRITE, ZI_WRITE + ZI_SEQLOAD})
      EXPECT_EQ(write(h, high, mode), ZI_ERESERVED) << mode;
    EXPECT_NE(zierrmsg(ZI_ERESERVED), nullptr);
    // Absent: a replace finds nothing, a search nothing at or above it.
    EXPECT_EQ(write(h, mine, ZI_REWRITE), ZI_ENOTFOUND);
    for (int mode : {ZI_EQ, ZI_GE, ZI_GT}) {
      read(h, mode, high, &rc);
      EXPECT_EQ(rc, ZI_ENOTFOUND) << mode;
    }
    EXPECT_EQ(read(h, ZI_LE, high, &rc), others.back());

    // An insert answers 0 exactly when the record is there to read.
    ASSERT_EQ(write(h, mine, ZI_INSERT), 0);
    EXPECT_EQ(read(h, ZI_EQ, high, &rc), mine);
    EXPECT_EQ(write(h, mine, ZI_INSERT), ZI_EEXISTS);
    EXPECT_EQ(read(h, ZI_GE, high, &rc), mine);
    EXPECT_EQ(read(h, ZI_LE, high, &rc), mine);
    EXPECT_EQ(read(h, ZI_LT, high, &rc), others.back());
    // Above the last key nothing: "not found", then the end, and backwards the record.
    read(h, ZI_GT, high, &rc);
    EXPECT_EQ(rc, ZI_ENOTFOUND);
    read(h, ZI_NEXT, "", &rc);
    EXPECT_EQ(rc, ZI_EEOF);
    EXPECT_EQ(read(h, ZI_PREV, "", &rc), mine);
    // A replace keeps it; shortening it to the key alone is refused and keeps it as it was.
    ASSERT_EQ(write(h, longer, ZI_REWRITE), 0);
    EXPECT_EQ(write(h, high, ZI_REWRITE), ZI_ERESERVED);
    EXPECT_EQ(write(h, high, ZI_WRITE), ZI_ERESERVED);
    EXPECT_EQ(read(h, ZI_EQ, high, &rc), longer);
    ASSERT_EQ(ziclose(h), 0);

    // After a reopen: the first move backwards of a fresh handle gives it, a scan ends
    // with it, and past it a move forwards finds the end again and one backwards the record.
    h = ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0) << zierrno();
    EXPECT_EQ(read(h, ZI_PREV, "", &rc), longer);
    EXPECT_EQ(read(h, ZI_PREV, "", &rc), others.back());
    std::vector<std::string> forward;
    EXPECT_EQ(zitest::scanForward(h, &forward), ZI_EEOF);
    std::vector<std::string> expected = others;
    expected.push_back(longer);
    EXPECT_EQ(forward, expected);
    read(h, ZI_NEXT, "", &rc);
    EXPECT_EQ(rc, ZI_EEOF);
    EXPECT_EQ(read(h, ZI_PREV, "", &rc), longer);
    ASSERT_EQ(ziclose(h), 0);
    const treecheck::Report report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_EQ(report.records, expected);

    // Deleted, it is gone, and the end record stays.
    h = ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0) << zierrno();
    EXPECT_EQ(zidelet(h, high.data()), 0);
    EXPECT_EQ(zidelet(h, high.data()), -1);
    EXPECT_EQ(zierrno(), ZI_ENOTFOUND);
    read(h, ZI_EQ, high, &rc);
    EXPECT_EQ(rc, ZI_ENOTFOUND);
    ASSERT_EQ(ziclose(h), 0);
    h = ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0) << zierrno();
    EXPECT_EQ(read(h, ZI_PREV, "", &rc), others.back());
    ASSERT_EQ(ziclose(h), 0);
    EXPECT_TRUE(treecheck::checkFile(path).ok());
  }
}

}  // namespace
