// Writes of one page across processes: a writer killed in the middle of a page write
// that crosses a 4 KiB boundary of the file (6144-byte pages), and a page write that
// fails. The helper program cuts the write at the boundary, as a kill there leaves it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child_process.h"
#include "isam/os_file.h"
#include "isam/zi.h"
#include "test_env.h"
#include "zi_test_util.h"

using namespace zorvik::isam;
using testchild::ChildProcess;
using zitest::key;
using zitest::record;

namespace {

constexpr int K = 8;
constexpr int kRecords = 200;  // keys 0, 2, 4, ...
constexpr int kLength = 300;

class Helper : public ChildProcess {
 public:
  Helper() : ChildProcess(ZI_HELPER_PATH) {}
};

// Every record of an open file is the one zitest::record gives for its key, length and
// tag: "" or the first that is not.
std::string damagedRecord(int h, size_t* count) {
  std::vector<std::string> got;
  if (zitest::scanForward(h, &got) != ZI_EEOF) return "scan " + std::to_string(zierrno());
  *count = 0;
  for (const std::string& r : got) {
    if (r == std::string(K, '\xFF')) continue;
    const int n = std::stoi(r.substr(0, K));
    const char tag = r.size() > size_t(K) ? char(r[K] - (n + K) % 7) : 'a';
    if (r != record(n, K, int(r.size()), tag)) return "record " + r.substr(0, K);
    ++*count;
  }
  return "";
}

// A leaf whose bytes run across a 4 KiB boundary of the file, with room for 600 more, and
// the key of its first record: read from the file's bytes (pages of `P` bytes).
struct Leaf {
  int page = 0;
  int firstKey = -1;
};
Leaf crossingLeaf(const std::string& file, int P) {
  auto u16 = [&](size_t at) { return int(uint8_t(file[at])) | int(uint8_t(file[at + 1])) << 8; };
  for (size_t p = 1; (p + 1) * size_t(P) <= file.size(); ++p) {
    const size_t at = p * size_t(P);
    const int cross = 4096 - int(at % 4096);  // the boundary's place in the page
    const int used = u16(at);
    if (file[at + 6] != 0 || used < cross + 400 || used + 600 > P) continue;
    return Leaf{int(p), std::stoi(file.substr(at + 9, K))};
  }
  return Leaf{};
}

class PageWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir()));
    ASSERT_EQ(ziinit(), 0);
    dir = testenv::makeDir("pagewrites");
  }
  void TearDown() override {
    setOsFileIo(nullptr);
    ziexit();
  }

  // A file of pages of `P` bytes holding records of kLength bytes with even keys.
  std::string baseFile(const std::string& name, int P = 6144) {
    const std::string path = dir + "/" + name;
    const int h = zicreat(path.c_str(), 0666, K, (P - 11) / 2);
    EXPECT_GE(h, 0);
    for (int n = 0; n < 2 * kRecords; n += 2) {
      const std::string r = record(n, K, kLength);
      EXPECT_EQ(ziwrite(h, r.data(), kLength, ZI_INSERT), 0);
    }
    EXPECT_EQ(ziclose(h), 0);
    return path;
  }

  std::string dir;
};

// One change of a leaf, or page 0 written at close, as a helper runs it on handle `h`.
enum class Change { kShrink, kGrow, kInsert, kDelete, kRootAtClose };
struct ChangeCase {
  const char* name;
  Change change;
  bool recordCut;  // the write cut is the page's record (past the end), not the page
};

// The commands of a change on file `path` open as handle `h` in a helper; the last one is
// the write that the tear cuts.
std::vector<std::string> commandsOf(Change change, const std::string& path, const std::string& h,
                                    const Leaf& leaf) {
  const std::string first = std::to_string(leaf.firstKey);
  switch (change) {
    case Change::kShrink: return {"put " + h + " " + first + " 100 n"};
    case Change::kGrow: return {"put " + h + " " + first + " 900 n"};
    case Change::kInsert: return {"put " + h + " " + std::to_string(leaf.firstKey + 1) + " 300 n"};
    case Change::kDelete: return {"del " + h + " " + first};
    case Change::kRootAtClose:
      // The file's page 0 made to differ from the cache's in a header byte the close
      // checks and in bytes past the root's entries, so that the close writes it whole.
      return {"poke " + path + " 21 1 1", "poke " + path + " 5000 171 8", "close " + h};
  }
  return {};
}

// A writer killed once its write of a page is in the file up to a 4 KiB boundary: the
// next open completes the page, so every record is whole and the file is, byte for byte,
// the file that the change finished and closed leaves. Killed in the write of the page's
// record instead, it leaves the file as it was before the change.
TEST_F(PageWrites, AWriteCutAtABlockBoundaryIsCompletedByTheNextOpen) {
  const ChangeCase cases[] = {
      {"shrink", Change::kShrink, false},    {"grow", Change::kGrow, false},
      {"insert", Change::kInsert, false},    {"delete", Change::kDelete, false},
      {"root", Change::kRootAtClose, false}, {"record of a grow", Change::kGrow, true},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name).substr(0, 6) + (c.recordCut ? "-record" : "");
    const std::string base = baseFile("base-" + name + ".zor");
    const std::string bytes = testenv::readFile(base);
    const Leaf leaf = crossingLeaf(bytes, 6144);
    ASSERT_GT(leaf.page, 0);
    const std::string finished = dir + "/finished-" + name + ".zor";
    const std::string torn = dir + "/torn-" + name + ".zor";
    ASSERT_TRUE(testenv::writeFile(finished, bytes));
    ASSERT_TRUE(testenv::writeFile(torn, bytes));

    std::string after;
    {
      Helper writer;
      const std::string h = writer.ask("open " + finished + " 0");
      ASSERT_GE(std::stoi(h), 0);
      for (const std::string& command : commandsOf(c.change, finished, h, leaf))
        ASSERT_EQ(writer.ask(command), "0") << command;
      if (c.change != Change::kRootAtClose) {
        ASSERT_EQ(writer.ask("close " + h), "0");
      }
      after = testenv::readFile(finished);
    }
    // The file before the change: for page 0, with the bytes the helper changes past
    // the engine (the close puts them back).
    std::string before = bytes;
    if (c.change == Change::kRootAtClose) {
      before[21] = 1;
      before.replace(5000, 8, 8, char(171));
    }
    ASSERT_TRUE(after != before) << "the change leaves the file as it was";
    {
      Helper writer;
      const std::string h = writer.ask("open " + torn + " 0");
      ASSERT_GE(std::stoi(h), 0);
      const std::vector<std::string> commands = commandsOf(c.change, torn, h, leaf);
      for (size_t i = 0; i + 1 < commands.size(); ++i) ASSERT_EQ(writer.ask(commands[i]), "0");
      ASSERT_EQ(writer.ask(c.recordCut ? "tearend" : "tear"), "ok");
      // The helper dies in the write: no answer.
      EXPECT_EQ(writer.ask(commands.back()), "");
    }
    const int h = ziopen(torn.c_str(), 0);
    ASSERT_GE(h, 0) << zierrno();
    size_t count = 0;
    EXPECT_EQ(damagedRecord(h, &count), "");
    EXPECT_EQ(ziclose(h), 0);
    if (c.recordCut)
      EXPECT_TRUE(testenv::readFile(torn) == before) << "the file is not the one before the change";
    else
      EXPECT_TRUE(testenv::readFile(torn) == after) << "the file is not the one the change leaves";
  }
}

// A writer killed in a cut page write while another process waits for the page: the
// waiting process takes the dead writer's pages over, completes the page and reads every
// record whole.
TEST_F(PageWrites, AProcessWaitingOnAWriterKilledInACutWriteReadsWholeRecords) {
  const std::string path = baseFile("waited.zor");
  const Leaf leaf = crossingLeaf(testenv::readFile(path), 6144);
  ASSERT_GT(leaf.page, 0);
  const int watcher = ziopen(path.c_str(), 0);  // the file stays open through the kill
  ASSERT_GE(watcher, 0);
  Helper writer;
  const std::string wh = writer.ask("open " + path + " 0");
  ASSERT_EQ(writer.ask("tearwait"), "ok");
  ASSERT_EQ(writer.ask("put " + wh + " " + std::to_string(leaf.firstKey) + " 100 n"), "torn");
  Helper reader;
  reader.send("whole " + path);
  writer.kill();
  EXPECT_EQ(reader.readLine(), "ok " + std::to_string(kRecords));
  std::string buf = key(leaf.firstKey, K) + std::string(400, '#');
  EXPECT_EQ(ziread(watcher, buf.data(), int(buf.size()), ZI_EQ), 100);
  EXPECT_EQ(ziclose(watcher), 0);
}

// A page write that fails (nothing of it reached the file): the call fails, and neither
// another process nor the next open sees its change.
enum class Fails { kInPlace, kRecord };
Fails g_fails = Fails::kInPlace;
int64_t g_pagesEnd = 0;
ssize_t failingWrite(int fd, const void* buffer, size_t count, off_t offset) {
  if ((g_fails == Fails::kInPlace) == (offset < g_pagesEnd)) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buffer, count, offset);
}

TEST_F(PageWrites, AFailedPageWriteLeavesTheRecordAsItWasForEveryProcess) {
  struct Case {
    const char* name;
    int pageSize;
    Fails fails;
  } const cases[] = {
      {"4096, in place", 4096, Fails::kInPlace},
      {"6144, in place after its record", 6144, Fails::kInPlace},
      {"6144, its record", 6144, Fails::kRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = baseFile("failed-" + std::to_string(c.pageSize) + "-" +
                                      std::to_string(int(c.fails)) + ".zor", c.pageSize);
    const Leaf leaf = crossingLeaf(testenv::readFile(path), c.pageSize);
    const int n = leaf.page > 0 ? leaf.firstKey : 100;
    const int h = ziopen(path.c_str(), 0);
    ASSERT_GE(h, 0);
    g_fails = c.fails;
    g_pagesEnd = int64_t(testenv::readFile(path).size());
    OsFileIo io = osFileIo();
    io.pwrite = failingWrite;
    setOsFileIo(&io);
    const std::string changed = record(n, K, 100, 'n');
    EXPECT_EQ(ziwrite(h, changed.data(), 100, ZI_WRITE), -1);
    setOsFileIo(nullptr);

    Helper other;
    const std::string oh = other.ask("open " + path + " 0");
    EXPECT_EQ(other.ask("length " + oh + " " + std::to_string(n)), std::to_string(kLength));
    std::string buf = key(n, K) + std::string(400, '#');
    EXPECT_EQ(ziread(h, buf.data(), int(buf.size()), ZI_EQ), kLength);
    EXPECT_EQ(other.ask("close " + oh), "0");
    EXPECT_EQ(ziclose(h), 0);
    const int again = ziopen(path.c_str(), 0);
    ASSERT_GE(again, 0);
    EXPECT_EQ(ziread(again, buf.data(), int(buf.size()), ZI_EQ), kLength);
    EXPECT_EQ(ziclose(again), 0);
  }
}

}  // namespace
