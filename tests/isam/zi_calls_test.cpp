// The engine calls in one process: results and `zierrno` of each call, the read-loop
// endings callers rely on, the create, clear and remove sequences, and thread
// attachment with its user slots.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "isam/os_file.h"
#include "isam/zi.h"
#include "test_env.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;
using zitest::key;
using zitest::record;

namespace {

// Key length of every file here unless a case sets its own.
constexpr int K = 8;

std::string fileBytes(const std::string& path) { return testenv::readFile(path); }

int headerField(const std::string& path, int offset) {
  const std::string b = fileBytes(path);
  if (b.size() < 23) return -1;
  // A little-endian 16-bit field: bytes 0x00 0x04 at the offset give 1024. Files under 23 bytes
  // give -1.
  return uint8_t(b[size_t(offset)]) | uint8_t(b[size_t(offset) + 1]) << 8;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class ZiCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // MAXUSERS 4 gives four user slots, one held by the test thread;
    // UserSlotsRunOutAndAreGivenBack depends on this count.
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir(), "\"MAXUSERS\"=\"4\"\n"));
    ASSERT_EQ(ziinit(), 0);
    dir = testenv::makeDir("zi");
  }
  void TearDown() override { ziexit(); }

  // A new file of K-byte keys holding the given keys, with records of 20 bytes.
  std::string makeFile(const std::string& name, const std::vector<int>& keys,
                       int maxRecord = 100) {
    const std::string path = dir + "/" + name;
    // The handle from zicreat is already open for the writes that follow.
    const int h = zicreat(path.c_str(), 0666, K, maxRecord);
    EXPECT_GE(h, 0) << zierrno();
    for (int k : keys) {
      // Every record is 20 bytes, with its key in the first K.
      const std::string r = record(k, K, 20);
      EXPECT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_INSERT), 0) << zierrno();
    }
    EXPECT_EQ(ziclose(h), 0);
    return path;
  }

  std::string dir;
};

// --- texts and the calling convention --------------------------------------------------

TEST_F(ZiCalls, VersionTexts) {
  EXPECT_STREQ(zidate(), "Jan 25, 2007");
  EXPECT_STREQ(ziversion(), "14.02.23.00");
}

TEST_F(ZiCalls, SuccessClearsZierrnoAndBadHandlesAreRefused) {
  const std::string path = makeFile("a.zor", {1});
  const int h = ziopen(path.c_str(), 0);
  ASSERT_GE(h, 0);
  char buf[64];
  // All five bad calls run in the initializer, in order, before any check, so zierrno below is the
  // last call's.
  const struct {
    const char* call;
    int result;
  } bad[] = {
      {"ziclose", ziclose(h + 1)},
      {"ziread", ziread(h + 1, buf, sizeof buf, ZI_NEXT)},
      {"ziwrite", ziwrite(-1, buf, K, ZI_WRITE)},
      {"zidelet", zidelet(99, buf)},
      {"ziunlok", ziunlok(h + 1)},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(c.result, -1) << c.call;
  }
  EXPECT_EQ(zierrno(), ZI_EBADHANDLE);
  // zikeylen and zireclen leave zierrno as it was.
  setZierrno(4242);
  EXPECT_EQ(zikeylen(h + 1), -1);
  EXPECT_EQ(zireclen(-3), -1);
  EXPECT_EQ(zierrno(), 4242);
  EXPECT_EQ(zikeylen(h), K);
  EXPECT_EQ(zierrno(), 4242);
  // Any success stores 0.
  EXPECT_GT(ziread(h, buf, sizeof buf, ZI_NEXT), 0);
  EXPECT_EQ(zierrno(), 0);
  EXPECT_EQ(ziclose(h), 0);
  // A handle already closed counts as a bad handle.
  EXPECT_EQ(ziclose(h), -1);
  EXPECT_EQ(zierrno(), ZI_EBADHANDLE);
}

// --- reads -----------------------------------------------------------------------------

TEST_F(ZiCalls, ReadModesFromAFreshHandle) {
  // Each case opens a fresh handle, so no cursor carries over. A search below the first key ends
  // in EEOF (LT 10, LE 9), one above the last in ENOTFOUND (GT 30, GE 31). NEXT starts at 10, PREV
  // at 30, and CURR has no record yet. Modes 3, 21 and ZI_WRITE are not read modes.
  const std::string path = makeFile("r.zor", {10, 20, 30});
  const struct {
    int mode;
    int searchKey;  // -1: the buffer holds junk
    int result;     // the record's key number, or the -zierrno
  } cases[] = {
      {ZI_EQ, 20, 20},   {ZI_EQ, 25, -ZI_ENOTFOUND}, {ZI_GT, 20, 30},
      {ZI_GT, 30, -ZI_ENOTFOUND}, {ZI_GE, 25, 30},   {ZI_GE, 31, -ZI_ENOTFOUND},
      {ZI_LT, 20, 10},   {ZI_LT, 10, -ZI_EEOF},      {ZI_LE, 25, 20},
      {ZI_LE, 9, -ZI_EEOF},   {ZI_NEXT, -1, 10},     {ZI_PREV, -1, 30},
      {ZI_CURR, -1, -ZI_ENOCURRENT},  {3, 10, -ZI_EARG}, {21, 10, -ZI_EARG},
      {ZI_WRITE, 10, -ZI_EARG},
  };
  for (const auto& c : cases) {
    const int h = ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0);
    std::string buf(40, '#');
    // Cases with searchKey -1 leave all 40 bytes as '#'.
    if (c.searchKey >= 0) buf.replace(0, K, key(c.searchKey, K));
    const int n = ziread(h, buf.data(), int(buf.size()), c.mode);
    if (c.result >= 0) {
      EXPECT_EQ(n, 20) << "mode " << c.mode << " key " << c.searchKey;
      EXPECT_EQ(buf.substr(0, 20), record(c.result, K, 20)) << "mode " << c.mode;
      EXPECT_EQ(zierrno(), 0);
    } else {
      EXPECT_EQ(n, -1) << "mode " << c.mode << " key " << c.searchKey;
      EXPECT_EQ(zierrno(), -c.result) << "mode " << c.mode << " key " << c.searchKey;
    }
    EXPECT_EQ(ziclose(h), 0);
  }
}

TEST_F(ZiCalls, ReadLoopsEndWith110AndAFailedSearchWith108) {
  const std::string path = makeFile("loop.zor", {1, 2, 3, 4, 5});
  const int h = ziopen(path.c_str(), 0);
  std::vector<std::string> got;
  // scanForward returns the zierrno that ended the scan.
  EXPECT_EQ(zitest::scanForward(h, &got), ZI_EEOF);
  ASSERT_EQ(got.size(), 5u);
  // At the end the cursor stays: NEXT gives 110 again, PREV the last record.
  char buf[32];
  // After EEOF the cursor stays past the end: NEXT fails again, while PREV returns the last
  // record, key 5.
  EXPECT_EQ(ziread(h, buf, sizeof buf, ZI_NEXT), -1);
  EXPECT_EQ(zierrno(), ZI_EEOF);
  ASSERT_EQ(ziread(h, buf, sizeof buf, ZI_PREV), 20);
  EXPECT_EQ(std::string(buf, K), key(5, K));
  got.clear();
  EXPECT_EQ(zitest::scanBackward(h, &got), ZI_EEOF);
  EXPECT_EQ(got.size(), 5u);
  // At the start likewise: after PREV failed at the first record, NEXT returns it.
  ASSERT_EQ(ziread(h, buf, sizeof buf, ZI_NEXT), 20);
  EXPECT_EQ(std::string(buf, K), key(1, K));
  std::string first = key(1, K);
  // With a buffer of only K bytes, GE copies and returns just the key while positioning on record
  // 1.
  ASSERT_EQ(ziread(h, first.data(), K, ZI_GE), K);
  EXPECT_EQ(ziread(h, buf, sizeof buf, ZI_PREV), -1);
  EXPECT_EQ(zierrno(), ZI_EEOF);
  ASSERT_EQ(ziread(h, buf, sizeof buf, ZI_NEXT), 20);
  EXPECT_EQ(std::string(buf, K), key(1, K));
  // A scan from a key above the last ends at once with 108.
  std::string start = key(6, K);
  // Key 6 lies above the last key 5, so the scan ends with ENOTFOUND, not EEOF.
  EXPECT_EQ(ziread(h, start.data(), K, ZI_GE), -1);
  EXPECT_EQ(zierrno(), ZI_ENOTFOUND);
  EXPECT_EQ(ziclose(h), 0);
}

TEST_F(ZiCalls, NextAndPrevWithoutCurrentRecordPrefillTheKeyBytes) {
  // The file is empty. A fresh NEXT writes K zero bytes into the key area and PREV writes K 0xFF
  // bytes, both before failing; the four bytes after the key stay '#'.
  const std::string path = makeFile("empty.zor", {});
  const struct {
    int mode;
    char fill;
    int error;
  } cases[] = {{ZI_NEXT, '\x00', ZI_ENOTFOUND}, {ZI_PREV, '\xFF', ZI_EEOF}};
  for (const auto& c : cases) {
    const int h = ziopen(path.c_str(), 0);
    std::string buf(K + 4, '#');
    EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), c.mode), -1);
    EXPECT_EQ(zierrno(), c.error) << c.mode;
    EXPECT_EQ(buf, std::string(K, c.fill) + "####") << c.mode;
    EXPECT_EQ(ziclose(h), 0);
  }
}

TEST_F(ZiCalls, BufferLengths) {
  const std::string path = makeFile("buf.zor", {7});
  const int h = ziopen(path.c_str(), 0);
  // Shorter than the record: the buffer's length is copied and returned.
  std::string buf = key(7, K) + "##";
  // A 10-byte buffer gets the record's first 10 bytes, and 10 is returned.
  EXPECT_EQ(ziread(h, buf.data(), K + 2, ZI_EQ), K + 2);
  EXPECT_EQ(buf, record(7, K, 20).substr(0, K + 2));
  // The cursor stands on the whole record.
  std::string whole(20, '#');
  // The cursor stands on the record itself, so CURR with room for 20 returns all of it.
  EXPECT_EQ(ziread(h, whole.data(), 20, ZI_CURR), 20);
  EXPECT_EQ(whole, record(7, K, 20));
  // A buffer length beyond 16 bits is used as 32767.
  std::vector<char> big(70000, '#');
  std::memcpy(big.data(), key(7, K).data(), K);
  // 70000 is taken as 32767, still larger than the 20-byte record.
  EXPECT_EQ(ziread(h, big.data(), int(big.size()), ZI_EQ), 20);
  // One that cannot hold a key is refused and not written to.
  std::string tiny = "#####";
  // Five bytes cannot hold an 8-byte key, so the call fails before writing anything.
  EXPECT_EQ(ziread(h, tiny.data(), 5, ZI_NEXT), -1);
  EXPECT_EQ(zierrno(), ZI_EARG);
  EXPECT_EQ(tiny, "#####");
  EXPECT_EQ(ziclose(h), 0);
}

// --- writes, deletes, locks ------------------------------------------------------------

TEST_F(ZiCalls, WriteAndDeleteResults) {
  const std::string path = makeFile("w.zor", {10, 20});
  const int h = ziopen(path.c_str(), 0);
  const std::string r10 = record(10, K, 30, 'x');
  const std::string r15 = record(15, K, 12, 'x');
  const std::string r99 = record(99, K, 20, 'x');
  const struct {
    const std::string* rec;
    int mode;
    int error;
  } cases[] = {
      {&r10, ZI_INSERT, ZI_EEXISTS},   {&r10, ZI_REWRITE, 0},
      {&r99, ZI_REWRITE, ZI_ENOTFOUND}, {&r15, ZI_WRITE, 0},
      {&r99, ZI_WRITE + ZI_SEQLOAD, 0}, {&r15, ZI_DELETE, ZI_EARG},
      {&r15, 51, ZI_EARG},
  };
  for (const auto& c : cases) {
    const int rc = ziwrite(h, c.rec->data(), int(c.rec->size()), c.mode);
    EXPECT_EQ(rc, c.error ? -1 : 0) << c.mode;
    EXPECT_EQ(zierrno(), c.error) << c.mode;
  }
  const std::string absent = key(11, K);
  // Key 11 is absent. r15's first K bytes serve as the key of the delete that follows.
  EXPECT_EQ(zidelet(h, absent.data()), -1);
  EXPECT_EQ(zierrno(), ZI_ENOTFOUND);
  EXPECT_EQ(zidelet(h, r15.data()), 0);

  std::vector<std::string> got;
  EXPECT_EQ(zitest::scanForward(h, &got), ZI_EEOF);
  // Final contents: 10 with 30 bytes, 20 unchanged, and 99; 15 was deleted.
  EXPECT_EQ(got, (std::vector<std::string>{r10, record(20, K, 20), r99}));
  EXPECT_EQ(ziclose(h), 0);
  // checkFile checks the on-disk tree after the close.
  const auto report = treecheck::checkFile(path);
  EXPECT_TRUE(report.ok()) << report.text();
}

TEST_F(ZiCalls, DeleteLeavesTheCursorBeforeTheFollowingRecord) {
  const std::string path = makeFile("d.zor", {1, 2, 3});
  const int h = ziopen(path.c_str(), 0);
  std::string buf = key(2, K) + std::string(20, '#');
  ASSERT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ), 20);
  EXPECT_EQ(zidelet(h, buf.data()), 0);
  // After deleting key 2, NEXT gives key 3.
  ASSERT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_NEXT), 20);
  EXPECT_EQ(buf.substr(0, K), key(3, K));
  EXPECT_EQ(ziclose(h), 0);
}

TEST_F(ZiCalls, RecordLengthLimitsFollowThePageSize) {
  const struct {
    int maxRecord;
    int pageSize;
    int reclen;
  } cases[] = {{250, 512, 250}, {251, 1024, 506}, {16000, 32256, 16000},
               {20000, 32256, 16000}};
  for (const auto& c : cases) {
    const std::string path = dir + "/len" + std::to_string(c.maxRecord) + ".zor";
    const int h = zicreat(path.c_str(), 0666, K, c.maxRecord);
    ASSERT_GE(h, 0) << c.maxRecord;
    // The longest record a page takes: 512 gives 250, 1024 gives 506, 32256 gives 16122. zireclen
    // grows maxRecord 251 to 506 with the larger page and caps 20000 at 16000, yet writes are
    // bounded by this page limit, so 16122 bytes succeed with a 32256-byte page.
    const int limit = (c.pageSize - 11) / 2;
    EXPECT_EQ(zireclen(h), c.reclen) << c.maxRecord;
    EXPECT_EQ(zikeylen(h), K);
    const std::string atLimit = record(1, K, limit);
    const std::string over = record(2, K, limit + 1);
    EXPECT_EQ(ziwrite(h, atLimit.data(), limit, ZI_WRITE), 0) << c.maxRecord;
    EXPECT_EQ(ziwrite(h, over.data(), limit + 1, ZI_WRITE), -1);
    EXPECT_EQ(zierrno(), ZI_ETOOBIG);
    // A record shorter than the key, or a negative length, is an argument error.
    EXPECT_EQ(ziwrite(h, over.data(), K - 1, ZI_WRITE), -1);
    EXPECT_EQ(zierrno(), ZI_EARG);
    EXPECT_EQ(ziwrite(h, over.data(), -5, ZI_WRITE), -1);
    EXPECT_EQ(zierrno(), ZI_EARG);
    EXPECT_EQ(ziclose(h), 0);
    // Offset 11 of the header holds the page size.
    EXPECT_EQ(headerField(path, 11), c.pageSize) << c.maxRecord;
    const auto report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << report.text();
  }
}

TEST_F(ZiCalls, UnlockNeedsALockAndReadsGiveUpThePreviousOne) {
  const std::string path = makeFile("l.zor", {1, 2});
  const int h = ziopen(path.c_str(), 0);
  char buf[32];
  // Without a lock, ziunlok fails with ENOTFOUND.
  EXPECT_EQ(ziunlok(h), -1);
  EXPECT_EQ(zierrno(), ZI_ENOTFOUND);
  ASSERT_EQ(ziread(h, buf, sizeof buf, ZI_NEXT + ZI_LOCK), 20);
  EXPECT_EQ(ziunlok(h), 0);
  EXPECT_EQ(ziunlok(h), -1);
  // A plain read releases the lock a locking read took.
  ASSERT_EQ(ziread(h, buf, sizeof buf, ZI_NEXT + ZI_LOCK), 20);
  // A plain read drops the lock the previous locking read took, so nothing is left to unlock.
  ASSERT_EQ(ziread(h, buf, sizeof buf, ZI_PREV), 20);
  EXPECT_EQ(ziunlok(h), -1);
  EXPECT_EQ(zierrno(), ZI_ENOTFOUND);
  EXPECT_EQ(ziclose(h), 0);
}

TEST_F(ZiCalls, ARecordLockedInAnotherThreadRefusesLockingReadsOnly) {
  const std::string path = makeFile("lt.zor", {1, 2});
  const int h = ziopen(path.c_str(), 0);
  std::string buf = key(1, K) + std::string(20, '#');
  ASSERT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ + ZI_LOCK), 20);
  std::thread other([&] {
    // A new thread must attach with ziinit and open its own handle.
    ASSERT_EQ(ziinit(), 0);
    const int o = ziopen(path.c_str(), 0);
    ASSERT_GE(o, 0);
    std::string b = key(1, K) + std::string(20, '#');
    // EQ and NEXT locking reads both reach record 1, which the main thread holds.
    EXPECT_EQ(ziread(o, b.data(), int(b.size()), ZI_EQ + ZI_LOCK), -1);
    EXPECT_EQ(zierrno(), ZI_ELOCKED);
    EXPECT_EQ(ziread(o, b.data(), int(b.size()), ZI_NEXT + ZI_LOCK), -1);
    EXPECT_EQ(zierrno(), ZI_ELOCKED);
    // The failed read left the cursor before the locked record.
    EXPECT_EQ(ziread(o, b.data(), int(b.size()), ZI_NEXT), 20);
    EXPECT_EQ(b.substr(0, K), key(1, K));
    EXPECT_EQ(ziread(o, b.data(), int(b.size()), ZI_NEXT + ZI_LOCK), 20);
    EXPECT_EQ(b.substr(0, K), key(2, K));
    EXPECT_EQ(ziclose(o), 0);
    ziexit();
  });
  other.join();
  // The main thread's lock survived the other thread, so unlock succeeds.
  EXPECT_EQ(ziunlok(h), 0);
  EXPECT_EQ(ziclose(h), 0);
}

// --- create, clear, remove -------------------------------------------------------------

TEST_F(ZiCalls, CreateKeyLengthsAndPageSizes) {
  const struct {
    int keyLength;
    int maxRecord;
    int error;
    int pageSize;
  } cases[] = {
      {250, 250, 0, 1024},  // the root holds two 252-byte entries only in 1024 bytes
      {242, 250, 0, 512},   {251, 300, ZI_EKEYLEN, 0},
      {0, 100, ZI_EARG, 0}, {1, 1, 0, 512},
      {243, 100, 0, 1024},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/k" + std::to_string(i++) + ".zor";
    const int h = zicreat(path.c_str(), 0666, c.keyLength, c.maxRecord);
    if (c.error) {
      EXPECT_EQ(h, -1) << c.keyLength;
      EXPECT_EQ(zierrno(), c.error) << c.keyLength;
      EXPECT_FALSE(exists(path));
      continue;
    }
    ASSERT_GE(h, 0) << c.keyLength << " " << zierrno();
    EXPECT_EQ(zikeylen(h), c.keyLength);
    EXPECT_EQ(ziclose(h), 0);
    // Offset 9 of the header holds the key length.
    EXPECT_EQ(headerField(path, 9), c.keyLength);
    EXPECT_EQ(headerField(path, 11), c.pageSize) << c.keyLength;
  }
}

TEST_F(ZiCalls, LongKeysGrowPastOneLeaf) {
  const int keyLength = 250;
  const std::string path = dir + "/long.zor";
  // With 250-byte keys and records in 1024-byte pages, 12 records cannot share one leaf, so the
  // inserts must split it; checkFile confirms the tree and the count.
  const int h = zicreat(path.c_str(), 0666, keyLength, 250);
  ASSERT_GE(h, 0);
  for (int n = 0; n < 12; ++n) {
    const std::string r = record(n, keyLength, 250);
    ASSERT_EQ(ziwrite(h, r.data(), 250, ZI_INSERT), 0) << n << " " << zierrno();
  }
  EXPECT_EQ(ziclose(h), 0);
  const auto report = treecheck::checkFile(path);
  EXPECT_TRUE(report.ok()) << report.text();
  EXPECT_EQ(report.records.size(), 12u);
}

TEST_F(ZiCalls, CreateOverExistingFiles) {
  const std::string full = makeFile("full.zor", {1, 2, 3});
  const std::string empty = dir + "/zero.zor";
  ASSERT_TRUE(testenv::writeFile(empty, ""));
  const std::string foreign = dir + "/foreign.zor";
  ASSERT_TRUE(testenv::writeFile(foreign, std::string(2048, 'x')));

  // An existing data file open nowhere, and a file of 0 bytes, become new empty files.
  for (const std::string& path : {full, empty}) {
    // Both files become empty with key length 12, so a first NEXT ends with ENOTFOUND.
    const int h = zicreat(path.c_str(), 0666, 12, 40);
    ASSERT_GE(h, 0) << path << " " << zierrno();
    std::vector<std::string> got;
    EXPECT_EQ(zitest::scanForward(h, &got), ZI_ENOTFOUND);
    EXPECT_EQ(zikeylen(h), 12);
    EXPECT_EQ(ziclose(h), 0);
    EXPECT_TRUE(treecheck::checkFile(path).ok());
  }
  // A file that is not a data file is not touched.
  EXPECT_EQ(zicreat(foreign.c_str(), 0666, K, 40), -1);
  EXPECT_EQ(zierrno(), ZI_ECORRUPT);
  EXPECT_EQ(fileBytes(foreign), std::string(2048, 'x'));
  // Nor is one that is open.
  const std::string open = makeFile("open.zor", {5});
  const std::string before = fileBytes(open);
  const int h = ziopen(open.c_str(), 0);
  // An open file is refused as in use and keeps its bytes.
  EXPECT_EQ(zicreat(open.c_str(), 0666, K, 40), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  EXPECT_EQ(ziclose(h), 0);
  EXPECT_EQ(fileBytes(open), before);
  // A missing folder gives the system's number.
  EXPECT_EQ(zicreat((dir + "/no/such.zor").c_str(), 0666, K, 40), -1);
  // The system's errno is reported unchanged.
  EXPECT_EQ(zierrno(), ENOENT);
}

// Every call that opens a path refuses a FIFO named like a data file at once (nothing
// writes to its other end), and leaves it a FIFO.
TEST_F(ZiCalls, CallsOnAFifoAreRefusedWithoutWaiting) {
  const std::string fifo = dir + "/p.zor";
  // A FIFO opened for reading would block until a writer appears; each call must refuse it with
  // EACCESS instead and leave it a FIFO.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    const char* call;
    int (*run)(const char*);
  } cases[] = {
      {"ziopen", [](const char* p) { return ziopen(p, 0); }},
      {"ziopen exclusive", [](const char* p) { return ziopen(p, ZI_OPEN_EXCL); }},
      {"zicreat", [](const char* p) { return zicreat(p, 0666, K, 40); }},
      {"ziclear", [](const char* p) { return ziclear(p); }},
      {"ziunlink", [](const char* p) { return ziunlink(p); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(fifo.c_str()), -1) << c.call;
    EXPECT_EQ(zierrno(), ZI_EACCESS) << c.call;
    struct stat st {};
    ASSERT_EQ(stat(fifo.c_str(), &st), 0) << c.call;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.call;
  }
}

TEST_F(ZiCalls, AFailedTreeWriteIsTheReportedReason) {
  const std::string existing = makeFile("old.zor", {1, 2});
  const std::string fresh = dir + "/fresh.zor";
  OsFileIo failing = osFileIo();
  // Every pwrite of the engine fails with EIO, reported as ZI_EWRITE by both create and clear.
  failing.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  setOsFileIo(&failing);
  EXPECT_EQ(zicreat(fresh.c_str(), 0666, K, 40), -1);
  EXPECT_EQ(zierrno(), ZI_EWRITE);
  EXPECT_EQ(ziclear(existing.c_str()), -1);
  EXPECT_EQ(zierrno(), ZI_EWRITE);
  // The normal file calls come back before the checks, so the create below writes for real.
  setOsFileIo(nullptr);
  // The half-made new file is gone; the name can be created again.
  EXPECT_FALSE(exists(fresh));
  const int h = zicreat(fresh.c_str(), 0666, K, 40);
  EXPECT_GE(h, 0);
  EXPECT_EQ(ziclose(h), 0);
}

TEST_F(ZiCalls, CreateUsesTheRequestedReadAndWriteBits) {
  const struct {
    int permission;
    mode_t mode;
  } cases[] = {{0777, 0644}, {0640, 0640}, {0, 0600}, {0444, 0644}};
  // With umask 022, execute bits are dropped, owner read and write are always added, and then the
  // umask applies: 0777 gives 0644, 0 gives 0600, 0444 gives 0644. The old umask is restored
  // afterwards.
  const mode_t old = umask(022);
  for (const auto& c : cases) {
    const std::string path = dir + "/perm" + std::to_string(c.permission) + ".zor";
    const int h = zicreat(path.c_str(), c.permission, K, 40);
    EXPECT_GE(h, 0) << c.permission;
    EXPECT_EQ(ziclose(h), 0);
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.permission;
  }
  umask(old);
}

TEST_F(ZiCalls, ClearKeepsTheShapeAndEmptiesTheFile) {
  const std::string path = dir + "/c.zor";
  // 600-byte records give 1536-byte pages.
  const int h = zicreat(path.c_str(), 0666, 12, 600);
  ASSERT_GE(h, 0);
  for (int n = 0; n < 50; ++n) {
    const std::string r = record(n, 12, 500);
    ASSERT_EQ(ziwrite(h, r.data(), 500, ZI_WRITE), 0);
  }
  // ziclear refuses a file that is open.
  EXPECT_EQ(ziclear(path.c_str()), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  EXPECT_EQ(ziclose(h), 0);
  EXPECT_EQ(ziclear(path.c_str()), 0);
  EXPECT_EQ(zierrno(), 0);
  EXPECT_EQ(headerField(path, 9), 12);
  EXPECT_EQ(headerField(path, 11), 1536);
  // After the clear, the header keeps key length 12 and page size 1536, and the file is two pages,
  // 3072 bytes.
  EXPECT_EQ(fileBytes(path).size(), 2u * 1536);
  EXPECT_TRUE(treecheck::checkFile(path).ok());
  EXPECT_EQ(ziclear((dir + "/none.zor").c_str()), -1);
  EXPECT_EQ(zierrno(), ZI_ENOFILE);
}

TEST_F(ZiCalls, RemoveDeletesOnlyFilesOpenNowhere) {
  const std::string path = makeFile("u.zor", {1, 2});
  const std::string before = fileBytes(path);
  const int h = ziopen(path.c_str(), 0);
  // ziunlink refuses a file that is open and leaves its bytes unchanged.
  EXPECT_EQ(ziunlink(path.c_str()), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  EXPECT_EQ(ziclose(h), 0);
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_EQ(ziunlink(path.c_str()), 0);
  EXPECT_EQ(zierrno(), 0);
  EXPECT_FALSE(exists(path));
  // Once the file is gone, a second remove reports ENOFILE.
  EXPECT_EQ(ziunlink(path.c_str()), -1);
  EXPECT_EQ(zierrno(), ZI_ENOFILE);
  // The same name can be created again at once.
  const int again = zicreat(path.c_str(), 0666, K, 40);
  EXPECT_GE(again, 0);
  EXPECT_EQ(ziclose(again), 0);
}

TEST_F(ZiCalls, ARefusedRemoveLeavesTheFileWhole) {
  // Skipped for root, whom the read-only folder would not stop.
  if (geteuid() == 0) GTEST_SKIP() << "the superuser may delete in a read-only folder";
  const std::string path = makeFile("keep.zor", {1, 2, 3});
  const std::string before = fileBytes(path);
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  EXPECT_EQ(ziunlink(path.c_str()), -1);
  EXPECT_EQ(zierrno(), EACCES);
  // The folder is made writable again before the checks, so later cleanup works.
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(fileBytes(path), before);
  const int h = ziopen(path.c_str(), 0);
  std::vector<std::string> got;
  EXPECT_EQ(zitest::scanForward(h, &got), ZI_EEOF);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(ziclose(h), 0);
}

TEST_F(ZiCalls, ARemoveTheSystemRefusesKeepsTheDataAndReportsWhy) {
  const std::string path = makeFile("held.zor", {1, 2, 3});
  const std::string before = fileBytes(path);
  // The hooked remove fails with EPERM, and zierrno reports that system number.
  setRemoveFileCall([](const char*) {
    errno = EPERM;
    return -1;
  });
  EXPECT_EQ(ziunlink(path.c_str()), -1);
  EXPECT_EQ(zierrno(), EPERM);
  setRemoveFileCall(nullptr);
  EXPECT_EQ(fileBytes(path), before);
  // The exclusive open succeeding shows the refused remove released its hold on the file.
  const int h = ziopen(path.c_str(), ZI_OPEN_EXCL);  // and nothing holds it any more
  std::vector<std::string> got;
  EXPECT_EQ(zitest::scanForward(h, &got), ZI_EEOF);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(ziclose(h), 0);
}

// --- threads and slots -----------------------------------------------------------------

TEST_F(ZiCalls, HandlesBelongToTheirThread) {
  const std::string path = makeFile("t.zor", {1});
  const int h = ziopen(path.c_str(), 0);
  ASSERT_GE(h, 0);
  std::thread other([&] {
    ASSERT_EQ(ziinit(), 0);
    char buf[32];
    // Another thread, even once attached, sees the main thread's handle as bad.
    EXPECT_EQ(ziread(h, buf, sizeof buf, ZI_NEXT), -1);
    EXPECT_EQ(zierrno(), ZI_EBADHANDLE);
    EXPECT_EQ(ziclose(h), -1);
    EXPECT_EQ(zierrno(), ZI_EBADHANDLE);
    ziexit();
    // Unattached, a thread cannot open.
    EXPECT_EQ(ziopen(path.c_str(), 0), -1);
    EXPECT_EQ(zierrno(), ZI_ENOHANDLE);
  });
  other.join();
  char buf[32];
  // The main thread's handle still works after the other thread's calls.
  EXPECT_EQ(ziread(h, buf, sizeof buf, ZI_NEXT), 20);
  EXPECT_EQ(ziclose(h), 0);
}

// Four user slots (MAXUSERS 4): the test thread holds one.
TEST_F(ZiCalls, UserSlotsRunOutAndAreGivenBack) {
  // A second ziinit on one thread keeps its slot; its ziexit leaves it attached.
  EXPECT_EQ(ziinit(), 0);
  // ziinit again on an attached thread keeps the slot, and this ziexit leaves it attached.
  const int slot = isamThreadState().userSlot;
  ziexit();
  EXPECT_EQ(isamThreadState().userSlot, slot);

  std::vector<std::thread> holders;
  std::atomic<int> attached{0};
  std::atomic<bool> release{false};
  // Three holders and the test thread take all four slots; the loop below waits until all three
  // are attached.
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&] {
      EXPECT_EQ(ziinit(), 0);
      ++attached;
      while (!release) std::this_thread::yield();
      ziexit();
    });
  }
  while (attached < 3) std::this_thread::yield();
  int freedSlot = -1;
  std::thread([&] {
    // A fifth thread gets ZI_ENOMEM and no slot (-1).
    EXPECT_EQ(ziinit(), ZI_ENOMEM);
    EXPECT_EQ(isamThreadState().userSlot, -1);
  }).join();
  // The test thread gives its slot up; the next thread gets it.
  ziexit();
  std::thread([&] {
    EXPECT_EQ(ziinit(), 0);
    freedSlot = isamThreadState().userSlot;
    ziexit();
  }).join();
  // The slot the test thread gave up goes to the next thread that attaches.
  EXPECT_EQ(freedSlot, slot);
  release = true;
  for (auto& t : holders) t.join();
  // A thread that ends without ziexit gives its slot back too.
  for (int i = 0; i < 6; ++i) std::thread([] { EXPECT_EQ(ziinit(), 0); }).join();
  EXPECT_EQ(ziinit(), 0);
}

TEST_F(ZiCalls, ExitClosesTheFilesLeftOpen) {
  const std::string path = makeFile("x.zor", {1});
  std::thread([&] {
    ASSERT_EQ(ziinit(), 0);
    EXPECT_GE(ziopen(path.c_str(), 0), 0);
    EXPECT_GE(ziopen(path.c_str(), 0), 0);
    // Two handles are still open when the thread calls ziexit.
    ziexit();
  }).join();
  // The exclusive open succeeds only because ziexit closed both handles.
  const int h = ziopen(path.c_str(), ZI_OPEN_EXCL);
  EXPECT_GE(h, 0) << zierrno();
  EXPECT_EQ(ziclose(h), 0);
}

}  // namespace
