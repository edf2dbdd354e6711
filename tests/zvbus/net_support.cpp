// What the socket-layer tests share; see net_support.h.
#include "net_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/eventlog.h"
#include "test_env.h"
#include "zvbus/trace.h"

namespace nettest {

namespace {

// Flattened event texts, filled in by the sink from any thread.
std::mutex g_eventsMutex;
std::vector<std::string> g_events;
// Thread-local, so each test thread reads only its own trace files.
thread_local std::string t_traceDir;

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

}  // namespace

// Listens on loopback at a port the kernel picks, kept in port_. A thread accepts connections and
// hands each to serve_ in turn on that same thread, until accept fails.
Peer::Peer(std::function<void(int)> serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd_, 4096), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve_(c);
    }
  });
}

// shutdown makes the blocked accept4 fail, so the thread ends and join returns; the descriptor is
// closed only after that.
Peer::~Peer() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

// Returns a connected descriptor, or -1 after closing the socket when connect fails.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a signal; a short send
  // fails the test.
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Gets a free port from the kernel by binding to port 0, reads the port back, then lets the socket
// go.
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(sa.sin_port);
}

void captureEvents() {
  {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.clear();
  }
  // Each text of a report becomes one "source: text" entry, so a report with two texts adds two
  // entries.
  platform::setEventSink([](const platform::EventReport& r) {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    for (const auto& s : r.strings) g_events.push_back(r.source + ": " + s);
  });
}

std::string allEvents() {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  std::string out;
  for (const auto& e : g_events) out += e + "\n";
  return out;
}

void traceThisThread() {
  // Turns every trace level up to 15 and sends this thread's trace into a fresh directory.
  for (auto& l : traceLevels.level) l.store(15);
  t_traceDir = testenv::makeDir("trace");
  tr_setThreadFile((t_traceDir + "/").c_str(), 0, 1, 0);
}

std::string tracedText() {
  // Flushes first so pending trace text reaches the disk, then joins the contents of every file in
  // the directory.
  tr_flush(1);
  std::string out;
  for (auto& f : std::filesystem::directory_iterator(t_traceDir))
    out += testenv::readFile(f.path().string());
  return out;
}

size_t openDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Raises the soft descriptor limit toward n, but no higher than the hard limit, and reports
// whether it now reaches n.
bool descriptorsAtLeast(size_t n) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < n) {
    rl.rlim_cur = rl.rlim_max < n ? rl.rlim_max : n;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= n;
}

}  // namespace nettest
