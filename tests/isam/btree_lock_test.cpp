// Record locks belong to threads: a table of lockers and events.
#include <gtest/gtest.h>

#include <thread>

#include "isam/catalog.h"
#include "isam/isam_file.h"
#include "isam/isam_handle.h"
#include "isam/zi_errors.h"
#include "test_env.h"
#include "tree_harness.h"

using namespace zorvik::isam;
using testisam::TreeHarness;

namespace {

class BtreeLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(t.create(testenv::makeDir("lock") + "/l.zor", 4, 512), 0);
    a = t.firstHandle();
    for (const char* k : {"aaaa", "bbbb", "cccc"}) ASSERT_EQ(t.write(a, k), 0);
  }
  // A locking read of `key` by a fresh handle of another thread.
  int otherThreadLockRead(const std::string& key, int mode = ZI_EQ) {
    int rc = -1;
    std::thread([&] {
      const int b = t.newHandle();
      std::string buf = key;
      rc = t.read(b, mode | ZI_LOCK, buf);
      t.closeHandle(b);
    }).join();
    return rc;
  }
  TreeHarness t;
  int a = -1;
};

TEST_F(BtreeLock, LocksBelongToThreads) {
  std::string buf = "bbbb";
  ASSERT_EQ(t.read(a, ZI_EQ | ZI_LOCK, buf), 0);
  // The same thread reads it locked again, through this handle or another.
  buf = "bbbb";
  EXPECT_EQ(t.read(a, ZI_EQ | ZI_LOCK, buf), 0);
  const int a2 = t.newHandle();
  buf = "bbbb";
  EXPECT_EQ(t.read(a2, ZI_EQ | ZI_LOCK, buf), 0);
  EXPECT_EQ(t.unlock(a2), ZI_ENOTFOUND);  // only the first handle recorded the key
  // Another thread is refused, by keyed and by moving reads, but reads without a lock.
  EXPECT_EQ(otherThreadLockRead("bbbb"), ZI_ELOCKED);
  EXPECT_EQ(otherThreadLockRead("aaaa", ZI_GT), ZI_ELOCKED);
  EXPECT_EQ(otherThreadLockRead("cccc"), 0);
  int plain = -1;
  std::thread([&] {
    const int b = t.newHandle();
    std::string k = "bbbb";
    plain = t.read(b, ZI_EQ, k);
    t.closeHandle(b);
  }).join();
  EXPECT_EQ(plain, 0);
  // Writes and deletes do not test locks.
  EXPECT_EQ(t.write(a2, "bbbb-new"), 0);
  // The holder's next read releases the lock.
  buf = "aaaa";
  ASSERT_EQ(t.read(a, ZI_EQ, buf), 0);
  EXPECT_EQ(otherThreadLockRead("bbbb"), 0);
}

TEST_F(BtreeLock, UnlockAndCloseRelease) {
  EXPECT_EQ(t.unlock(a), ZI_ENOTFOUND);
  std::string buf = "cccc";
  ASSERT_EQ(t.read(a, ZI_EQ | ZI_LOCK, buf), 0);
  EXPECT_EQ(t.unlock(a), 0);
  EXPECT_EQ(otherThreadLockRead("cccc"), 0);
  const int a2 = t.newHandle();
  buf = "cccc";
  ASSERT_EQ(t.read(a2, ZI_EQ | ZI_LOCK, buf), 0);
  t.closeHandle(a2);
  EXPECT_EQ(otherThreadLockRead("cccc"), 0);
}

TEST_F(BtreeLock, ALockedEqualReadOfAMissingKeyStillHoldsIt) {
  std::string buf = "bbbc";
  EXPECT_EQ(t.read(a, ZI_EQ | ZI_LOCK, buf), ZI_ENOTFOUND);
  EXPECT_EQ(otherThreadLockRead("bbbc"), ZI_ELOCKED);
  // A refused moving read leaves the cursor before the record, so a retry returns it.
  ASSERT_EQ(t.write(a, "bbbc"), 0);
  buf = "bbbc";
  ASSERT_EQ(t.read(a, ZI_EQ | ZI_LOCK, buf), 0);
  int first = -1, retry = -1;
  std::string got;
  std::thread([&] {
    const int b = t.newHandle();
    std::string k = "bbbb";
    ASSERT_EQ(t.read(b, ZI_EQ, k), 0);
    first = t.read(b, ZI_NEXT | ZI_LOCK, k);
    t.unlock(b);
    retry = t.read(b, ZI_NEXT, k);
    got = k;
    t.closeHandle(b);
  }).join();
  EXPECT_EQ(first, ZI_ELOCKED);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(got, "bbbc");
}

// A file's entry lock whose mutex cannot be used (here: a mutex number this process
// never created) refuses every call that needs it with 111, and nothing changes; reads
// that need no lock go on.
TEST_F(BtreeLock, AnEntryLockThatCannotBeTakenRefusesTheCall) {
  std::string buf = "bbbb";
  ASSERT_EQ(t.read(a, ZI_EQ | ZI_LOCK, buf), 0);
  ShmLock& lock = t.entry()->lock;
  const int32_t number = lock.mutexNumber;
  lock.mutexNumber = -1;
  EXPECT_EQ(t.write(a, "dddd"), ZI_EINTERNAL);
  EXPECT_EQ(t.del(a, "aaaa"), ZI_EINTERNAL);
  buf = "cccc";
  EXPECT_EQ(t.read(a, ZI_EQ | ZI_LOCK, buf), ZI_EINTERNAL);
  EXPECT_EQ(t.unlock(a), ZI_EINTERNAL);
  PageBuffer* page = nullptr;
  EXPECT_EQ(allocPage(t.entry(), &page, 2), ZI_EINTERNAL);
  EXPECT_EQ(page, nullptr);
  buf = "aaaa";
  EXPECT_EQ(t.read(a, ZI_EQ, buf), 0);
  lock.mutexNumber = number;
  // The lock taken before is still held, and every record is still there.
  EXPECT_EQ(otherThreadLockRead("bbbb"), ZI_ELOCKED);
  std::vector<std::string> keys;
  buf = std::string(4, '\0');
  for (int mode = ZI_GE; t.read(a, mode, buf) == 0; mode = ZI_NEXT) keys.push_back(buf);
  EXPECT_EQ(keys, (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
}

}  // namespace
