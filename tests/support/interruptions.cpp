#include "interruptions.h"

#include <unistd.h>

#include <atomic>

namespace testenv {

namespace {

std::atomic<int> g_taken{0};

void count(int) { g_taken.fetch_add(1); }

}  // namespace

Interruptions::Interruptions(int periodMs, bool restart) {
  struct sigaction act {};
  act.sa_handler = count;
  act.sa_flags = restart ? SA_RESTART : 0;
  sigemptyset(&act.sa_mask);
  if (sigaction(SIGUSR2, &act, &saved_) != 0) return;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGUSR2;
  event._sigev_un._tid = gettid();
  if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
    sigaction(SIGUSR2, &saved_, nullptr);
    return;
  }
  const timespec period{periodMs / 1000, (periodMs % 1000) * 1000000L};
  const itimerspec every{period, period};
  timer_settime(timer_, 0, &every, nullptr);
  running_ = true;
}

Interruptions::~Interruptions() {
  if (!running_) return;
  // A signal the timer sent before it went is taken before timer_delete returns (the
  // thread does not block it), so the former handler never meets one.
  timer_delete(timer_);
  sigaction(SIGUSR2, &saved_, nullptr);
}

int Interruptions::taken() { return g_taken.load(); }

}  // namespace testenv
