// The bus log: written only into an existing file of this user, line by line as the
// format asks, each buffer whole even when several threads write at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_env.h"
#include "zvbus/buslog.h"

namespace {

// Path of the bus log inside the test temp directory; each test sets up, or removes, whatever sits
// at this path before it writes.
std::string logPath() { return testenv::tmpdir() + "/zvbus.log"; }

// Runs f on a fresh thread and waits for it, so the log state a thread keeps for itself starts
// over, as when logEnabled() reads 1 before the first write.
template <typename F>
void onNewThread(F f) {
  std::thread(f).join();
}

// The prefix the log puts before a thread's text is its id in lowercase hex followed by ": ", so
// id 4660 gives "1234: ".
std::string prefixOf(pid_t tid) {
  char p[32];
  snprintf(p, sizeof p, "%lx: ", static_cast<unsigned long>(tid));
  return p;
}

// With no file at the path, the write returns 0 and logEnabled then reads 0 for that thread only;
// the check outside the thread shows that nothing was created.
TEST(BusLog, NeverCreatedAndOffForTheThreadWhenAbsent) {
  onNewThread([] {
    EXPECT_EQ(logEnabled(), 1);
    EXPECT_EQ(logWrite("hello\n", -1), 0);
    EXPECT_EQ(logEnabled(), 0);
  });
  EXPECT_FALSE(std::filesystem::exists(logPath()));
}

TEST(BusLog, OnlyARegularFileOfThisUserThatIsNotALink) {
  const std::string target = testenv::makeDir("t") + "/target";
  ASSERT_TRUE(testenv::writeFile(target, ""));
  // A symlink to a real file is not followed, so its target stays empty.
  ASSERT_EQ(symlink(target.c_str(), logPath().c_str()), 0);
  onNewThread([] { EXPECT_EQ(logWrite("via link\n", -1), 0); });
  EXPECT_EQ(testenv::readFile(target), "");
  std::remove(logPath().c_str());

  ASSERT_EQ(mkfifo(logPath().c_str(), 0600), 0);
  onNewThread([] { EXPECT_EQ(logWrite("to a fifo\n", -1), 0); });  // must not block
  std::remove(logPath().c_str());

  // The owner check can only be exercised as root, which can hand the file to another id; other
  // users skip this case.
  if (geteuid() == 0) {
    ASSERT_TRUE(testenv::writeFile(logPath(), ""));
    ASSERT_EQ(chown(logPath().c_str(), 65534, 65534), 0);
    onNewThread([] { EXPECT_EQ(logWrite("to another user\n", -1), 0); });
    EXPECT_EQ(testenv::readFile(logPath()), "");
  }
}

TEST(BusLog, BytesOnDisk) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // with P for the prefix
  } cases[] = {
      {"two lines share a prefix", "a\nb\n", "Pa\r\nb\r\n"},
      {"CR LF kept", "x\r\n", "Px\r\n"},
      {"lone LF stays bare", "\n", "P\n"},
      {"empty text writes the prefix", "", "P"},
      {"no line end", "tail", "Ptail"},
  };
  // Each case gets a fresh empty file and a fresh thread, so every run begins with the header
  // lines. A 'P' in want becomes the thread's prefix, so "a\nb\n" must read prefix + "a\r\nb\r\n":
  // only the first line is prefixed, and LF becomes CR LF except for a lone "\n".
  for (const Case& c : cases) {
    ASSERT_TRUE(testenv::writeFile(logPath(), ""));
    pid_t tid = 0;
    onNewThread([&] {
      tid = gettid();
      EXPECT_EQ(logWrite(c.text.c_str(), static_cast<int>(c.text.size())), 1);
    });
    const std::string p = prefixOf(tid);
    std::string want;
    for (char ch : c.want) want += ch == 'P' ? p : std::string(1, ch);
    std::string got = testenv::readFile(logPath());
    // The thread's first write puts a bare line and the header line in front.
    ASSERT_EQ(got.rfind(p + "\n" + p + "logOpen: threadId 0x", 0), 0u) << c.what;
    // The header line ends at the first CR LF; everything after it is this case's own output.
    size_t header = got.find("\r\n");
    ASSERT_NE(header, std::string::npos);
    EXPECT_EQ(got.substr(header + 2), want) << c.what;
  }
}

TEST(BusLog, LongTextIsCutIntoBuffersWithoutLosingBytes) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(testenv::writeFile(logPath(), ""));
  onNewThread([&] {
    logOpen(logPath().c_str());  // explicit path: no prefix
    testenv::writeFile(logPath(), "");  // drop the header lines
    EXPECT_EQ(logWrite(text.c_str(), -1), 1);
  });
  std::string got = testenv::readFile(logPath());
  // Buffers of 254 bytes of text at most, each cut one ending in CR LF.
  ASSERT_EQ(got.size(), 600u + 2 * 2);
  // The 600 bytes are cut into 254 + 254 + 92, so the two CR LFs sit at offsets 254 and 510, and
  // the last part, taken from text offset 508, starts at 512.
  EXPECT_EQ(got.substr(0, 254), text.substr(0, 254));
  EXPECT_EQ(got.substr(254, 2), "\r\n");
  EXPECT_EQ(got.substr(256, 254), text.substr(254, 254));
  EXPECT_EQ(got.substr(510, 2), "\r\n");
  EXPECT_EQ(got.substr(512), text.substr(508));
}

TEST(BusLog, ThreadsWriteWholeLines) {
  ASSERT_TRUE(testenv::writeFile(logPath(), ""));
  const std::string line(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each call passes 201 bytes, which fit in one buffer, so a line broken up by another thread
      // would show up as a body that is not exactly 200 x's plus CR LF.
      for (int i = 0; i < 200; ++i) logWrite((line + "\n").c_str(), -1);
    });
  for (auto& t : threads) t.join();
  std::string got = testenv::readFile(logPath());
  size_t lines = 0, pos = 0;
  while (pos < got.size()) {
    size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string l = got.substr(pos, end + 1 - pos);
    size_t colon = l.find(": ");
    ASSERT_NE(colon, std::string::npos) << l;
    std::string body = l.substr(colon + 2);
    // The bare lines and logOpen headers from each thread's first write are skipped, so only the 8
    // x 200 written lines are counted.
    if (body != "\n" && body.rfind("logOpen:", 0) != 0) {
      EXPECT_EQ(body, line + "\r\n");
      ++lines;
    }
    pos = end + 1;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

TEST(BusLog, DumpsAndErrnoLeftAlone) {
  ASSERT_TRUE(testenv::writeFile(logPath(), ""));
  onNewThread([] {
    logOpen(logPath().c_str());
    testenv::writeFile(logPath(), "");
    const unsigned char bytes[] = {0x41, 0x00, 0x7E, 0x20, 0x01, 0x02};
    // errno is set before the dumps so the check afterwards shows that the dumps leave it
    // unchanged.
    errno = EBADF;
    logHexDump(bytes, 3, 1);
    logHexDump(bytes + 3, 3, 0);
    logHexDump(bytes, 2, '.');
    // A null pointer writes a "Null ptr" line instead of reading any bytes.
    logHexDump(nullptr, 4, 1);
    EXPECT_EQ(errno, EBADF);
  });
  EXPECT_EQ(testenv::readFile(logPath()),
            " A 00~~\r\n"
            " 2001 02\r\n"
            " A 00\r\n"
            " Null ptr\r\n");
}

}  // namespace
