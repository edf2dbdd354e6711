// The engine calls from many threads of one process: each thread on its own file, and
// readers scanning one file while a writer changes it. Results are checked against a
// model of the records and with the raw-file tree checker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "isam/zi.h"
#include "test_env.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;
using zitest::key;
using zitest::record;

namespace {

constexpr int K = 8;
constexpr int kMaxRecord = 120;

class ZiThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir()));
    ASSERT_EQ(ziinit(), 0);
    dir = testenv::makeDir("threads");
  }
  void TearDown() override { ziexit(); }

public:
  static std::vector<std::string> values(const std::map<std::string, std::string>& model) {
    std::vector<std::string> v;
    for (const auto& [k, r] : model) v.push_back(r);
    return v;
  }

  std::string dir;
};

// One thread's run of random inserts, replaces and deletes on its own file.
void randomRun(const std::string& path, uint32_t seed,
               std::map<std::string, std::string>* model, std::string* failure) {
  auto failed = [&](const std::string& what) {
    *failure = what + ": zierrno " + std::to_string(zierrno());
  };
  if (ziinit() != 0) return failed("ziinit");
  const int h = zicreat(path.c_str(), 0666, K, kMaxRecord);
  if (h < 0) return failed("zicreat");
  std::mt19937 rng(seed);
  for (int i = 0; i < 800 && failure->empty(); ++i) {
    const int n = int(rng() % 300);
    const std::string k = key(n, K);
    const bool present = model->count(k) != 0;
    switch (rng() % 4) {
      case 0:
      case 1: {
        const std::string r = record(n, K, K + int(rng() % (kMaxRecord - K)), char('a' + i % 20));
        if (ziwrite(h, r.data(), int(r.size()), ZI_WRITE) != 0) failed("ziwrite " + k);
        (*model)[k] = r;
        break;
      }
      case 2:
        if (zidelet(h, k.data()) != (present ? 0 : -1)) failed("zidelet " + k);
        model->erase(k);
        break;
      default: {
        std::string buf = k + std::string(kMaxRecord, '#');
        const int got = ziread(h, buf.data(), int(buf.size()), ZI_EQ);
        if (present ? buf.substr(0, size_t(got > 0 ? got : 0)) != (*model)[k]
                    : (got != -1 || zierrno() != ZI_ENOTFOUND))
          failed("ziread " + k);
      }
    }
  }
  if (ziclose(h) != 0) failed("ziclose");
  ziexit();
}

TEST_F(ZiThreads, EightThreadsOnTheirOwnFiles) {
  constexpr int kThreads = 8;
  std::vector<std::map<std::string, std::string>> models(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(randomRun, dir + "/own" + std::to_string(t) + ".zor", 1000u + t,
                         &models[size_t(t)], &failures[size_t(t)]);
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = dir + "/own" + std::to_string(t) + ".zor";
    EXPECT_EQ(failures[size_t(t)], "") << t;
    const auto report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << t << "\n" << report.text();
    EXPECT_EQ(report.records, values(models[size_t(t)])) << t;
    // The calls see what the raw file holds, in both directions.
    const int h = ziopen(path.c_str(), 0);
    std::vector<std::string> forward, backward;
    EXPECT_EQ(zitest::scanForward(h, &forward), models[size_t(t)].empty() ? 108 : 110);
    zitest::scanBackward(h, &backward);
    EXPECT_EQ(forward, values(models[size_t(t)]));
    EXPECT_EQ(std::vector<std::string>(backward.rbegin(), backward.rend()), forward);
    EXPECT_EQ(ziclose(h), 0);
  }
}

// Keys that are multiples of 10 are written first and never touched again; the writer
// inserts and deletes the keys between them while the readers scan (forwards, or
// backwards) and read stable records by key.
enum class Reads { Forward, Backward, Keyed };

// Keyed reads while the writer splits and frees the leaves around them: each stable
// record is found whole, and a record the writer changes is either found under its own
// key or not found, never another one in its place.
std::string keyedReads(int h, const std::vector<std::string>& stable, int round) {
  for (size_t i = 0; i < stable.size(); ++i) {
    const std::string& probe = stable[(i + size_t(round)) % stable.size()];
    std::string buf = probe.substr(0, K) + std::string(kMaxRecord, '#');
    const int n = ziread(h, buf.data(), int(buf.size()), ZI_EQ);
    if (n <= 0 || buf.substr(0, size_t(n)) != probe) return "keyed read " + probe;
    const std::string changing = key(std::stoi(probe.substr(0, K)) + 1 + round % 9, K);
    buf = changing + std::string(kMaxRecord, '#');
    const int m = ziread(h, buf.data(), int(buf.size()), ZI_EQ);
    if (m < 0 ? zierrno() != ZI_ENOTFOUND : m < K || buf.substr(0, K) != changing)
      return "keyed read of a changing record " + changing;
  }
  return "";
}

void readersAgainstOneWriter(const std::string& dir, Reads reads) {
  const bool backward = reads == Reads::Backward;
  constexpr int kReaders = 7;
  constexpr int kKeys = 600;
  const std::string path = dir + "/shared.zor";
  std::map<std::string, std::string> model;
  std::vector<std::string> stable;
  {
    const int h = zicreat(path.c_str(), 0666, K, kMaxRecord);
    ASSERT_GE(h, 0);
    for (int n = 0; n < kKeys; n += 10) {
      const std::string r = record(n, K, 40);
      ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_INSERT), 0);
      model[r.substr(0, K)] = r;
      stable.push_back(r);
    }
    ASSERT_EQ(ziclose(h), 0);
  }

  std::atomic<bool> writing{true};
  std::string writerFailure;
  std::thread writer([&] {
    if (ziinit() != 0) {
      writerFailure = "ziinit";
      writing = false;
      return;
    }
    const int h = ziopen(path.c_str(), 0);
    std::mt19937 rng(7);
    for (int i = 0; i < 1500 && writerFailure.empty(); ++i) {
      int n = int(rng() % kKeys);
      if (n % 10 == 0) ++n;
      const std::string k = key(n, K);
      if (rng() % 3 != 0) {
        const std::string r = record(n, K, K + int(rng() % (kMaxRecord - K)), 'w');
        if (ziwrite(h, r.data(), int(r.size()), ZI_WRITE) != 0)
          writerFailure = "ziwrite " + std::to_string(zierrno());
        model[k] = r;
      } else if (model.erase(k) != 0 && zidelet(h, k.data()) != 0) {
        writerFailure = "zidelet " + std::to_string(zierrno());
      }
    }
    ziclose(h);
    ziexit();
    writing = false;
  });

  std::vector<std::string> readerFailures(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::string& failure = readerFailures[size_t(t)];
      if (ziinit() != 0) {
        failure = "ziinit";
        return;
      }
      const int h = ziopen(path.c_str(), 0);
      int round = 0;
      do {
        if (reads == Reads::Keyed) {
          failure = keyedReads(h, stable, round++);
          continue;
        }
        std::vector<std::string> got;
        const bool forward = !backward;
        const int end = forward ? zitest::scanForward(h, &got) : zitest::scanBackward(h, &got);
        if (end != ZI_EEOF) failure = "scan ended with " + std::to_string(end);
        if (!forward) got = std::vector<std::string>(got.rbegin(), got.rend());
        std::vector<std::string> seen;
        for (size_t i = 0; i < got.size(); ++i) {
          if (i > 0 && got[i].compare(0, K, got[i - 1], 0, K) <= 0)
            failure = "keys out of order or repeated at " + got[i].substr(0, K);
          if (std::stoi(got[i].substr(0, K)) % 10 == 0) seen.push_back(got[i]);
        }
        if (seen != stable) failure = "stable records seen: " + std::to_string(seen.size());
        // A keyed read of a stable record finds it whole.
        const std::string& probe = stable[size_t(round * 7 + t) % stable.size()];
        std::string buf = probe.substr(0, K) + std::string(kMaxRecord, '#');
        const int n = ziread(h, buf.data(), int(buf.size()), ZI_EQ);
        if (n <= 0 || buf.substr(0, size_t(n)) != probe) failure = "keyed read " + probe;
        ++round;
      } while (writing && failure.empty());
      ziclose(h);
      ziexit();
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(writerFailure, "");
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(readerFailures[size_t(t)], "") << t;
  const auto report = treecheck::checkFile(path);
  EXPECT_TRUE(report.ok()) << report.text();
  EXPECT_EQ(report.records, ZiThreads::values(model));
}

TEST_F(ZiThreads, ForwardReadersSeeEveryStableRecordOnceWhileOneThreadWrites) {
  readersAgainstOneWriter(dir, Reads::Forward);
}

TEST_F(ZiThreads, BackwardReadersSeeEveryStableRecordOnceWhileOneThreadWrites) {
  readersAgainstOneWriter(dir, Reads::Backward);
}

TEST_F(ZiThreads, KeyedReadersFindEveryStableRecordWhileOneThreadWrites) {
  readersAgainstOneWriter(dir, Reads::Keyed);
}

// Ends the test process when the threads it guards do not finish: two writers that
// wait for each other never would, and a hung test would only stop the whole suite.
class Watchdog {
 public:
  explicit Watchdog(const char* what) : thread_([this, what] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.wait_for(lock, std::chrono::minutes(2), [this] { return finished_; })) {
      std::fprintf(stderr, "watchdog: %s did not finish\n", what);
      std::_Exit(3);
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// Four threads write and delete at random on one file of 512-byte pages, each on its own
// quarter of 400 keys, so that they change the same leaves, split and free neighbouring
// pages side by side. None may wait for another for ever, and every call answers as the
// model of its keys says.
TEST_F(ZiThreads, WritersOnOneFileNeitherHangNorFail) {
  const std::string path = dir + "/two.zor";
  {
    const int h = zicreat(path.c_str(), 0666, K, kMaxRecord);
    ASSERT_GE(h, 0);
    ASSERT_EQ(ziclose(h), 0);
  }
  constexpr int kWriters = 4;
  std::vector<std::map<int, std::string>> models(kWriters);
  std::vector<std::string> failures(kWriters);
  {
    Watchdog watchdog("writers on one file");
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        if (ziinit() != 0) {
          failures[size_t(t)] = "ziinit";
          return;
        }
        const int h = ziopen(path.c_str(), 0);
        failures[size_t(t)] = h < 0 ? "ziopen"
                                    : zitest::writerRun(h, 15000, 31u + unsigned(t), 400, kWriters,
                                                        t, &models[size_t(t)]);
        ziclose(h);
        ziexit();
      });
    }
    for (auto& w : writers) w.join();
  }
  std::map<std::string, std::string> model;
  for (int t = 0; t < kWriters; ++t) {
    EXPECT_EQ(failures[size_t(t)], "") << t;
    for (const auto& [n, r] : models[size_t(t)]) model[key(n, K)] = r;
  }
  const auto report = treecheck::checkFile(path);
  EXPECT_TRUE(report.ok()) << report.text();
  EXPECT_EQ(report.records, values(model));
}

}  // namespace
