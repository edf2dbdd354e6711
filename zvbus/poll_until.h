// Waiting on one descriptor until a deadline that signals cannot move.
//
// A wait that a signal interrupts goes on with the time that is left, never with the
// whole limit again, so a process whose timer fires every second still sees its waits
// end on time. Deadlines are on the monotonic clock: a change of the system time moves
// none of them.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace zvbus {

using WaitClock = std::chrono::steady_clock;

// The deadline `ms` milliseconds from now; a negative limit is no deadline at all.
inline WaitClock::time_point deadlineIn(int ms) {
  if (ms < 0) return WaitClock::time_point::max();
  return WaitClock::now() + std::chrono::milliseconds(ms);
}

// The milliseconds left until `deadline` (rounded up; 0 once it has passed).
inline int millisecondsLeft(WaitClock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until `events` are ready on fd or the deadline passes: 1 when ready, 0 when the
// time ran out, -1 on error (errno tells why).
inline int pollUntil(int fd, short events, WaitClock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, millisecondsLeft(deadline));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace zvbus
