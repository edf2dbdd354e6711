// The engine calls across processes, driven through the helper program: one writer and
// readers on one file, record locks and exclusive opens between processes, and a writer
// killed in the middle of its work.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "isam/zi.h"
#include "test_env.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;
using testchild::ChildProcess;
using zitest::key;
using zitest::record;

namespace {

constexpr int K = 8;
constexpr int kStable = 600;  // the multiples of 10 below it are written first

class Helper : public ChildProcess {
 public:
  Helper() : ChildProcess(ZI_HELPER_PATH) {}
};

class ZiProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir()));
    ASSERT_EQ(ziinit(), 0);
    dir = testenv::makeDir("proc");
  }
  void TearDown() override { ziexit(); }

  // A file holding the stable records (40 bytes each).
  std::string stableFile(const std::string& name) {
    const std::string path = dir + "/" + name;
    const int h = zicreat(path.c_str(), 0666, K, 120);
    EXPECT_GE(h, 0);
    for (int n = 0; n < kStable; n += 10) {
      const std::string r = record(n, K, 40);
      EXPECT_EQ(ziwrite(h, r.data(), 40, ZI_INSERT), 0);
    }
    EXPECT_EQ(ziclose(h), 0);
    return path;
  }

  // Adds the records of a helper's "ok n:length ..." answer.
  static void addAnswer(const std::string& answer, std::map<int, std::string>* records) {
    std::istringstream in(answer);
    std::string item;
    in >> item;  // "ok"
    while (in >> item) {
      const size_t colon = item.find(':');
      const int n = std::stoi(item.substr(0, colon));
      (*records)[n] = record(n, K, std::stoi(item.substr(colon + 1)));
    }
  }
  static std::vector<std::string> values(const std::map<int, std::string>& records) {
    std::vector<std::string> v;
    for (const auto& [n, r] : records) v.push_back(r);
    return v;
  }

  // The records a file must hold: the stable ones plus those of a churn's answer.
  static std::vector<std::string> expected(const std::string& churnAnswer) {
    std::map<int, std::string> records;
    for (int n = 0; n < kStable; n += 10) records[n] = record(n, K, 40);
    addAnswer(churnAnswer, &records);
    return values(records);
  }

  static void expectFile(const std::string& path, const std::vector<std::string>& records) {
    const auto report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << path << "\n" << report.text();
    EXPECT_EQ(report.records, records) << path;
  }

  std::string dir;
};

TEST_F(ZiProcesses, OneWriterAndThreeReadersOnOneFile) {
  const std::string path = stableFile("shared.zor");
  Helper writer;
  Helper readers[3];
  writer.send("churn " + path + " 1500 11");
  for (auto& r : readers) r.send("scans " + path + " 40 " + std::to_string(kStable));
  const std::string written = writer.readLine();
  ASSERT_EQ(written.substr(0, 2), "ok") << written;
  for (auto& r : readers) EXPECT_EQ(r.readLine(), "ok");
  expectFile(path, expected(written));
}

TEST_F(ZiProcesses, LocksAndExclusiveOpensHoldAcrossProcesses) {
  const std::string path = stableFile("locks.zor");
  const int h = ziopen(path.c_str(), 0);
  ASSERT_GE(h, 0);
  std::string buf = key(20, K) + std::string(40, '#');
  ASSERT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ + ZI_LOCK), 40);

  Helper other;
  const std::string o = other.ask("open " + path + " 0");
  ASSERT_EQ(o, "0");
  const std::string lockEq = std::to_string(ZI_EQ + ZI_LOCK);
  const std::string lockGe = std::to_string(ZI_GE + ZI_LOCK);
  EXPECT_EQ(other.ask("read 0 " + lockEq + " 20"), "-114");
  EXPECT_EQ(other.ask("read 0 " + lockGe + " 15"), "-114");
  EXPECT_EQ(other.ask("read 0 16 20"), key(20, K));  // a plain read is not refused
  EXPECT_EQ(other.ask("read 0 " + lockEq + " 30"), key(30, K));
  EXPECT_EQ(ziunlok(h), 0);
  EXPECT_EQ(other.ask("read 0 " + lockEq + " 20"), key(20, K));
  // Now the other process holds the lock.
  EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ + ZI_LOCK), -1);
  EXPECT_EQ(zierrno(), ZI_ELOCKED);
  EXPECT_EQ(other.ask("unlock 0"), "0");
  EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ + ZI_LOCK), 40);

  // An exclusive open is refused while the file is open anywhere, and holds others off.
  EXPECT_EQ(other.ask("open " + path + " " + std::to_string(ZI_OPEN_EXCL)), "-116");
  EXPECT_EQ(ziclose(h), 0);
  EXPECT_EQ(other.ask("close 0"), "0");
  EXPECT_EQ(other.ask("open " + path + " " + std::to_string(ZI_OPEN_EXCL)), "0");
  EXPECT_EQ(ziopen(path.c_str(), 0), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  EXPECT_EQ(ziunlink(path.c_str()), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  EXPECT_EQ(other.ask("close 0"), "0");
  EXPECT_EQ(ziunlink(path.c_str()), 0);
}

TEST_F(ZiProcesses, AWriterKilledMidLoopStopsNobodyElse) {
  const std::string victim = stableFile("victim.zor");
  const std::string churned = stableFile("churned.zor");
  const std::string scanned = stableFile("scanned.zor");
  const std::vector<std::string> scannedBefore = treecheck::checkFile(scanned).records;

  Helper writer;
  Helper churner;
  Helper scanner;
  writer.send("writeloop " + victim);
  ASSERT_EQ(writer.readLine(), "running");
  churner.send("churn " + churned + " 1500 5");
  scanner.send("scans " + scanned + " 30 " + std::to_string(kStable));
  writer.kill();

  const std::string written = churner.readLine();
  ASSERT_EQ(written.substr(0, 2), "ok") << written;
  EXPECT_EQ(scanner.readLine(), "ok");
  // The engine goes on for old and new processes: the survivors work on, and a process
  // started after the kill reads the files the killed one never wrote to.
  EXPECT_EQ(scanner.ask("scans " + churned + " 4 " + std::to_string(kStable)), "ok");
  Helper late;
  EXPECT_EQ(late.ask("scans " + scanned + " 4 " + std::to_string(kStable)), "ok");
  const std::string fresh = dir + "/fresh.zor";
  const int h = zicreat(fresh.c_str(), 0666, K, 60);
  ASSERT_GE(h, 0);
  const std::string r = record(1, K, 30);
  EXPECT_EQ(ziwrite(h, r.data(), 30, ZI_INSERT), 0);
  EXPECT_EQ(ziclose(h), 0);

  expectFile(churned, expected(written));
  expectFile(scanned, scannedBefore);
  expectFile(fresh, {r});
}

TEST_F(ZiProcesses, TheSampleToolWritesReadableFiles) {
  const std::string path = dir + "/sample.zor";
  ChildProcess tool(MAKE_SAMPLE_PATH, {path, "300", "10", "100"});
  EXPECT_EQ(tool.readLine(), path + ": 300 records");
  EXPECT_EQ(tool.finish(), 0);
  const auto report = treecheck::checkFile(path);
  EXPECT_TRUE(report.ok()) << report.text();
  ASSERT_EQ(report.records.size(), 300u);
  EXPECT_EQ(report.records[7].substr(0, 26), "0000000070 sample record 7");
  const int h = ziopen(path.c_str(), 0);
  EXPECT_EQ(zikeylen(h), 10);
  EXPECT_EQ(zireclen(h), 250);
  EXPECT_EQ(ziclose(h), 0);
  ChildProcess refused(MAKE_SAMPLE_PATH, {path, "300", "2"});
  EXPECT_EQ(refused.finish(), 2);
}

// Four processes write and delete at random on one file of 512-byte pages, each on its
// own quarter of 400 keys, as the threads test does within one process. None may wait
// for another for ever: past the watchdog's limit all are killed and the test fails.
TEST_F(ZiProcesses, WritersOnOneFileNeitherHangNorFail) {
  const std::string path = dir + "/two.zor";
  const int h = zicreat(path.c_str(), 0666, K, 250);
  ASSERT_GE(h, 0);
  ASSERT_EQ(ziclose(h), 0);
  constexpr int kWriters = 4;
  Helper writers[kWriters];
  for (int t = 0; t < kWriters; ++t)
    writers[t].send("writer " + path + " 15000 " + std::to_string(41 + t) + " 400 " +
                    std::to_string(kWriters) + " " + std::to_string(t));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto allAnswered = [&] {
    for (auto& w : writers)
      if (!w.lineReady()) return false;
    return true;
  };
  while (!allAnswered()) {
    if (std::chrono::steady_clock::now() > deadline) {
      for (auto& w : writers) w.kill();
      FAIL() << "watchdog: the writers did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::map<int, std::string> records;
  for (auto& w : writers) {
    const std::string answer = w.readLine();
    ASSERT_EQ(answer.substr(0, 2), "ok") << answer;
    addAnswer(answer, &records);
  }
  expectFile(path, values(records));
}

}  // namespace
