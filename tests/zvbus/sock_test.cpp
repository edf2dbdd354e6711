// The socket layer over loopback: the table's entries, sends and receives with their
// time limits, a peer that goes away, and the failure reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "interruptions.h"
#include "net_support.h"
#include "zvbus/sock.h"

namespace {

using namespace nettest;

TEST(Sock, EntriesAreReusedLowestFirst) {
  std::vector<int> held;
  std::mutex m;
  Peer peer([&](int c) {
    std::lock_guard<std::mutex> lock(m);
    held.push_back(c);
  });
  ASSERT_EQ(sockInit(), ZV_CAP_PLAIN);
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 0);
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 1);
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 2);
  EXPECT_EQ(sockClose(1), 1);
  EXPECT_EQ(sockClose(1), 0);  // already free: the socket is closed once
  EXPECT_EQ(sockClose(0), 1);
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 0);
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 1);
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 3);
  EXPECT_EQ(sockClose(-1), 0);
  EXPECT_EQ(sockClose(999), 0);
  // The secure layer does not pass its start-up here, and no entry listens.
  EXPECT_EQ(typedSockOpen("127.0.0.1", peer.port(), 1, 0), -1);
  EXPECT_EQ(sockOpen(nullptr, peer.port(), 1), -1);
  for (int i : {0, 1, 2, 3}) sockClose(i);
  std::lock_guard<std::mutex> lock(m);
  for (int c : held) ::close(c);
}

TEST(Sock, SendAndReceive) {
  // The peer answers what it receives, then follows the script of each case.
  Peer peer([](int c) {
    char buf[16];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(c);
      return;
    }
    std::string what(buf, static_cast<size_t>(n));
    if (what == "full") writeAll(c, std::string(100, 'a'));
    if (what == "short") {
      writeAll(c, std::string(60, 'b'));
      ::recv(c, buf, sizeof buf, 0);  // stays open, sends no more, until the client closes
    }
    if (what == "close") writeAll(c, std::string(60, 'c'));
    if (what == "pieces")
      for (int i = 0; i < 10; ++i) writeAll(c, std::string(10, 'd'));
    ::close(c);
  });
  ASSERT_NE(sockInit(), 0);
  sockThreadGlobals()->nextReadTimeoutMs = 200;  // the default is 30 s
  struct Case {
    const char* script;
    int want;
  } cases[] = {{"full", 100}, {"pieces", 100}, {"short", 60}, {"close", ZV_SOCK_LOST}};
  for (const Case& c : cases) {
    int s = sockOpen("127.0.0.1", peer.port(), 0);
    ASSERT_GE(s, 0);
    const int len = static_cast<int>(std::strlen(c.script));
    EXPECT_EQ(sockSend(s, c.script, len), len);
    char buf[100];
    EXPECT_EQ(sockRecv(s, buf, sizeof buf), c.want) << c.script;
    EXPECT_EQ(sockRecv(s, buf, 0), 0);
    EXPECT_EQ(sockSend(s, buf, 0), 0);
    sockClose(s);
  }
  char buf[4];
  EXPECT_EQ(sockRecv(-1, buf, sizeof buf), -1);
  EXPECT_EQ(sockRecv(1100, buf, sizeof buf), -1);
  EXPECT_EQ(sockSend(-1, "x", 1), -1);
}

TEST(Sock, PeerThatGoesAwayDuringASendIsALostConnection) {
  captureEvents();
  Peer peer([](int c) {
    linger l{1, 0};  // close with a reset
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
  });
  ASSERT_NE(sockInit(), 0);
  int s = sockOpen("127.0.0.1", peer.port(), 0);
  ASSERT_GE(s, 0);
  const std::string block(1 << 16, 'x');
  int result = 0;
  for (int i = 0; i < 1000 && result >= 0; ++i)
    result = sockSend(s, block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(result, -1);  // and the process is still here: no SIGPIPE
  EXPECT_EQ(sockLastError(), ZV_SOCK_LOST);
  EXPECT_EQ(allEvents(), "");  // a lost connection is not reported
  sockClose(s);
}

// A limit holds however often signals interrupt the thread, with a handler installed
// without SA_RESTART or with it: a receive whose peer falls silent, and a send to a peer
// that reads nothing, each end within their limit.
TEST(Sock, SignalsDoNotStretchTheLimits) {
  captureEvents();
  std::vector<int> held;  // the peer's ends: they send 60 bytes, then nothing, and read nothing
  std::mutex m;
  Peer peer([&](int c) {
    writeAll(c, std::string(60, 'b'));
    std::lock_guard<std::mutex> lock(m);
    held.push_back(c);
  });
  ASSERT_NE(sockInit(), 0);
  ZVSOCKGLOB* g = sockThreadGlobals();
  const int savedNext = g->nextReadTimeoutMs;
  g->nextReadTimeoutMs = 1000;
  const std::string block(1 << 20, 'x');
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with SA_RESTART" : "without SA_RESTART");
    const int s = sockOpen("127.0.0.1", peer.port(), 0);
    ASSERT_GE(s, 0);
    const int taken = testenv::Interruptions::taken();
    {
      testenv::Interruptions signals(100, restart);
      ASSERT_TRUE(signals.running());
      auto started = std::chrono::steady_clock::now();
      char buf[100];
      EXPECT_EQ(sockRecv(s, buf, sizeof buf), 60);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
      // Each send has its second; the one that finds the peer's buffers full fails.
      started = std::chrono::steady_clock::now();
      int sent = 0;
      for (int i = 0; i < 256 && sent >= 0; ++i)
        sent = sockSendWithin(s, block.data(), static_cast<int>(block.size()), 1000);
      EXPECT_EQ(sent, -1);
      EXPECT_EQ(sockLastError(), 10060);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    EXPECT_GE(testenv::Interruptions::taken() - taken, 10);
    sockClose(s);
  }
  g->nextReadTimeoutMs = savedNext;
  std::lock_guard<std::mutex> lock(m);
  for (int c : held) ::close(c);
}

TEST(Sock, RefusedConnectionIsReportedAndTakesNoEntry) {
  captureEvents();
  ASSERT_NE(sockInit(), 0);
  const int port = unusedPort();
  testing::internal::CaptureStdout();
  EXPECT_EQ(sockOpen("127.0.0.1", port, 0), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sockLastError(), 10061);
  EXPECT_EQ(sockLastError(), 10061);  // stays the answer until another error
  const std::string report = "doConnect: connect failed: Host '127.0.0.1', port " +
                             std::to_string(port) +
                             "\n last WIN32 error 111 / winsock error 10061: Connection refused\n";
  EXPECT_EQ(out, report);
  EXPECT_EQ(allEvents(), "Zor32Srv: " + report + "\n");
  Peer peer([](int c) { ::close(c); });
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 0);  // entry 0 was never taken
  sockClose(0);
}

TEST(Sock, FullTableRefusesWithoutLeaking) {
  if (!descriptorsAtLeast(3000)) GTEST_SKIP() << "needs 3000 descriptors";
  captureEvents();
  std::vector<int> held;
  std::mutex m;
  Peer peer([&](int c) {
    std::lock_guard<std::mutex> lock(m);
    held.push_back(c);
  });
  ASSERT_NE(sockInit(), 0);
  auto accepted = [&] {
    std::lock_guard<std::mutex> lock(m);
    return held.size();
  };
  for (int i = 0; i < ZV_SOCK_MAX; ++i) ASSERT_EQ(sockOpen("127.0.0.1", peer.port(), 0), i);
  while (accepted() < static_cast<size_t>(ZV_SOCK_MAX)) std::this_thread::yield();
  const size_t before = openDescriptors();
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), -1);
  // The refused connection was made, so the peer gets its end; ours is closed again.
  while (accepted() < static_cast<size_t>(ZV_SOCK_MAX) + 1) std::this_thread::yield();
  EXPECT_EQ(openDescriptors(), before + 1);
  EXPECT_NE(allEvents().find("setupZVSOCKCONTROL: Table full high = 1200 max = 1201"),
            std::string::npos);
  EXPECT_EQ(sockClose(700), 1);
  EXPECT_EQ(sockOpen("127.0.0.1", peer.port(), 0), 700);
  for (int i = 0; i < ZV_SOCK_MAX; ++i) sockClose(i);
  std::lock_guard<std::mutex> lock(m);
  for (int c : held) ::close(c);
}

TEST(Sock, HostAddresses) {
  struct Case {
    const char* name;
    int size;
    int result;
    const char* out;
  } cases[] = {
      {"127.0.0.1", 16, 1, "127.0.0.1"},
      {"127.1", 16, 1, "127.0.0.1"},
      {"255.255.255.255", 16, 0, ""},
      {"127.0.0.1", 4, 1, "127"},
  };
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(sockGetHostAddress(c.name, out, c.size), c.result) << c.name;
    EXPECT_STREQ(out, c.out) << c.name;
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  char want[16] = {}, got[16] = {};
  if (sockGetHostAddress(host, want, sizeof want)) {
    EXPECT_EQ(sockGetHostAddress("localhost", got, sizeof got), 1);
    EXPECT_STREQ(got, want);  // the local names stand for this machine's own name
  }
}

TEST(Sock, ErrorNumbersAndNames) {
  struct Case {
    int err;
    int wsa;
    const char* name;
  } cases[] = {
      {ECONNREFUSED, 10061, "Connection refused"},
      {ECONNRESET, 10054, "Connection reset by peer"},
      {EPIPE, 10054, "Connection reset by peer"},
      {EINPROGRESS, 10036, "Operation now in progress"},
      {ETIMEDOUT, 10060, "Connection timed out"},
      {EWOULDBLOCK, 10035, "Operation would block"},
      {0, 0, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sockErrorFromErrno(c.err), c.wsa) << c.err;
    EXPECT_STREQ(sockErrorName(c.wsa), c.name) << c.wsa;
  }
  EXPECT_STREQ(sockErrorName(11001), "Host not found");
  ASSERT_NE(sockInit(), 0);
  sockSetLastError(10054);
  EXPECT_EQ(sockLastError(), ZV_SOCK_LOST);
  sockSetLastError(10036);
  EXPECT_EQ(sockLastError(), ZV_SOCK_IN_PROGRESS);
}

}  // namespace
