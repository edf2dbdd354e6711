// The server role of the socket layer over loopback: listening entries, what an accept
// records about its peer, the accept time limit, a full table, and socket options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "net_support.h"
#include "zvbus/sock.h"

namespace {

using namespace nettest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int listenerPort(int index) { return GetSockControl(index)->port; }

// A client socket on 127.0.0.1 bound to a port of its own: that port, and the socket
// connected to `port`.
int connectFromKnownPort(int port, int& localPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  localPort = ntohs(sa.sin_port);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

int intOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, option, &v, &len);
  return v;
}

TEST(Accept, WithoutAListeningEntryFailsWithAReport) {
  captureEvents();
  ASSERT_NE(sockInit(), 0);
  traceThisThread();
  EXPECT_EQ(sockOpen(nullptr, 4711, 1), -1);
  EXPECT_TRUE(contains(tracedText(), "doAccept: not listening on port 4711 -- fail\n"));
  EXPECT_EQ(allEvents(), "Zor32Srv: doAccept(): not listening on port 4711 -- fail\n");
}

TEST(Accept, AcceptsRecordsThePeerAndTalks) {
  captureEvents();
  ASSERT_NE(sockInit(), 0);
  const int listener = sockListen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  const int port = listenerPort(listener);
  ZVSOCKGLOB* g = sockThreadGlobals();
  for (int round = 0; round < 2; ++round) {
    int localPort = 0;
    const int client = connectFromKnownPort(port, localPort);
    const int s = doAccept(port, 0);
    ASSERT_GE(s, 0);
    EXPECT_STREQ(g->peerAddress, "127.0.0.1");
    EXPECT_EQ(g->peerPort, localPort);  // in host byte order
    EXPECT_EQ(g->acceptedSocket, getRealSocket(s));
    EXPECT_EQ(g->lastListenEntry, GetSockControl(listener));
    EXPECT_EQ(intOption(getRealSocket(s), SOL_SOCKET, SO_KEEPALIVE), 0);
    writeAll(client, "ping");
    char buf[4];
    EXPECT_EQ(sockRecv(s, buf, sizeof buf), 4);
    EXPECT_EQ(sockSend(s, "pong", 4), 4);
    EXPECT_EQ(::recv(client, buf, sizeof buf, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(sockClose(s), 1);  // also forgets the listening entry of the thread
    EXPECT_EQ(g->lastListenEntry, nullptr);
    ::close(client);
  }
  // A listening entry is only given up, never closed: it goes on accepting.
  EXPECT_EQ(sockClose(listener), 1);
  EXPECT_EQ(GetSockControl(listener)->claimed, 0);
  int localPort = 0;
  const int client = connectFromKnownPort(port, localPort);
  const int s = sockOpen(nullptr, 0, 1);  // port 0: any listening entry not claimed
  EXPECT_GE(s, 0);
  EXPECT_EQ(g->peerPort, localPort);
  sockClose(s);
  ::close(client);
  EXPECT_EQ(allEvents(), "");
}

TEST(Accept, FindPortClaimsListeningEntries) {
  ASSERT_NE(sockInit(), 0);
  const int a = sockListen("127.0.0.1", 0);
  const int b = sockListen("127.0.0.1", 0);
  ASSERT_GE(b, 0);
  struct Case {
    int port;
    int found;
    int wantEntry;  // -1: none
  } cases[] = {
      {0, 1, a},  // the first not claimed; now claimed
      {0, 1, b},
      {0, 0, -1},                  // all claimed
      {listenerPort(a), 1, a},     // by port: found even when claimed
      {unusedPort(), 0, -1},
  };
  for (const Case& c : cases) {
    int port = c.port;
    ZVSOCKCONTROL* entry = reinterpret_cast<ZVSOCKCONTROL*>(1);
    EXPECT_EQ(ZVSockFindPort(&port, &entry), c.found) << c.port;
    EXPECT_EQ(entry, c.wantEntry < 0 ? nullptr : GetSockControl(c.wantEntry)) << c.port;
    if (c.found) {
      EXPECT_EQ(port, listenerPort(c.wantEntry));
    }
  }
  EXPECT_EQ(sockListen("::1", 0), -1);  // an IPv4 address is required
  EXPECT_EQ(sockListen(nullptr, 0), -1);
}

TEST(Accept, TimeLimitLeavesNoError) {
  ASSERT_NE(sockInit(), 0);
  const int listener = sockListen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  sockThreadGlobals()->acceptTimeoutMs = 50;
  sockSetLastError(10061);
  ASSERT_EQ(sockLastError(), 10061);
  EXPECT_EQ(doAccept(listenerPort(listener), 0), -1);
  EXPECT_EQ(sockLastError(), 0);  // the earlier error is gone too
}

TEST(Accept, FullTableClosesTheNewConnectionAndKeepsListening) {
  if (!descriptorsAtLeast(ZV_SOCK_MAX + 100)) GTEST_SKIP() << "needs more descriptors";
  captureEvents();
  ASSERT_NE(sockInit(), 0);
  const int listener = sockListen("127.0.0.1", 0);
  ASSERT_EQ(listener, 0);
  const int port = listenerPort(listener);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  for (int i = 1; i < ZV_SOCK_MAX; ++i) ASSERT_EQ(setupZVSOCKCONTROL(::dup(pair[0]), 0, 0), i);
  const size_t before = openDescriptors();
  int localPort = 0;
  const int client = connectFromKnownPort(port, localPort);
  testing::internal::CaptureStdout();
  EXPECT_EQ(doAccept(port, 0), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");  // nothing was tried on a connection that has no entry
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // our end was closed
  EXPECT_EQ(openDescriptors(), before + 1);  // only the client's own socket is new
  EXPECT_TRUE(contains(allEvents(), "setupZVSOCKCONTROL: Table full high = 1200 max = 1201"));
  ::close(client);

  EXPECT_EQ(sockClose(600), 1);
  const int next = connectFromKnownPort(port, localPort);
  EXPECT_EQ(doAccept(port, 0), 600);
  EXPECT_EQ(sockThreadGlobals()->peerPort, localPort);
  ::close(next);
  for (int i = 1; i < ZV_SOCK_MAX; ++i) sockClose(i);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(SocketOptions, SetReadBackAndReport) {
  ASSERT_NE(sockInit(), 0);
  traceThisThread();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int size = 65536;
  const uint16_t lingerHalves[2] = {1, 7};  // on, seven seconds
  struct Case {
    int level, option, length;
    const void* value;
    int result;
    const char* traced;  // a line the call traces, or null
    const char* printed;  // what the failure report starts with, or null
  } cases[] = {
      {1, 1, 4, &on, 1, nullptr, nullptr},
      {1, 2, 4, &size, 1, nullptr, nullptr},
      {2, 4, 4, &on, 1, nullptr, nullptr},
      {1, 5, 4, lingerHalves, 1, nullptr, nullptr},
      {1, 6, 4, &on, 1, nullptr, nullptr},
      {3, 1, 4, &on, 0, "getSockOptLevel: invalid level 3\n",
       "sockSetOption: >>> setsockopt OPT=1 failed <<<\n"},
      {1, 7, 4, &on, 0, "getSockOptLevel: invalid OptName 7\n",
       "sockSetOption: >>> setsockopt OPT=1 failed <<<\n"},
      {1, 7, 2, &on, 0, nullptr, "sockSetOption: >>> setsockopt OPT=... failed <<<\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(sockSetOption(c.level, c.length, c.value, fd, c.option, "OPT"), c.result)
        << c.level << "/" << c.option;
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.traced) {
      EXPECT_TRUE(contains(tracedText(), c.traced)) << c.traced;
    }
    if (c.printed) EXPECT_EQ(out.rfind(c.printed, 0), 0u) << out;
    else EXPECT_EQ(out, "");
  }
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_GE(intOption(fd, SOL_SOCKET, SO_RCVBUF), size);
  linger l{};
  socklen_t len = sizeof l;
  ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 7);
  ::close(fd);
  // An index that names no entry gives socket -1: the option fails and is reported.
  testing::internal::CaptureStdout();
  EXPECT_EQ(setKeepAlive(-1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(
                "sockSetOption: >>> setsockopt SO_KEEPALIVE=0 failed <<<\n", 0),
            0u);
}

}  // namespace
