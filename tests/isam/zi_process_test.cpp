// The engine calls across processes, driven through the helper program: one writer and
// readers on one file, record locks and exclusive opens between processes, a writer
// killed in the middle of its work, and programs killed in the middle of an open or a
// close.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "isam/catalog.h"
#include "isam/os_file.h"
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

  // A file holding the stable records (40 bytes each), and `extra` ones.
  std::string stableFile(const std::string& name, const std::vector<int>& extra = {}) {
    const std::string path = dir + "/" + name;
    const int h = zicreat(path.c_str(), 0666, K, 120);
    EXPECT_GE(h, 0);
    for (int n = 0; n < kStable; n += 10) {
      const std::string r = record(n, K, 40);
      EXPECT_EQ(ziwrite(h, r.data(), 40, ZI_INSERT), 0);
    }
    for (int n : extra) {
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

// The opens and record locks of a killed process do not outlive it: its file can be
// opened exclusively, cleared, created over and removed while this process goes on.
TEST_F(ZiProcesses, TheOpensOfAKilledProcessStopCounting) {
  const std::string path = stableFile("opened.zor");
  Helper other;
  Helper keeper;
  ASSERT_EQ(other.ask("open " + path + " 0"), "0");
  ASSERT_EQ(other.ask("read 0 " + std::to_string(ZI_EQ + ZI_LOCK) + " 10"), key(10, K));
  ASSERT_EQ(keeper.ask("open " + path + " 0"), "0");
  other.kill();
  // The killed process's record lock went with it; the live process's open still counts.
  const int shared = ziopen(path.c_str(), 0);
  ASSERT_GE(shared, 0) << zierrno();
  std::string buf = key(10, K) + std::string(100, '#');
  EXPECT_EQ(ziread(shared, buf.data(), int(buf.size()), ZI_EQ + ZI_LOCK), 40) << zierrno();
  EXPECT_EQ(ziclose(shared), 0);
  EXPECT_EQ(ziopen(path.c_str(), ZI_OPEN_EXCL), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  EXPECT_EQ(keeper.ask("close 0"), "0");
  const int h = ziopen(path.c_str(), ZI_OPEN_EXCL);
  ASSERT_GE(h, 0) << zierrno();
  EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ + ZI_LOCK), 40) << zierrno();
  EXPECT_EQ(ziclose(h), 0);
  EXPECT_EQ(ziclear(path.c_str()), 0) << zierrno();
  const int created = zicreat(path.c_str(), 0666, K, 60);
  ASSERT_GE(created, 0) << zierrno();
  EXPECT_EQ(ziclose(created), 0);
  EXPECT_EQ(ziunlink(path.c_str()), 0) << zierrno();
}

// Hard links name one file: it has one catalog entry, so its opens meet.
TEST_F(ZiProcesses, AHardLinkSharesTheCatalogEntryOfItsFile) {
  const std::string path = stableFile("linked.zor");
  const std::string link = dir + "/link.zor";
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  const int h = ziopen(path.c_str(), 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(ziopen(link.c_str(), ZI_OPEN_EXCL), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  const int viaLink = ziopen(link.c_str(), 0);
  ASSERT_GE(viaLink, 0);
  const std::string r = record(5, K, 40);
  EXPECT_EQ(ziwrite(viaLink, r.data(), 40, ZI_INSERT), 0);
  std::string buf = key(5, K) + std::string(100, '#');
  EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ), 40);
  EXPECT_EQ(ziclose(viaLink), 0);
  EXPECT_EQ(ziclose(h), 0);
  // A file replaced under its open name is not mixed up with the open one.
  const int kept = ziopen(path.c_str(), 0);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(::rename(path.c_str(), (dir + "/moved.zor").c_str()), 0);
  EXPECT_EQ(ziopen(path.c_str(), 0), -1);  // nothing at the open name any more
  EXPECT_EQ(zierrno(), ZI_ENOFILE);
  const int moved = ziopen((dir + "/moved.zor").c_str(), 0);  // the open file, renamed
  ASSERT_GE(moved, 0);
  EXPECT_EQ(ziread(moved, buf.data(), int(buf.size()), ZI_EQ), 40);
  EXPECT_EQ(ziclose(moved), 0);
  ASSERT_EQ(::link(link.c_str(), path.c_str()), 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  const std::string other = stableFile("other.zor");
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(ziopen(path.c_str(), 0), -1);
  EXPECT_EQ(zierrno(), ZI_EINUSE);
  EXPECT_EQ(ziclose(kept), 0);
}

// A file renamed over while a process still holds the old one (a pack or an extraction
// puts its new file in place, then lets the old one go): the holder's open is neither
// taken for dead nor shared with the new file. Another process's open of the name is
// refused until the holder lets go, and then gets the new file; when the holder is
// killed instead, the next open gets the new file at once.
TEST_F(ZiProcesses, AFileRenamedOverWhileHeldIsRefusedUntilItsHolderLetsGo) {
  const std::string excl = std::to_string(ZI_OPEN_EXCL);
  std::vector<std::string> withFive = expected("");
  withFive.insert(withFive.begin() + 1, record(5, K, 40));

  const std::string path = stableFile("held.zor");
  const int held = ziopen(path.c_str(), ZI_OPEN_EXCL);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::rename(stableFile("copy.zor").c_str(), path.c_str()), 0);
  Helper other;
  EXPECT_EQ(other.ask("open " + path + " 0"), "-116");
  EXPECT_EQ(other.ask("open " + path + " " + excl), "-116");
  EXPECT_EQ(ziclose(held), 0);
  ASSERT_EQ(other.ask("open " + path + " 0"), "0");
  EXPECT_EQ(other.ask("put 0 5 40 a"), "0");
  EXPECT_EQ(other.ask("close 0"), "0");
  expectFile(path, withFive);

  // The holder killed after the rename: its open of the old file went with it.
  const std::string killed = stableFile("killed.zor");
  {
    Helper holder;
    ASSERT_EQ(holder.ask("open " + killed + " " + excl), "0");
    ASSERT_EQ(::rename(stableFile("copy.zor").c_str(), killed.c_str()), 0);
    EXPECT_EQ(other.ask("open " + killed + " 0"), "-116");
    holder.kill();
  }
  ASSERT_EQ(other.ask("open " + killed + " " + excl), "0");
  EXPECT_EQ(other.ask("put 0 5 40 a"), "0");
  EXPECT_EQ(other.ask("close 0"), "0");
  expectFile(killed, withFive);
}

// While it lives, the engine's opens of files in this process go through its own call,
// which renames `from` over `at` just before the `opens`th open of `at`: another
// program's rename at that instant.
class RenameAtOpen {
 public:
  RenameAtOpen(const std::string& from, const std::string& at, int opens) {
    s_from = from;
    s_at = at;
    s_opensLeft = opens;
    io_ = osFileIo();
    io_.open = [](const char* p, int flags) {
      if (s_at == p && --s_opensLeft == 0) ::rename(s_from.c_str(), p);
      return ::open(p, flags);
    };
    setOsFileIo(&io_);
  }
  ~RenameAtOpen() { setOsFileIo(nullptr); }
  static bool came() { return s_opensLeft == 0; }

 private:
  static inline std::string s_from, s_at;
  static inline int s_opensLeft = 0;
  OsFileIo io_;
};

// Another program renames a file over the name between this process's look at the name
// and its open of the file (the open that joins the holder's): the open is neither taken
// for the holder's nor given the new file under the old file's entry.
TEST_F(ZiProcesses, AFileRenamedOverBetweenTheLookAndTheOpenIsNotMixedUp) {
  for (int renameAtOpen : {1}) {
    SCOPED_TRACE("renamed before open " + std::to_string(renameAtOpen));
    const std::string path = stableFile("raced" + std::to_string(renameAtOpen) + ".zor");
    const std::string from = stableFile("copy.zor");
    Helper holder;
    ASSERT_EQ(holder.ask("open " + path + " 0"), "0");
    int h = -1;
    {
      const RenameAtOpen renamed(from, path, renameAtOpen);
      h = ziopen(path.c_str(), 0);
      EXPECT_TRUE(renamed.came());
    }
    EXPECT_EQ(h, -1);
    EXPECT_EQ(zierrno(), ZI_EINUSE);
    EXPECT_EQ(holder.ask("put 0 5 40 a"), "0");  // to the old file, which no name leads to
    EXPECT_EQ(holder.ask("close 0"), "0");
    const int now = ziopen(path.c_str(), 0);
    ASSERT_GE(now, 0) << zierrno();
    std::string buf = key(5, K) + std::string(100, '#');
    EXPECT_EQ(ziread(now, buf.data(), int(buf.size()), ZI_EQ), -1);
    EXPECT_EQ(zierrno(), ZI_ENOTFOUND);
    EXPECT_EQ(ziclose(now), 0);
    expectFile(path, expected(""));
  }
}

// A writer killed with SIGKILL at many points of a load that splits and frees pages:
// the file afterwards holds every record whose call returned success (the call under
// way may or may not have happened), passes the checker and finds every key it scans.
// In even rounds this process keeps the file open through the kill, so it takes over
// the dead writer's latches; in odd rounds the next open finds the file marked.
TEST_F(ZiProcesses, WritersKilledInTheMiddleOfSplitsLeaveWholeFiles) {
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = dir + "/killed" + std::to_string(round) + ".zor";
    const int created = zicreat(path.c_str(), 0666, K, 100);
    ASSERT_GE(created, 0);
    ASSERT_EQ(ziclose(created), 0);
    const bool keepOpen = round % 2 == 0;
    const int watcher = keepOpen ? ziopen(path.c_str(), 0) : -1;
    if (keepOpen) {
      ASSERT_GE(watcher, 0);
    }

    std::map<int, int> model;  // key number -> record length, of the calls that succeeded
    std::string inFlight;      // the announced call without an answer
    // Another process reads the file all along, through the kill.
    Helper reader;
    reader.send("probe " + path);
    Helper writer;
    writer.send("load " + path + " 3000 " + std::to_string(100 + round));
    std::mt19937 rng{unsigned(round)};
    const int answers = 150 + int(rng() % 1500);
    auto apply = [&model](const std::string& call, int rc) {
      std::istringstream in(call);
      std::string plus, op;
      int n = 0, length = 0;
      in >> plus >> op >> n >> length;
      if (rc != 0) return;
      if (op == "w") model[n] = length;
      else model.erase(n);
    };
    for (int got = 0; got < answers;) {
      const std::string line = writer.readLine();
      ASSERT_FALSE(line.empty());
      if (line[0] == '+') {
        inFlight = line;
        continue;
      }
      ASSERT_EQ(line[0], '=') << line;
      const int rc = std::stoi(line.substr(2));
      ASSERT_TRUE(rc == 0 || rc == ZI_ENOTFOUND) << line;
      apply(inFlight, rc);
      inFlight.clear();
      ++got;
    }
    writer.kill();
    // Answers already on their way count too.
    while (writer.lineReady()) {
      const std::string line = writer.readLine();
      if (line.empty()) break;
      if (line[0] == '+') inFlight = line;
      else if (line[0] == '=') {
        apply(inFlight, std::stoi(line.substr(2)));
        inFlight.clear();
      }
    }

    // The reader goes on past the kill, and so does this process: a scan, then every
    // key found by key.
    const std::string probed = reader.ask("stop");
    EXPECT_EQ(probed.substr(0, 3), "ok ") << probed << " (round " << round << ")";
    const int h = keepOpen ? watcher : ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0) << zierrno();
    std::vector<std::string> scanned;
    EXPECT_EQ(zitest::scanForward(h, &scanned), ZI_EEOF);
    for (const std::string& r : scanned) {
      std::string buf = r.substr(0, K) + std::string(200, '#');
      EXPECT_GT(ziread(h, buf.data(), int(buf.size()), ZI_EQ), 0) << r.substr(0, K) << " " << zierrno();
    }
    const std::string extra = record(5000, K, 30);
    EXPECT_EQ(ziwrite(h, extra.data(), 30, ZI_WRITE), 0) << zierrno();
    EXPECT_EQ(zidelet(h, extra.data()), 0) << zierrno();
    EXPECT_EQ(ziclose(h), 0);

    auto recordsOf = [](const std::map<int, int>& m) {
      std::vector<std::string> v;
      for (const auto& [n, length] : m) v.push_back(record(n, K, length));
      return v;
    };
    std::map<int, int> withInFlight = model;
    if (!inFlight.empty()) {
      withInFlight = model;
      std::istringstream in(inFlight);
      std::string plus, op;
      int n = 0, length = 0;
      in >> plus >> op >> n >> length;
      if (op == "w") withInFlight[n] = length;
      else withInFlight.erase(n);
    }
    const auto report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_TRUE(report.records == recordsOf(model) || report.records == recordsOf(withInFlight))
        << "records lost or wrong: " << report.records.size() << " on file, " << model.size()
        << " acknowledged";
    EXPECT_EQ(scanned, report.records);
  }
}

// A reader scans all along while a writer is killed at some point of its work, often in
// the middle of a split: when the killed writer's pages are taken over and put back, a
// cursor that stood on them starts again from the key it returned last, so every scan
// ends at the end of the file with every record that nobody changed, in order.
TEST_F(ZiProcesses, ScansGoOnThroughTheTakeOverOfAKilledWriter) {
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = stableFile("taken" + std::to_string(round) + ".zor");
    Helper reader;
    reader.send("scans " + path + " 0 " + std::to_string(kStable));
    Helper writer;
    writer.send("load " + path + " 3000 " + std::to_string(300 + round) + " " + std::to_string(kStable));
    std::mt19937 rng{unsigned(round)};
    for (int got = 0, answers = 100 + int(rng() % 1200); got < answers;) {
      const std::string line = writer.readLine();
      ASSERT_FALSE(line.empty());
      if (line[0] == '=') ++got;
    }
    writer.kill();
    // The reader goes on past the kill while this process scans too, taking the killed
    // writer's pages over if the reader has not.
    const int h = ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0) << zierrno();
    std::vector<std::string> all;
    for (int scan = 0; scan < 4; ++scan) EXPECT_EQ(zitest::scanForward(h, &all), ZI_EEOF);
    EXPECT_EQ(ziclose(h), 0);
    const std::string scanned = reader.ask("stop");
    EXPECT_EQ(scanned.substr(0, 3), "ok ") << scanned;
    const auto report = treecheck::checkFile(path);
    EXPECT_TRUE(report.ok()) << report.text();
  }
}

// A process that may only read a file meets the pages of a writer killed in the middle
// of a change of several pages. It cannot write the change back, so its own call fails
// (107) and it leaves the change to a process that can write the file: that process puts
// it back when it meets the pages (the reader still has the file open), or when it opens
// the file (the reader closed it, and its next open is refused as for any marked file it
// may only read). The reader then reads the whole file, without opening it again in the
// first case.
TEST_F(ZiProcesses, AReaderLeavesAKilledWritersChangeToAProcessThatCanWrite) {
  const std::string eq = std::to_string(ZI_EQ);
  for (const bool readerCloses : {false, true}) {
    SCOPED_TRACE(readerCloses ? "the reader closes first" : "the reader keeps the file open");
    const std::string path = stableFile(readerCloses ? "halfclosed.zor" : "halfopen.zor");
    Helper reader;
    ASSERT_EQ(reader.ask("readonly"), "ok");
    std::string mine = reader.ask("open " + path + " 0");
    ASSERT_EQ(mine, "0");
    const std::string calls = reader.ask("calls " + path);
    ASSERT_NE(calls.find(" write -131 delete -131 "), std::string::npos) << calls;

    Helper writer;
    ASSERT_EQ(writer.ask("halt"), "ok");
    writer.send("load " + path + " 3000 7 " + std::to_string(kStable));
    std::map<int, std::string> records;  // the stable records and the writes that returned
    for (int n = 0; n < kStable; n += 10) records[n] = record(n, K, 40);
    std::string inFlight;
    for (std::string line = writer.readLine(); line != "halted"; line = writer.readLine()) {
      ASSERT_FALSE(line.empty()) << "the load ended without a change of several pages";
      if (line[0] == '+') {
        inFlight = line;
        continue;
      }
      ASSERT_TRUE(line == "= 0" || line == "= " + std::to_string(ZI_ENOTFOUND)) << line;
      if (line != "= 0") continue;
      std::istringstream in(inFlight);
      std::string plus, op;
      int n = 0, length = 0;
      in >> plus >> op >> n >> length;
      if (op == "w") records[n] = record(n, K, length);
      else records.erase(n);
    }
    writer.kill();

    EXPECT_EQ(reader.ask("read " + mine + " " + eq + " 20"), "-107");
    if (readerCloses) {
      EXPECT_EQ(reader.ask("close " + mine), "0");
      EXPECT_EQ(reader.ask("open " + path + " 0"), "-107");
    }
    const int h = ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0) << zierrno();
    std::string buf = key(20, K) + std::string(100, '#');
    EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ), 40) << zierrno();
    if (readerCloses) {
      mine = reader.ask("open " + path + " 0");
      ASSERT_EQ(mine, "0");
    }
    EXPECT_EQ(reader.ask("read " + mine + " " + eq + " 20"), key(20, K));
    EXPECT_EQ(reader.ask("scans " + path + " 2 " + std::to_string(kStable)), "ok");
    EXPECT_EQ(reader.ask("close " + mine), "0");
    EXPECT_EQ(ziclose(h), 0);
    expectFile(path, values(records));
  }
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

// --- programs killed in an open or a close, files renamed over a name being opened ---

// The records of stableFile with `extra` ones.
std::vector<std::string> stableWith(const std::vector<int>& extra) {
  std::vector<int> keys(extra);
  for (int n = 0; n < kStable; n += 10) keys.push_back(n);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> records;
  for (int n : keys) records.push_back(record(n, K, 40));
  return records;
}

// While it lives, a helper that a fault ends fails its answers, not this process.
struct IgnoredPipe {
  void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
  ~IgnoredPipe() { std::signal(SIGPIPE, previous); }
};

// A program is killed at each call its open of a file makes on it, plain and exclusive,
// and at each call of its close, also after another file was renamed over the one it
// closes (a pack, an extraction): another program then scans, reads, writes and deletes
// the file at the path, opens it exclusively, and finds it whole. The entry the killed
// program had claimed, or whose open it counted, is taken over, never joined as if it
// were ready and never left refusing the name.
TEST_F(ZiProcesses, TheNextOpenerTakesOverWhatAKilledOpenOrCloseHeld) {
  struct Case {
    const char* what;
    int mode;
    bool inClose;
    bool renamedOver;
  };
  const Case cases[] = {
      {"plain open", 0, false, false},
      {"exclusive open", ZI_OPEN_EXCL, false, false},
      {"plain close", 0, true, false},
      {"exclusive close", ZI_OPEN_EXCL, true, false},
      {"close of a file renamed over", ZI_OPEN_EXCL, true, true},
      {"plain close of a file renamed over", 0, true, true},
  };
  const std::string excl = std::to_string(ZI_OPEN_EXCL);
  const IgnoredPipe ignored;
  for (const Case& c : cases) {
    bool survived = false;
    for (int at = 1; at <= 60 && !survived; ++at) {
      SCOPED_TRACE(std::string(c.what) + " killed at call " + std::to_string(at));
      const std::string path = stableFile("victim.zor");
      const std::string open = "open " + path + " " + std::to_string(c.mode);
      {
        Helper victim;
        if (c.inClose) {
          ASSERT_EQ(victim.ask(open), "0");
          if (c.renamedOver) {
            ASSERT_EQ(std::rename(stableFile("copy.zor", {5}).c_str(), path.c_str()), 0);
          }
        }
        ASSERT_EQ(victim.ask("dieat " + std::to_string(at)), "ok");
        survived = !victim.ask(c.inClose ? "close 0" : open).empty();
      }
      const std::vector<int> extra = c.renamedOver ? std::vector<int>{5} : std::vector<int>{};
      Helper next;
      EXPECT_EQ(next.ask("scans " + path + " 1 " + std::to_string(kStable)), "ok");
      EXPECT_EQ(next.ask("calls " + path), "open 0 first 40 write 0 delete 0 close 0");
      EXPECT_EQ(next.ask("open " + path + " " + excl), "0");
      EXPECT_EQ(next.ask("close 0"), "0");
      const auto report = treecheck::checkFile(path);
      EXPECT_TRUE(report.ok()) << report.text();
      // "calls" read the first record, wrote record 9999 (30 bytes) and deleted the first.
      std::vector<std::string> expected = stableWith(extra);
      expected.erase(expected.begin());
      expected.push_back(record(9999, K, 30));
      EXPECT_EQ(report.records, expected);
    }
    EXPECT_TRUE(survived) << c.what << ": the call never ended";
  }
}

// A program stopped at each call of its open of a file, plain or exclusive, while it
// holds the file's entry half made, and another program waiting for that entry: when the
// first is killed, the waiter takes the entry over (the system drops a killed process's
// locks of shared memory before its files, and their marks with them), and reads,
// writes and deletes.
TEST_F(ZiProcesses, AnOpenerWaitingForAKilledOnesEntryTakesItOver) {
  const IgnoredPipe ignored;
  for (const int mode : {0, ZI_OPEN_EXCL}) {
    bool opened = false;
    for (int at = 1; at <= 40 && !opened; ++at) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", stopped at call " + std::to_string(at));
      const std::string path = stableFile("waited.zor");
      Helper victim;
      ASSERT_EQ(victim.ask("stallat " + std::to_string(at)), "ok");
      opened = victim.ask("open " + path + " " + std::to_string(mode)) == "0";
      if (opened) break;
      Helper waiter;
      waiter.send("calls " + path);
      // The waiter waits on the lock of an entry: the one the victim holds.
      auto waited = [] {
        for (int i = 0; i < catalogEntryCount(); ++i)
          if (std::atomic_ref<int32_t>(catalogEntryAt(i)->lock.waiters).load() > 0) return true;
        return false;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!waited()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "watchdog: the waiter never waited";
        std::this_thread::yield();
      }
      victim.kill();
      EXPECT_EQ(waiter.readLine(), "open 0 first 40 write 0 delete 0 close 0");
    }
    EXPECT_TRUE(opened);
  }
}

// Programs open a file, write a record and close it, over and over, while others do the
// same, plainly or exclusively, each killed at some call of its open, its write or its
// close: an opener that waited for a killed one's entry takes it over and never joins it
// half made, and every write that answered 0 is in the file.
TEST_F(ZiProcesses, OpenersBesideProgramsKilledInTheirOpensLoseNoWrite) {
  const std::string path = stableFile("busy.zor");
  const IgnoredPipe ignored;
  std::map<int, std::string> records;
  for (const std::string& r : stableWith({})) records[std::stoi(r.substr(0, K))] = r;
  constexpr int kWriters = 3;
  Helper writers[kWriters];
  for (int t = 0; t < kWriters; ++t)
    writers[t].send("openwrites " + path + " " + std::to_string((t + 1) * 100000));
  std::map<int, std::string> unanswered;  // writes cut short by the kill: either way
  for (int round = 0; round < 120; ++round) {
    const int mode = round % 3 == 0 ? ZI_OPEN_EXCL : 0;
    Helper victim;
    ASSERT_EQ(victim.ask("dieat " + std::to_string(1 + round % 20)), "ok");
    if (victim.ask("open " + path + " " + std::to_string(mode)) != "0") continue;
    const int n = 500000 + round;
    const std::string put = victim.ask("put 0 " + std::to_string(n) + " 30 a");
    (put == "0" ? records : unanswered)[n] = record(n, K, 30);
    victim.ask("close 0");
  }
  for (Helper& w : writers) {
    w.send("stop");
    const std::string answer = w.readLine();
    ASSERT_EQ(answer.substr(0, 2), "ok") << answer;
    std::istringstream written(answer.substr(2));
    for (int n = 0; written >> n;) records[n] = record(n, K, 30);
  }
  const auto report = treecheck::checkFile(path);
  EXPECT_TRUE(report.ok()) << report.text();
  for (const std::string& r : report.records) {
    const int n = std::stoi(r.substr(0, K));
    if (!records.count(n)) {
      EXPECT_EQ(unanswered[n], r) << "a record nobody wrote";
    }
    records.erase(n);
  }
  EXPECT_TRUE(records.empty()) << records.size() << " writes that answered 0 are lost, from "
                               << records.begin()->first;
}

// A program has q.zor open; another program renames q.zor over p.zor while the first one
// opens p.zor, between its look at the name and its open of the file there. The open of
// p.zor gets the file open as q.zor, and shares its catalog entry: every write through
// either handle is in the file at the next open. A creation of p.zor at that moment
// empties nothing: the file it met is open, so it is refused as in use.
TEST_F(ZiProcesses, AFileRenamedOverANameWhileItIsOpenedHasOneEntry) {
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "open");
    const std::string p = stableFile("p.zor");
    const std::string q = stableFile("q.zor", {3});
    const int hq = ziopen(q.c_str(), 0);
    ASSERT_GE(hq, 0) << zierrno();
    int h = -1, why = 0;
    {
      // A creation opens the file exclusively once, then again to empty it.
      const RenameAtOpen renamed(q, p, create ? 2 : 1);
      h = create ? zicreat(p.c_str(), 0666, K, 120) : ziopen(p.c_str(), 0);
      why = zierrno();
      EXPECT_TRUE(renamed.came());
    }
    std::vector<int> extra = {3};
    if (create) {
      EXPECT_EQ(h, -1);
      EXPECT_EQ(why, ZI_EINUSE);
    } else {
      ASSERT_GE(h, 0) << why;
      const std::string five = record(5, K, 40), seven = record(7, K, 40);
      EXPECT_EQ(ziwrite(hq, five.data(), 40, ZI_WRITE), 0);
      std::string buf = key(5, K) + std::string(100, '#');
      EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ), 40) << zierrno();
      EXPECT_EQ(ziwrite(h, seven.data(), 40, ZI_WRITE), 0);
      EXPECT_EQ(ziclose(h), 0);
      extra = {3, 5, 7};
    }
    const std::string eight = record(8, K, 40);
    EXPECT_EQ(ziwrite(hq, eight.data(), 40, ZI_WRITE), 0);
    extra.push_back(8);
    EXPECT_EQ(ziclose(hq), 0);
    const auto report = treecheck::checkFile(p);
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_EQ(report.records, stableWith(extra));
    const int again = ziopen(p.c_str(), 0);
    ASSERT_GE(again, 0) << zierrno();
    std::vector<std::string> scanned;
    EXPECT_EQ(zitest::scanForward(again, &scanned), ZI_EEOF);
    EXPECT_EQ(scanned, stableWith(extra));
    EXPECT_EQ(ziclose(again), 0);
  }
}

}  // namespace
