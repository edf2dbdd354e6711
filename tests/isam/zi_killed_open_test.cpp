// Programs killed in the middle of an open or a close, and files renamed over a name in
// the middle of an open: whatever the killed program held of a file is found dead by the
// next program that opens it, and one file has one catalog entry whatever its names do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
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
constexpr int kStable = 600;  // the multiples of 10 below it

class Helper : public ChildProcess {
 public:
  Helper() : ChildProcess(ZI_HELPER_PATH) {}
};

class KilledOpens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir()));
    ASSERT_EQ(ziinit(), 0);
    dir = testenv::makeDir("killed_opens");
    // A helper that a fault ends fails its answers, not this process.
    previousPipe = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::signal(SIGPIPE, previousPipe);
    ziexit();
  }

  // A file holding the stable records (40 bytes each), and `extra` ones.
  std::string stableFile(const std::string& name, const std::vector<int>& extra = {}) {
    const std::string path = dir + "/" + name;
    const int h = zicreat(path.c_str(), 0666, K, 120);
    EXPECT_GE(h, 0) << zierrno();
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

  static std::vector<std::string> stableRecords(const std::vector<int>& extra = {}) {
    std::vector<int> keys(extra);
    for (int n = 0; n < kStable; n += 10) keys.push_back(n);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> records;
    for (int n : keys) records.push_back(record(n, K, 40));
    return records;
  }

  std::string dir;
  void (*previousPipe)(int) = SIG_DFL;
};

// A program is killed at each call its open of a file makes on it, plain and exclusive,
// and at each call of its close, also after another file was renamed over the one it
// closes (a pack, an extraction): another program then scans, reads, writes and deletes
// the file at the path, opens it exclusively, and finds it whole. The entry the killed
// program had claimed, or whose open it counted, is taken over, never joined as if it
// were ready and never left refusing the name.
TEST_F(KilledOpens, TheNextOpenerTakesOverWhatAKilledOpenOrCloseHeld) {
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
      std::vector<std::string> expected = stableRecords(extra);
      expected.erase(expected.begin());
      expected.push_back(record(9999, K, 30));
      EXPECT_EQ(report.records, expected);
    }
    EXPECT_TRUE(survived) << c.what << ": the call never ended";
  }
}

// A program has q.zor open; another program renames q.zor over p.zor while the first one
// opens p.zor, between its look at the name and its open of the file there. The open of
// p.zor gets the file open as q.zor, and shares its catalog entry: every write through
// either handle is in the file at the next open. A creation of p.zor at that moment
// empties nothing: the file it met is open, so it is refused as in use; and so is the
// open while another program still holds the file that p.zor named before.
TEST_F(KilledOpens, AFileRenamedOverANameWhileItIsOpenedHasOneEntry) {
  static std::string s_from, s_at;
  static int s_opensLeft = 0;
  OsFileIo io = osFileIo();
  io.open = [](const char* p, int flags) {
    if (s_at == p && --s_opensLeft == 0) ::rename(s_from.c_str(), p);
    return ::open(p, flags);
  };
  struct Case {
    const char* what;
    bool create;
    int renameAtOpen;  // of p.zor's file
    bool heldElsewhere;
    int refused;  // the call's zierrno, 0 when it opens
  };
  const Case cases[] = {
      {"open", false, 1, false, 0},
      {"open of a file another program holds", false, 1, true, ZI_EINUSE},
      {"create", true, 2, false, ZI_EINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = stableFile("p.zor");
    s_from = stableFile("q.zor", {3});
    s_at = p;
    s_opensLeft = c.renameAtOpen;
    Helper holder;
    if (c.heldElsewhere) {
      ASSERT_EQ(holder.ask("open " + p + " 0"), "0");
    }
    const int q = ziopen(s_from.c_str(), 0);
    ASSERT_GE(q, 0) << zierrno();
    setOsFileIo(&io);
    const int h = c.create ? zicreat(p.c_str(), 0666, K, 120) : ziopen(p.c_str(), 0);
    const int why = zierrno();
    setOsFileIo(nullptr);
    EXPECT_EQ(s_opensLeft, 0) << "the rename came";
    std::vector<int> extra = {3};
    if (c.refused != 0) {
      EXPECT_EQ(h, -1);
      EXPECT_EQ(why, c.refused);
    } else {
      ASSERT_GE(h, 0) << why;
      const std::string five = record(5, K, 40), seven = record(7, K, 40);
      EXPECT_EQ(ziwrite(q, five.data(), 40, ZI_WRITE), 0);
      std::string buf = key(5, K) + std::string(100, '#');
      EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ), 40) << zierrno();
      EXPECT_EQ(ziwrite(h, seven.data(), 40, ZI_WRITE), 0);
      EXPECT_EQ(ziclose(h), 0);
      extra = {3, 5, 7};
    }
    const std::string eight = record(8, K, 40);
    EXPECT_EQ(ziwrite(q, eight.data(), 40, ZI_WRITE), 0);
    extra.push_back(8);
    EXPECT_EQ(ziclose(q), 0);
    if (c.heldElsewhere) {
      EXPECT_EQ(holder.ask("close 0"), "0");
    }
    const auto report = treecheck::checkFile(p);
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_EQ(report.records, stableRecords(extra));
    const int again = ziopen(p.c_str(), 0);
    ASSERT_GE(again, 0) << zierrno();
    std::vector<std::string> scanned;
    EXPECT_EQ(zitest::scanForward(again, &scanned), ZI_EEOF);
    EXPECT_EQ(scanned, stableRecords(extra));
    EXPECT_EQ(ziclose(again), 0);
  }
}

}  // namespace
