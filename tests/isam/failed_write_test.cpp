// Every call's answer holds for the file as the next open finds it, whatever write of a
// run fails. A writer process runs one script of one-page and several-page changes on two
// handles and closes them, with one write of the engine's files (a write or a cut, counted
// through the OsFileIo seam) failing: that write only, or every write from it on (EIO and
// ENOSPC), or that write stopping at a 4 KiB boundary of the file as a half-done write does
// and the rest failing. The writer then ends without detaching, as a killed process does;
// a fresh process opens the file and finds every record as the answers say.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "isam/os_file.h"
#include "isam/zi.h"
#include "test_env.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;
using zitest::key;
using zitest::record;

namespace {

constexpr int K = 8;

// --- the failing writes -----------------------------------------------------------------

enum class Fault { kNone, kOnce, kFrom, kHalfOnce, kHalfFrom };
struct FaultPlan {
  Fault fault = Fault::kNone;
  long at = 0;         // the write (1, 2, ...) that fails
  int error = EIO;
};
FaultPlan g_plan;
long g_writes = 0;
bool g_failing = false;  // every write fails from now on
bool g_failNext = false; // the rest of a write stopped half-way fails

bool failThis() {
  ++g_writes;
  if (g_failing) return true;
  if (g_failNext) {
    g_failNext = false;
    return true;
  }
  if (g_plan.fault == Fault::kNone || g_writes != g_plan.at) return false;
  if (g_plan.fault == Fault::kFrom || g_plan.fault == Fault::kHalfFrom) g_failing = true;
  return true;
}

ssize_t faultyWrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (!failThis()) return ::pwrite(fd, buffer, count, offset);
  const bool half = g_plan.fault == Fault::kHalfOnce || g_plan.fault == Fault::kHalfFrom;
  const off_t boundary = (offset / 4096 + 1) * 4096;
  if (half && g_writes == g_plan.at && offset + off_t(count) > boundary) {
    // The system stops a write between two 4 KiB blocks of the file; the rest fails.
    g_failNext = true;
    return ::pwrite(fd, buffer, size_t(boundary - offset), offset);
  }
  errno = g_plan.error;
  return -1;
}

int faultyTruncate(int fd, off_t size) {
  if (failThis()) {
    errno = g_plan.error;
    return -1;
  }
  return ::ftruncate(fd, size);
}

// --- the script -------------------------------------------------------------------------

// One call of the script: a write (length > 0), a delete (length 0) or a close (key -1) of
// handle 1 or 2. Every write or delete has a key of its own. Handle 0 stands for a byte
// of page 0's header changed past the engine (as a mark that a change could not clear
// leaves it), so that the next close writes page 0.
struct Call {
  int handle;
  int key;
  int length;
  char tag;
};

struct Leaf {
  int page;
  std::vector<int> keys;
  std::vector<size_t> at;  // the records' places in the file
};

int u16le(const std::string& f, size_t at) { return uint8_t(f[at]) | uint8_t(f[at + 1]) << 8; }
int u16be(const std::string& f, size_t at) { return uint8_t(f[at]) << 8 | uint8_t(f[at + 1]); }

// The leaves of a file in key order, with their records' keys.
std::vector<Leaf> leavesOf(const std::string& file, int P) {
  std::vector<Leaf> leaves;
  const treecheck::Report r = treecheck::checkBytes(std::vector<uint8_t>(file.begin(), file.end()));
  for (uint16_t page : r.leaves) {
    Leaf leaf{page, {}, {}};
    const size_t at = size_t(page) * size_t(P);
    for (size_t e = at + 7; e < at + size_t(u16le(file, at)); e += 2 + size_t(u16be(file, e))) {
      const std::string k = file.substr(e + 2, K);
      if (k == std::string(K, '\xFF')) continue;
      leaf.keys.push_back(std::stoi(k));
      leaf.at.push_back(e);
    }
    leaves.push_back(leaf);
  }
  return leaves;
}

// Two records of a leaf (their keys): one whose shortening moves the bytes after it
// across a 4 KiB boundary of the file (written with a record), and one before it that
// lies inside one 4 KiB block (a replace of the same length is written in place alone).
// -1 when the leaf has none.
struct RecordPair {
  int crossing = -1;
  int inside = -1;
};
// Of the first leaf from `from` on that has them.
RecordPair recordPair(const std::vector<Leaf>& leaves, size_t from) {
  for (size_t l = from; l < leaves.size(); ++l) {
    const Leaf& x = leaves[l];
    const size_t end = x.at.empty() ? 0 : x.at.back() + 302;
    for (size_t i = 1; i < x.at.size(); ++i)
      if (x.at[i] / 4096 != (end - 1) / 4096 && x.at[i - 1] / 4096 == (x.at[i - 1] + 301) / 4096)
        return RecordPair{x.keys[i], x.keys[i - 1]};
  }
  return RecordPair{};
}

// One-page writes (inserts with room, replaces of the same, a shorter and a longer length,
// deletes inside a leaf), several-page changes (splits, a delete of a leaf's last record,
// a leaf emptied and freed, a split that takes the freed page back) and two closes, the
// first while the other handle keeps the file open and page 0 must be written. Around
// that close, two replaces in one leaf: the first written with a record (it crosses a
// 4 KiB boundary of the file), the second, after the close, in place alone (it lies
// inside one 4 KiB block).
std::vector<Call> scriptFor(const std::vector<Leaf>& leaves, int P) {
  const int big = std::min(2000, (P - 11) / 2);
  auto leaf = [&](size_t i) -> const Leaf& { return leaves[std::min(i, leaves.size() - 1)]; };
  std::vector<Call> s = {
      {1, leaf(1).keys[0] + 1, 300, 'n'},           // an insert with room
      {1, leaf(1).keys[1], 300, 'n'},               // a replace of the same length
      {1, leaf(2).keys[0], 100, 'n'},               // a shorter one
      {1, leaf(3).keys[1] + 1, big, 'n'},           // an insert that splits
      {1, leaf(4).keys[1], 0, 0},                   // a delete inside a leaf
      {1, leaf(5).keys.back(), 0, 0},               // a leaf's last record: its parent too
      {2, leaf(6).keys[0], 900, 'n'},               // a longer replace
  };
  const RecordPair x = recordPair(leaves, 13);
  if (x.crossing >= 0) s.push_back({1, x.crossing, 100, 'n'});
  s.push_back({0, 0, 0, 0});
  s.push_back({1, -1, 0, 0});  // the first close
  if (x.crossing >= 0) s.push_back({2, x.inside, 300, 'm'});
  const Leaf& emptied = leaf(8);
  for (int k : emptied.keys) s.push_back({2, k, 0, 0});  // the last frees the leaf
  s.push_back({2, leaf(10).keys[1] + 1, big, 'n'});      // a split that takes it again
  s.push_back({2, leaf(11).keys[2], 300, 'm'});          // a replace after it
  s.push_back({2, leaf(12).keys[0] + 1, 40, 'n'});       // an insert after it
  s.push_back({2, -1, 0, 0});                            // the last close
  return s;
}

// --- processes --------------------------------------------------------------------------

// Runs `body` in a forked child that ends without detaching from the engine (as a killed
// process ends); what it writes to its result file is returned.
std::string inChild(const std::string& resultPath, const std::function<std::string()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::string out = body();
    std::ofstream(resultPath, std::ios::trunc) << out;
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died";
  return testenv::readFile(resultPath);
}

int answerOf(int rc) { return rc == 0 ? 0 : zierrno(); }

// Attaches the calling thread and sends the engine's writes and cuts through the failing
// calls, counted from 0; false when the engine does not start.
bool startFaultyEngine() {
  if (ziinit() != 0) return false;
  static OsFileIo io;
  io = osFileIo();
  io.pwrite = faultyWrite;
  io.truncate = faultyTruncate;
  setOsFileIo(&io);
  g_writes = 0;
  return true;
}

// The writer: opens the file twice, runs the script with the plan's failing write, and
// answers each call's result (0 or zierrno) on a line.
std::string runScript(const std::string& path, const std::vector<Call>& script) {
  if (!startFaultyEngine()) return "ziinit";
  const int h[3] = {-1, ziopen(path.c_str(), 0), ziopen(path.c_str(), 0)};
  if (h[1] < 0 || h[2] < 0) return "open " + std::to_string(zierrno());
  std::ostringstream out;
  for (const Call& c : script) {
    int rc;
    if (c.handle == 0) {
      // Past the engine, and not one of the writes that fail; never over a change's mark.
      const int fd = ::open(path.c_str(), O_RDWR);
      char mark[5] = {1};
      const char one = 1;
      rc = fd >= 0 && ::pread(fd, mark, 5, 17) == 5 ? 0 : -1;
      if (rc == 0 && std::string(mark, 5) == std::string(5, '\0'))
        rc = ::pwrite(fd, &one, 1, 21) == 1 ? 0 : -1;
      if (fd >= 0) ::close(fd);
      if (rc != 0) return "poke";
    } else if (c.key < 0) {
      rc = ziclose(h[c.handle]);
    } else if (c.length == 0) {
      rc = zidelet(h[c.handle], key(c.key, K).data());
    } else {
      const std::string r = record(c.key, K, c.length, c.tag);
      rc = ziwrite(h[c.handle], r.data(), c.length, ZI_WRITE);
    }
    out << answerOf(rc) << "\n";
  }
  out << "writes " << g_writes << "\n";
  return out.str();
}

// The checker: a fresh open, every record as "key length tag", and the close's answer.
std::string readAll(const std::string& path) {
  if (ziinit() != 0) return "ziinit";
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) return "open " + std::to_string(zierrno());
  std::vector<std::string> got;
  const int end = zitest::scanForward(h, &got);
  std::ostringstream out;
  if (end != ZI_EEOF) out << "scan " << end << "\n";
  for (const std::string& r : got) {
    if (r == std::string(K, '\xFF')) continue;
    const int n = std::stoi(r.substr(0, K));
    const char tag = r.size() > size_t(K) ? char(r[K] - (n + K) % 7) : 'a';
    if (r != record(n, K, int(r.size()), tag)) out << "damaged " << n << "\n";
    else out << n << " " << r.size() << " " << tag << "\n";
  }
  const int closed = ziclose(h);
  out << "close " << answerOf(closed) << "\n";
  ziexit();
  return out.str();
}

// --- the test ---------------------------------------------------------------------------

struct Value {
  int length;
  char tag;
  bool operator==(const Value& o) const { return length == o.length && tag == o.tag; }
};

class FailedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir()));
    dir = testenv::makeDir("failedwrites");
  }

  // A file of pages of P bytes: 200 records of 300 bytes with even keys.
  std::string baseFile(int P) {
    const std::string path = dir + "/base-" + std::to_string(P) + ".zor";
    const std::string made = inChild(dir + "/made", [&]() -> std::string {
      if (ziinit() != 0) return "ziinit";
      const int h = zicreat(path.c_str(), 0666, K, (P - 11) / 2);
      if (h < 0) return "zicreat";
      for (int n = 0; n < 400; n += 2) {
        const std::string r = record(n, K, 300);
        if (ziwrite(h, r.data(), 300, ZI_INSERT) != 0) return "ziwrite";
      }
      if (ziclose(h) != 0) return "ziclose";
      ziexit();
      return "ok";
    });
    EXPECT_EQ(made, "ok");
    return testenv::readFile(path);
  }

  // Runs the script once for every write of a fault-free run, failing it as `fault` says;
  // a fresh open must agree with every answer, and a last close that answers 0 must
  // leave the file at rest (whole pages, no mark).
  void sweep(int P, Fault fault, int error) {
    const std::string base = baseFile(P);
    ASSERT_FALSE(base.empty());
    const std::vector<Leaf> leaves = leavesOf(base, P);
    ASSERT_GE(leaves.size(), 13u);
    const std::vector<Call> script = scriptFor(leaves, P);
    std::map<int, Value> before;
    for (const Leaf& l : leaves)
      for (int k : l.keys) before[k] = Value{300, 'a'};

    long writes = 0;
    for (long at = 0; at == 0 || at <= writes; ++at) {
      SCOPED_TRACE("write " + std::to_string(at));
      const std::string path = dir + "/run.zor";
      ASSERT_TRUE(testenv::writeFile(path, base));
      g_plan = FaultPlan{at == 0 ? Fault::kNone : fault, at, error};
      g_failing = g_failNext = false;
      const std::string ran = inChild(dir + "/ran", [&] { return runScript(path, script); });
      std::istringstream answers(ran);
      std::vector<int> got;
      for (size_t i = 0; i < script.size(); ++i) {
        int a = -1;
        answers >> a;
        got.push_back(a);
      }
      std::string word;
      long count = 0;
      answers >> word >> count;
      ASSERT_EQ(word, "writes") << ran;
      if (at == 0) {
        writes = count;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << "call " << i;
      }
      // A close that answers 0 leaves the file at rest: whole pages, no mark.
      const std::string left = testenv::readFile(path);
      if (got.back() == 0) {
        EXPECT_EQ(left.size() % size_t(P), 0u) << "the close answered 0 and left " << left.size() << " bytes";
        EXPECT_EQ(left.substr(17, 5), std::string(5, '\0')) << "the close answered 0 and left the mark";
      }
      std::string calls;
      for (size_t i = 0; i < got.size(); ++i) calls += " " + std::to_string(got[i]);

      // What each answer says the file holds.
      std::map<int, Value> expected = before;
      for (size_t i = 0; i < script.size(); ++i) {
        const Call& c = script[i];
        if (c.key < 0 || c.handle == 0) continue;
        if (got[i] != 0) continue;
        if (c.length == 0) expected.erase(c.key);
        else expected[c.key] = Value{c.length, c.tag};
      }
      const std::string found = inChild(dir + "/found", [&] { return readAll(path); });
      std::istringstream lines(found);
      std::map<int, Value> present;
      std::string line;
      std::string problems;
      while (std::getline(lines, line)) {
        std::istringstream in(line);
        int n = 0, length = 0;
        std::string tag;
        if (line.rfind("close", 0) == 0) {
          if (line != "close 0") problems += " [the fresh " + line + "]";
          continue;
        }
        if (!(in >> n >> length >> tag)) {
          problems += " [" + line + "]";
          continue;
        }
        present[n] = Value{length, tag[0]};
      }
      for (const auto& [k, v] : expected) {
        const auto it = present.find(k);
        if (it == present.end()) problems += " [" + std::to_string(k) + " missing]";
        else if (!(it->second == v)) problems += " [" + std::to_string(k) + " holds another record]";
      }
      for (const auto& [k, v] : present)
        if (!expected.count(k)) problems += " [" + std::to_string(k) + " present]";
      EXPECT_EQ(problems, "") << "answers:" << calls;
      const treecheck::Report report = treecheck::checkFile(path);
      EXPECT_TRUE(report.ok()) << report.text() << "answers:" << calls;
      EXPECT_EQ(testenv::readFile(path).size() % size_t(P), 0u);
      if (HasFailure()) return;
    }
    EXPECT_GT(writes, 20);
  }

  std::string dir;
};

// Page 0 written at a close that is not the last, with a record whose write fails: the
// close answers the failure. The record of another page that lies in the file there from
// an earlier write is spent before that page is written again in place, so that a kill
// then leaves nothing for the next open to write back over the later write.
TEST_F(FailedWrites, AFailedWriteOfPageZeroAtCloseLeavesNoOlderRecordLive) {
  const int P = 6144;
  const std::string base = baseFile(P);
  const RecordPair x = recordPair(leavesOf(base, P), 13);
  ASSERT_GE(x.crossing, 0);
  const std::string path = dir + "/close.zor";
  ASSERT_TRUE(testenv::writeFile(path, base));
  const std::string ran = inChild(dir + "/ran", [&]() -> std::string {
    if (!startFaultyEngine()) return "ziinit";
    g_plan = FaultPlan{};
    const int h1 = ziopen(path.c_str(), 0), h2 = ziopen(path.c_str(), 0);
    const std::string shorter = record(x.crossing, K, 100, 'n');
    const std::string same = record(x.inside, K, 300, 'm');
    std::string out = std::to_string(ziwrite(h1, shorter.data(), 100, ZI_WRITE));
    // Page 0 differs from the cache's in a header byte, so the close writes it.
    const int fd = ::open(path.c_str(), O_WRONLY);
    const char one = 1;
    if (fd < 0 || ::pwrite(fd, &one, 1, 21) != 1) return "poke";
    ::close(fd);
    g_plan = FaultPlan{Fault::kOnce, g_writes + 1, EIO};  // the record of page 0
    out += " " + std::to_string(ziclose(h1) == 0 ? 0 : zierrno());
    out += " " + std::to_string(ziwrite(h2, same.data(), 300, ZI_WRITE));
    return out;  // and the writer is killed
  });
  EXPECT_EQ(ran, "0 104 0");
  const std::string found = inChild(dir + "/found", [&] { return readAll(path); });
  EXPECT_NE(found.find(std::to_string(x.crossing) + " 100 n\n"), std::string::npos) << found;
  EXPECT_NE(found.find(std::to_string(x.inside) + " 300 m\n"), std::string::npos) << found;
}

// --- a reader beside a change that fails -------------------------------------------------

// One line from a pipe ("" at its end).
std::string lineFrom(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}
void lineTo(int fd, const std::string& line) {
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) _exit(4);
}

// The pipes to and from a child that answers lines.
struct Talk {
  int to = -1, from = -1;
  pid_t pid = -1;
};
Talk startTalking(const std::function<void(int in, int out)>& body) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    body(down[0], up[1]);
    _exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  return Talk{down[1], up[0], pid};
}

// The writer's change stops before it writes page 0 (the leaves' parent, written last):
// it says so on `g_pauseOut` and waits for a line on `g_pauseIn`; that write then fails.
int g_pauseIn = -1, g_pauseOut = -1;
bool g_marked = false;
ssize_t pausingWrite(int fd, const void* buffer, size_t count, off_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (offset == 17 && count == 5) g_marked = bytes[0] == 0x4A;
  if (g_marked && offset == 0 && count > 5) {
    lineTo(g_pauseOut, "paused");
    lineFrom(g_pauseIn);
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buffer, count, offset);
}

// A reader whose cursor stands in a leaf that a writer's split changes, and steps on while
// the split is half-way: the write of the parent then fails and the change is taken back,
// so the write answers an error. The reader must not have been given the record of that
// write. (It is: the split's leaves are written and let go before their parent, and a
// cursor's step reads a leaf without the root. A killed writer's change leaves the same
// window open.)
TEST_F(FailedWrites, DISABLED_AReaderStepsOverNoRecordOfAWriteThatFails) {
  const int P = 4096;
  const std::string base = baseFile(P);
  ASSERT_FALSE(base.empty());
  const std::string path = dir + "/reader.zor";
  ASSERT_TRUE(testenv::writeFile(path, base));
  const int big = (P - 11) / 2;  // into the first leaf, between keys 0 and 2: it splits

  Talk reader = startTalking([&](int in, int out) {
    if (ziinit() != 0) return lineTo(out, "ziinit");
    const int h = ziopen(path.c_str(), 0);
    std::string buf = key(0, K) + std::string(size_t(big), '#');
    lineTo(out, h >= 0 && ziread(h, buf.data(), int(buf.size()), ZI_EQ) > 0 ? "positioned" : "read");
    lineFrom(in);  // the writer's split is half-way
    const int n = ziread(h, buf.data(), int(buf.size()), ZI_NEXT);
    lineTo(out, n > 0 ? std::to_string(std::stoi(buf.substr(0, K))) : "-" + std::to_string(zierrno()));
  });
  ASSERT_EQ(lineFrom(reader.from), "positioned");

  Talk writer = startTalking([&](int in, int out) {
    if (ziinit() != 0) return lineTo(out, "ziinit");
    static OsFileIo io;
    io = osFileIo();
    io.pwrite = pausingWrite;
    g_pauseIn = in;
    g_pauseOut = out;
    setOsFileIo(&io);
    const int h = ziopen(path.c_str(), 0);
    const std::string r = record(1, K, big, 'n');
    const int rc = h >= 0 ? ziwrite(h, r.data(), big, ZI_WRITE) : -1;
    lineTo(out, std::to_string(answerOf(rc)));
  });
  ASSERT_EQ(lineFrom(writer.from), "paused");
  lineTo(reader.to, "step");
  const std::string stepped = lineFrom(reader.from);
  lineTo(writer.to, "fail");
  const std::string answered = lineFrom(writer.from);
  for (const Talk& t : {reader, writer}) {
    ::close(t.to);
    ::close(t.from);
    waitpid(t.pid, nullptr, 0);
  }

  EXPECT_NE(answered, "0");
  if (answered != "0") {
    EXPECT_NE(stepped, "1") << "the reader read the record of a write that failed";
  }
  const std::string found = inChild(dir + "/found", [&] { return readAll(path); });
  EXPECT_EQ(found.find("\n1 "), std::string::npos) << found;
}

// Each way of failing, on pages inside 4 KiB blocks and on pages that cross them (written
// with a page record).
struct SweepCase {
  const char* name;
  int pageSize;
  Fault fault;
  int error;
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }
class FailedWriteSweep : public FailedWrites, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(FailedWriteSweep, AFreshOpenAgreesWithEveryAnswer) {
  sweep(GetParam().pageSize, GetParam().fault, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FailedWriteSweep,
    ::testing::Values(SweepCase{"OnceP4096", 4096, Fault::kOnce, EIO},
                      SweepCase{"OnceP6144", 6144, Fault::kOnce, EIO},
                      SweepCase{"FromOnEIOP4096", 4096, Fault::kFrom, EIO},
                      SweepCase{"FromOnEIOP6144", 6144, Fault::kFrom, EIO},
                      SweepCase{"FromOnENOSPCP4096", 4096, Fault::kFrom, ENOSPC},
                      SweepCase{"FromOnENOSPCP6144", 6144, Fault::kFrom, ENOSPC},
                      SweepCase{"HalfDoneOnceP4096", 4096, Fault::kHalfOnce, EIO},
                      SweepCase{"HalfDoneOnceP6144", 6144, Fault::kHalfOnce, EIO},
                      SweepCase{"HalfDoneThenFromOnP6144", 6144, Fault::kHalfFrom, EIO}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
