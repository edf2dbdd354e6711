// What the socket-layer tests share: a loopback peer, captured event reports, the
// calling thread's trace in a file, and descriptor counts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace nettest {

// A listener on 127.0.0.1 that hands every accepted connection to `serve` on its own
// thread, in order.
class Peer {
 public:
  explicit Peer(std::function<void(int)> serve);
  ~Peer();
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A socket connected to 127.0.0.1:port, or -1.
int connectTo(int port);
void writeAll(int fd, const std::string& s);
// A loopback port where nothing listens.
int unusedPort();

// Sends every event report to a list the test reads back, one line per text; the list
// starts empty.
void captureEvents();
std::string allEvents();

// Writes the calling thread's trace, every area at every level, to a file of its own;
// tracedText() gives what it has written so far.
void traceThisThread();
std::string tracedText();

size_t openDescriptors();
// Raises the descriptor limit to at least n: false when the system does not allow it.
bool descriptorsAtLeast(size_t n);

}  // namespace nettest
