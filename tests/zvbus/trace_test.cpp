// The trace facility: which lines pass, where they go, and that no line can overrun the
// thread's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/eventlog.h"
#include "test_env.h"
#include "zvbus/trace.h"

namespace {

void setLevels(int value) {
  for (auto& l : traceLevels.level) l.store(value);
}

std::string hexId() {
  char id[32];
  snprintf(id, sizeof id, "%lx", static_cast<unsigned long>(gettid()));
  return id;
}

TEST(Trace, DroppedByDefaultAndNoFile) {
  const std::string dir = testenv::makeDir("trc");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(tr_printf(0, "line %d\n", 1), 0);
  EXPECT_EQ(tr_printf(98, "line\n"), 0);
  EXPECT_EQ(tr_printf(-1, "forced without a buffer\n"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(Trace, LevelGateAndAreasOutsideTheTable) {
  setLevels(0);
  traceLevels.level[6] = 2;
  traceLevels.level[21] = 15;
  std::thread([] {
    ASSERT_EQ(tr_init(0), 1);
    struct Case {
      int code;
      bool passes;
    } cases[] = {
        {98, true},   // area 6, level 2
        {99, false},  // area 6, level 3
        {96, true},   {0, true},   {1, false},
        {21 * 16 + 15, true},
        {22 * 16, false},  // area 22: outside the table
        {1000 * 16, false},
        {-5, true},  // forced once the thread has a buffer
    };
    for (const Case& c : cases)
      EXPECT_EQ(tr_printf(c.code, "x\n") > 0, c.passes) << c.code;
  }).join();
}

TEST(Trace, PerThreadAndSharedFilesAndLongLines) {
  setLevels(0);
  const std::string dir = testenv::makeDir("trc");
  const std::string longText(3000, 'L');
  // A name ending in a separator: one file per thread, named after the thread id; lines
  // carry no thread id.
  std::string perThread, tid;
  std::thread([&] {
    tid = hexId();
    tr_setThreadFile((dir + "/").c_str(), 0, 1, 0);
    EXPECT_GT(tr_printf(0, "first\n"), 0);
    EXPECT_GT(tr_printf(0, "%s\n", longText.c_str()), 0);
    perThread = dir + "/" + tid + ".TRC";
  }).join();
  EXPECT_EQ(testenv::readFile(perThread), "first\n" + longText + "\n");

  // A plain name: shared, every line starts with the thread id and a colon.
  const std::string shared = dir + "/run.trc";
  std::thread([&] {
    tid = hexId();
    tr_setThreadFile(shared.c_str(), 64, 1, 0);
    ASSERT_EQ(tr_init(0), 1);  // its second line already wants the file open
    EXPECT_GT(tr_printf(0, "%s", "one\ntwo"), 0);
    EXPECT_GT(tr_printf(0, "%s\n", longText.c_str()), 0);
  }).join();  // the thread's end flushes and closes its file
  std::string got = testenv::readFile(shared);
  EXPECT_NE(got.find(tid + ":tr_init: trace initialised at "), std::string::npos) << got;
  EXPECT_NE(got.find(tid + ":one\ntwo" + longText + "\n"), std::string::npos);

  // Names of four characters or fewer always get ".TRC".
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::thread([&] {
    tr_setThreadFile(".trc", 0, 1, 0);
    tr_printf(0, "x\n");
  }).join();
  EXPECT_TRUE(std::filesystem::exists(dir + "/.trc.TRC"));
}

TEST(Trace, FailedOpenSwitchesTheTraceOff) {
  setLevels(3);
  std::thread([] {
    tr_setThreadFile((testenv::root() + "/no/such/dir/x.trc").c_str(), 0, 1, 0);
    EXPECT_EQ(tr_printf(0, "x\n"), 0);
  }).join();
  for (auto& l : traceLevels.level) EXPECT_EQ(l.load(), -1);
  std::thread([] { EXPECT_EQ(tr_init(0), 0); }).join();
}

// The trace file is opened as the bus log is: a link planted at its name is not
// followed (the trace is switched off instead), and a new file is its owner's only.
TEST(Trace, TraceFilesFollowNoLinksAndAreTheOwnersOnly) {
  const std::string dir = testenv::makeDir("trc");
  const std::string target = dir + "/target";
  ASSERT_TRUE(testenv::writeFile(target, "keep\n"));
  ASSERT_EQ(symlink(target.c_str(), (dir + "/linked.trc").c_str()), 0);
  setLevels(3);
  std::thread([&] {
    tr_setThreadFile((dir + "/linked.trc").c_str(), 0, 1, 0);
    EXPECT_EQ(tr_printf(0, "x\n"), 0);
  }).join();
  EXPECT_EQ(testenv::readFile(target), "keep\n");
  for (auto& l : traceLevels.level) EXPECT_EQ(l.load(), -1);

  setLevels(0);
  const std::string fresh = dir + "/fresh.trc";
  std::thread([&] {
    tr_setThreadFile(fresh.c_str(), 0, 1, 0);
    EXPECT_GT(tr_printf(0, "x\n"), 0);
  }).join();
  struct stat st{};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Trace, HexDumpModes) {
  setLevels(0);
  const std::string dir = testenv::makeDir("trc");
  std::string tid;
  std::thread([&] {
    tid = hexId();
    tr_setThreadFile((dir + "/").c_str(), 0, 1, 0);
    const unsigned char a[] = {0x41, 0x00, 0x7E};
    const unsigned char b[] = {0x01, 0x02, 0x03};
    const unsigned char c[] = {0x41};
    tr_hexDump(a, 3, 1);
    tr_hexDump(b, 3, 0);
    tr_hexDump(c, 1, 2);
    tr_hexDump(nullptr, 3, 0);
    unsigned char many[40];
    std::memset(many, 0xAB, sizeof many);
    tr_hexDump(many, 40, 0);
  }).join();
  std::string want = " A 00~~\n 0102 03\n 101\n Null ptr\n";
  std::string line32, line8;
  for (int i = 0; i < 16; ++i) line32 += " abab";
  for (int i = 0; i < 4; ++i) line8 += " abab";
  want += line32 + "\n" + line8 + "\n";
  EXPECT_EQ(testenv::readFile(dir + "/" + tid + ".TRC"), want);
}

TEST(Trace, DebugMessagesGoToTheTraceOrAnAlert) {
  std::string title, text;
  platform::setAlertHook([&](const std::string& t, const std::string& x) {
    title = t;
    text = x;
  });
  setLevels(0);
  const std::string dir = testenv::makeDir("trc");
  std::string tid;
  std::thread([&] {
    tid = hexId();
    dbgMessage("%s %d", std::string(300, 'm').c_str(), 1);  // cut to the message buffer
    traceLevels.level[6] = 1;
    tr_setThreadFile((dir + "/").c_str(), 0, 1, 0);
    dbgMessage("to the trace");
  }).join();
  EXPECT_EQ(title, "ZORVIK debug message - threadId " + tid);
  EXPECT_EQ(text, std::string(239, 'm'));
  EXPECT_EQ(testenv::readFile(dir + "/" + tid + ".TRC"), "to the trace\n");
  platform::setAlertHook(nullptr);
}

}  // namespace
