// Signals that keep interrupting the calling thread, as a program with a timer and a
// signal handler sees them.
#pragma once

#include <signal.h>
#include <time.h>

namespace testenv {

// While it lives, a timer sends SIGUSR2 to the thread that made it every `periodMs`
// milliseconds, and a handler that only counts takes it, installed with SA_RESTART or
// without. The timer is stopped and the former handler put back at its end.
class Interruptions {
 public:
  Interruptions(int periodMs, bool restart);
  ~Interruptions();
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;
  // Whether the timer and the handler are in place.
  bool running() const { return running_; }
  // Signals taken so far, since the process started.
  static int taken();

 private:
  bool running_ = false;
  timer_t timer_{};
  struct sigaction saved_ {};
};

}  // namespace testenv
