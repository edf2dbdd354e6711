// Engine start-up across threads and processes, and the catalog between processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cache_fixture.h"
#include "child_process.h"
#include "isam/engine_config.h"
#include "platform/shm.h"
#include "isam/engine_start.h"
#include "isam/isam_handle.h"
#include "isam/os_file.h"
#include "platform/named_mutex.h"
#include "test_env.h"

using namespace zorvik::isam;
using testchild::ChildProcess;

namespace {

// The numbering every process must give the shared tables' locks for n = MAXFILES.
std::string expectedNumbers(int n) {
  // Joins the eight lock numbers with single spaces; for n = 20 it gives "1 2 21 22 43 45 76 77".
  std::ostringstream out;
  out << 1 << ' ' << 2 << ' ' << n + 1 << ' ' << n + 2 << ' ' << 2 * n + 3 << ' ' << 2 * n + 5
      << ' ' << 2 * n + 36 << ' ' << 2 * n + 37;
  return out.str();
}

// Counts every name readdir returns, "." and ".." included, so a directory that cannot be opened
// gives 0 and an empty one gives 2.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Counts the lines of this process's memory map that name an object under /dev/shm with the test
// namespace, so two runs can be compared for added mappings.
int mappedObjects() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find("/dev/shm/" + testenv::ipcNamespace()) != std::string::npos) ++n;
  return n;
}

}  // namespace

// Each helper answers "code formatted", so "0 1" means it started and formatted the shared objects
// itself, and "0 0" means it joined an engine already formatted.
TEST(EngineStart, ProcessesStartedTogetherAgreeAndOneFormats) {
  cachetest::writeEngineRegistry();
  ChildProcess a(ISAM_CACHE_HELPER), b(ISAM_CACHE_HELPER), c(ISAM_CACHE_HELPER);
  a.send("init");
  b.send("init");
  c.send("init");
  std::string ra = a.readLine(), rb = b.readLine(), rc = c.readLine();
  EXPECT_EQ(ra[0], '0');
  EXPECT_EQ(rb[0], '0');
  EXPECT_EQ(rc[0], '0');
  // The three comparisons add up as 0 or 1 each, so exactly one of the three must have formatted.
  EXPECT_EQ((ra == "0 1") + (rb == "0 1") + (rc == "0 1"), 1) << ra << rb << rc;
  const std::string numbers = expectedNumbers(cachetest::kMaxFiles);
  EXPECT_EQ(a.ask("numbers"), numbers);
  EXPECT_EQ(b.ask("numbers"), numbers);
  EXPECT_EQ(c.ask("numbers"), numbers);
  // A later process with other registry values gets the first one's.
  cachetest::writeEngineRegistry(40);
  ASSERT_EQ(initEngine(0), 0);
  EXPECT_FALSE(engineFormattedHere());
  EXPECT_EQ(getMaxFiles(), cachetest::kMaxFiles);
  EXPECT_EQ(cachetest::lockNumbers(), numbers);
}

TEST(EngineStart, ThreadsOfOneProcessStartItOnce) {
  cachetest::writeEngineRegistry();
  int results[4] = {-1, -1, -1, -1};
  std::thread threads[4];
  // Each thread writes only its own slot, and every thread is joined before the results are read.
  for (int i = 0; i < 4; ++i) threads[i] = std::thread([&results, i] { results[i] = initEngine(0); });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_TRUE(engineFormattedHere());
  EXPECT_EQ(cachetest::lockNumbers(), expectedNumbers(cachetest::kMaxFiles));
}

TEST(EngineStart, AProcessKilledDuringStartUpBlocksNobody) {
  cachetest::writeEngineRegistry();
  ChildProcess holder(ISAM_CACHE_HELPER);
  // The helper holds the start-up lock when it is killed, and this process must still start the
  // engine and format it.
  ASSERT_EQ(holder.ask("startup-lock"), "ok");
  holder.kill();
  EXPECT_EQ(initEngine(0), 0);
  EXPECT_TRUE(engineFormattedHere());
}

TEST(EngineStart, TheLastProcessToEndRemovesTheSharedObjects) {
  cachetest::writeEngineRegistry();
  const std::string config = platform::sharedObjectPath("DefDBShm_ZOR");
  const std::string pages = platform::sharedObjectPath("DefDBPageShm_ZOR");
  ChildProcess first(ISAM_CACHE_HELPER);
  ChildProcess second(ISAM_CACHE_HELPER);
  ASSERT_EQ(first.ask("init"), "0 1");
  ASSERT_EQ(second.ask("init"), "0 0");
  // After the first of the two ends, the configuration object must still exist; only after the
  // second ends must both objects be gone.
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(access(config.c_str(), F_OK), 0) << "removed while a process still uses it";
  EXPECT_EQ(second.finish(), 0);
  EXPECT_NE(access(config.c_str(), F_OK), 0);
  EXPECT_NE(access(pages.c_str(), F_OK), 0);
}

TEST(EngineStart, AfterTheLastProcessTheNextStartsFromEmpty) {
  cachetest::writeEngineRegistry();
  std::string file = testenv::makeDir("data") + "/x.zor";
  cachetest::writeDataFile(file, 3);
  {
    ChildProcess first(ISAM_CACHE_HELPER);
    ASSERT_EQ(first.ask("init"), "0 1");
    // Flag 1024 opens exclusively, so the second process is refused with 116 until the holder is
    // killed.
    ASSERT_EQ(first.ask("open 1024 " + file), "0");  // exclusive
    ChildProcess second(ISAM_CACHE_HELPER);
    EXPECT_EQ(second.ask("init"), "0 0");
    EXPECT_EQ(second.ask("open 0 " + file), "116");
    first.kill();
    // The catalog lives on with second, but the exclusive open of the killed process
    // no longer counts.
    EXPECT_EQ(second.ask("open 0 " + file), "0");
  }
  // With every process gone, the new value 30 takes effect, giving "1 2 31 32 63 65 96 97".
  cachetest::writeEngineRegistry(30);
  ChildProcess later(ISAM_CACHE_HELPER);
  EXPECT_EQ(later.ask("init"), "0 1");
  EXPECT_EQ(later.ask("numbers"), expectedNumbers(30));
  EXPECT_EQ(later.ask("open 0 " + file), "0");
}

namespace {
// The step at which the start-up hook fails; failOnce clears it on that failure, so the retry and
// later steps pass.
int g_failStep = 0;
int failOnce(int step) {
  if (step != g_failStep) return 0;
  g_failStep = 0;
  return 1;
}
}  // namespace

TEST(EngineStart, AFailedStartUpCanBeRetried) {
  cachetest::writeEngineRegistry();
  // For each step, the failed start must leave no mutexes and no mappings, must not leave the
  // engine started, and may leave at most two more descriptors than before.
  for (int step : {6, 7, 8, 9, 10}) {
    const int fds = countEntries("/proc/self/fd");
    g_failStep = step;
    setStartupStepHook(failOnce);
    EXPECT_EQ(initEngine(0), 137) << step;
    EXPECT_FALSE(engineStarted());
    EXPECT_EQ(platform::namedMutexCount(), 0) << step;
    EXPECT_EQ(mappedObjects(), 0) << step;
    EXPECT_LE(countEntries("/proc/self/fd"), fds + 2) << step;  // the lock files at most
  }
  setStartupStepHook(nullptr);
  ASSERT_EQ(initEngine(0), 0);
  EXPECT_EQ(cachetest::lockNumbers(), expectedNumbers(cachetest::kMaxFiles));
  // Configuration, page cache and the one block of mutexes: nothing doubled.
  const int mapped = mappedObjects();
  // A second start in a process already started must not map anything again.
  EXPECT_EQ(initEngine(0), 0);
  EXPECT_EQ(mappedObjects(), mapped);
}

TEST(EngineStart, ARetryAgainstALiveEngineFindsItsTables) {
  cachetest::writeEngineRegistry();
  ChildProcess first(ISAM_CACHE_HELPER);
  ASSERT_EQ(first.ask("init"), "0 1");
  // Fails the last step while the first helper's engine is live; the retry must join it and take
  // its numbering.
  g_failStep = 10;
  setStartupStepHook(failOnce);
  EXPECT_EQ(initEngine(0), 137);
  setStartupStepHook(nullptr);
  ASSERT_EQ(initEngine(0), 0);
  EXPECT_FALSE(engineFormattedHere());
  EXPECT_EQ(cachetest::lockNumbers(), first.ask("numbers"));
}

TEST(CatalogAcrossProcesses, AFileOpenElsewhereIsNeitherTruncatedNorTakenExclusively) {
  cachetest::writeEngineRegistry();
  std::string file = testenv::makeDir("data") + "/shared.zor";
  cachetest::writeDataFile(file, 5);
  ChildProcess other(ISAM_CACHE_HELPER);
  ASSERT_EQ(other.ask("init"), "0 1");
  ASSERT_EQ(other.ask("open 0 " + file), "0");
  ASSERT_EQ(initEngine(0), 0);
  CatalogEntry* e = nullptr;
  // Exclusive open with truncation is refused with 116 because the other process has the file
  // open, and the file keeps its 5 pages of 512 bytes.
  EXPECT_EQ(openCatalogEntry(&e, file.c_str(), ZI_OPEN_EXCL | ZI_OPEN_TRUNC), 116);
  EXPECT_EQ(std::filesystem::file_size(file), 5u * 512);
  // Truncation alone succeeds but leaves the size unchanged, and openCount counts the opens of
  // both processes.
  ASSERT_EQ(openCatalogEntry(&e, file.c_str(), ZI_OPEN_TRUNC), 0);
  EXPECT_EQ(std::filesystem::file_size(file), 5u * 512);
  EXPECT_EQ(e->openCount, 2);
  EXPECT_EQ(osFileRefs(e->osSlot), 1);  // this process's own descriptor
  // Closing drops only this process's open, leaving the other's count of 1 and releasing the
  // descriptor.
  EXPECT_EQ(closeCatalogEntry(e), 0);
  EXPECT_EQ(e->openCount, 1);
  EXPECT_EQ(osFileRefs(e->osSlot), 0);
}
