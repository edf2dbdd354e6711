// Page latches: one 32-bit latch word per buffer, changed by compare-and-exchange and
// slept on with a futex that is shared between processes.
#include "isam/page_latch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

#include "isam/isam_handle.h"
#include "isam/process_table.h"
#include "platform/process.h"

namespace zorvik::isam {
namespace {

// Latch word: low half = the state flags (its top four bits) and the shared count, high
// half = the acquiring count and the waiters bit.
constexpr uint32_t SHARED_COUNT_MASK = 0x0fff;
constexpr uint32_t ACQ_ONE = 0x10000;
constexpr uint32_t ACQ_COUNT_MASK = 0x7fff0000;
constexpr uint32_t WAITERS = 0x80000000;

std::atomic_ref<uint32_t> word(PageBuffer* b) { return std::atomic_ref<uint32_t>(b->latchWord); }
std::atomic_ref<int32_t> holder(PageBuffer* b) { return std::atomic_ref<int32_t>(b->latchHolder); }
std::atomic_ref<uint32_t> version(PageBuffer* b) { return std::atomic_ref<uint32_t>(b->latchVersion); }

// How long a waiter sleeps before it looks whether the exclusive holder still exists.
constexpr long kHolderCheckNs = 100L * 1000 * 1000;

std::atomic<DeadHolderHandler> g_deadHolderHandler{nullptr};
std::atomic<SharedCountSeam> g_sharedCountSeam{nullptr};

void sharedCountSeam(int step) {
  if (SharedCountSeam seam = g_sharedCountSeam.load(std::memory_order_relaxed)) seam(step);
}

// The buffer the calling thread has marked acquiring since it found it in its bucket.
thread_local const PageBuffer* t_marked = nullptr;

// Sleeps while the word holds `expected`; false when the wait timed out.
bool futexWait(uint32_t* addr, uint32_t expected) {
  // A shared (not private) futex: the word lives in a mapping shared by processes.
  struct timespec timeout {0, kHolderCheckNs};
  const long r = syscall(SYS_futex, addr, FUTEX_WAIT, expected, &timeout, nullptr, 0);
  return !(r != 0 && errno == ETIMEDOUT);
}

void futexWakeAll(uint32_t* addr) {
  syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Adds one acquiring thread to w.
uint32_t withAcquiring(uint32_t w) { return (w + ACQ_ONE) | LATCH_ACQUIRING; }

// Removes one acquiring thread from w.
uint32_t withoutAcquiring(uint32_t w) {
  if ((w & ACQ_COUNT_MASK) == 0) return w;
  w -= ACQ_ONE;
  if ((w & ACQ_COUNT_MASK) == 0) w &= ~static_cast<uint32_t>(LATCH_ACQUIRING);
  return w;
}

// Sleeps until the word changes from w, after announcing the wait. Returns at once when
// the word changed before the waiters bit could be set. A wait that lasts looks at the
// exclusive holder: a dead one is handed to the dead-holder handler. False when the
// handler leaves the dead holder to another process: the wait is given up.
bool sleepOn(PageBuffer* b, uint32_t w) {
  // While it sleeps the thread's record names the latch and its acquisitions of it (its
  // own, and the mark of the fetch that found the buffer), so that they are given back
  // should its process be killed meanwhile; noted before the wait is announced.
  noteSleeping(b->latchNumber, t_marked == b ? 2 : 1);
  if (!(w & WAITERS)) {
    if (!word(b).compare_exchange_weak(w, w | WAITERS)) {
      noteAwake();
      return true;
    }
    w |= WAITERS;
  }
  const bool woken = futexWait(&b->latchWord, w);
  noteAwake();
  if (woken) return true;
  // Shared holders are noted per thread: those of dead processes are given back.
  if (w & SHARED_COUNT_MASK) releaseDeadProcessHolds();
  if (pageLatchDeadHolder(b) == 0) return true;
  if (DeadHolderHandler handler = g_deadHolderHandler.load()) return handler(b);
  return true;
}

std::atomic_ref<uint64_t> owner(PageBuffer* b) { return std::atomic_ref<uint64_t>(b->latchOwner); }

// The calling thread's owner word: its id and the tag of its start.
uint64_t myOwner(int32_t me) {
  thread_local int32_t cachedId = 0;
  thread_local uint64_t cached = 0;
  if (cachedId != me) {
    cached = (uint64_t(uint16_t(platform::processStartTag(me)) + 1u) << 32) | uint32_t(me);
    cachedId = me;
  }
  return cached;
}

// Stores nw in place of w; wakes every sleeper when w announced waiters and nw clears
// them. Returns false when the word changed meanwhile.
bool publish(PageBuffer* b, uint32_t& w, uint32_t nw) {
  if (!word(b).compare_exchange_weak(w, nw)) return false;
  if ((w & WAITERS) && !(nw & WAITERS)) futexWakeAll(&b->latchWord);
  return true;
}

bool ownerDead(uint64_t o) {
  if (o == 0) return false;
  const int32_t tid = int32_t(uint32_t(o));
  const uint16_t tag = uint16_t((o >> 32) - 1);
  return !platform::processAlive(tid, tag);
}

// Waits between tries for a word that another thread holds for a few instructions only
// (the claim on a shared count, the owner word of a writer on its way to the exclusive
// bit): a spin at first, giving up the processor now and then, and after that a sleep
// that doubles up to a millisecond, as a waiter for a held latch sleeps. A holder that is
// stopped there (SIGSTOP, a debugger) thus costs its waiters next to no processor time;
// they go on once it does. lookNow() tells when to look whether the holder still exists
// (a system call): every 256th try while spinning, every 64th while sleeping.
class BackOff {
 public:
  void pause() {
    ++tries_;
    if (tries_ <= kSpins) {
      if (tries_ % 16 == 0) std::this_thread::yield();
      return;
    }
    struct timespec delay {0, delayNs_};
    nanosleep(&delay, nullptr);
    if (delayNs_ < kLongestNs) delayNs_ = std::min(2 * delayNs_, kLongestNs);
  }
  bool lookNow() const { return tries_ <= kSpins ? tries_ % 256 == 255 : tries_ % 64 == 0; }

 private:
  static constexpr unsigned kSpins = 1024;
  static constexpr long kLongestNs = 1000L * 1000;
  unsigned tries_ = 0;
  long delayNs_ = 16L * 1000;
};

std::atomic_ref<uint64_t> claim(PageBuffer* b) { return std::atomic_ref<uint64_t>(b->shareClaim); }
std::atomic_ref<uint64_t> change(PageBuffer* b) { return std::atomic_ref<uint64_t>(b->shareChange); }

constexpr int kChangeCountShift = 52;
constexpr uint64_t kPlanMask = (uint64_t(1) << kChangeCountShift) - 1;

// With the claim held: puts right a change that a dead claimant left under way. Only the
// claimant changes the shared count, so a count other than the one written down means
// the word took the change. The change is kept until its record is right, so that a
// thread killed while it puts it right leaves it to the next.
void settleChange(PageBuffer* b) {
  const uint64_t c = change(b).load();
  if (c == 0) return;
  const uint32_t count = word(b).load() & SHARED_COUNT_MASK;
  applySharedHold(b->latchNumber, c & kPlanMask, count != uint32_t(c >> kChangeCountShift));
  change(b).store(0);
}

// Takes the buffer's claim on its shared count, taking over one whose owner is dead.
void claimSharedCount(PageBuffer* b, uint64_t mine) {
  for (BackOff backOff;; backOff.pause()) {
    uint64_t o = 0;
    if (claim(b).compare_exchange_strong(o, mine, std::memory_order_acquire)) return;
    // A claim is held for a few instructions: its owner is looked at only now and then.
    if (backOff.lookNow() && ownerDead(o) && claim(b).compare_exchange_strong(o, mine)) {
      settleChange(b);
      return;
    }
  }
}

// Both are plain stores: the next claimant's compare-and-exchange orders them.
void unclaimSharedCount(PageBuffer* b) {
  change(b).store(0, std::memory_order_relaxed);
  claim(b).store(0, std::memory_order_release);
}

// Changes the word from w to nw, which adds or removes one shared hold, together with
// the calling thread's record as `plan` says (planSharedHold): under the claim, with
// the count written down first. False, with w as it is now, when the word changed.
bool changeSharedCount(PageBuffer* b, uint32_t& w, uint32_t nw, uint64_t plan, uint64_t mine) {
  claimSharedCount(b, mine);
  const uint32_t seen = w;
  w = word(b).load();
  if (w != seen) {
    unclaimSharedCount(b);
    return false;
  }
  // Ordered before the word's change by its compare-and-exchange.
  change(b).store((uint64_t(w & SHARED_COUNT_MASK) << kChangeCountShift) | (plan & kPlanMask),
                  std::memory_order_relaxed);
  sharedCountSeam(1);
  const bool done = publish(b, w, nw);
  if (done) {
    sharedCountSeam(2);
    applySharedHold(b->latchNumber, plan, true);
  }
  unclaimSharedCount(b);
  return done;
}

// Adds the calling thread to the acquiring count of the word.
void enterAcquiring(PageBuffer* b, uint32_t& w) {
  w = word(b).load();
  while (!publish(b, w, withAcquiring(w))) {}
  w = withAcquiring(w);
}

// Publishes nw, which takes the calling thread out of the acquiring count.
bool leaveAcquiring(PageBuffer* b, uint32_t& w, uint32_t nw) { return publish(b, w, nw); }

// A wait given up (its latch left to another process): the calling thread leaves the
// acquiring count, holding nothing. 0, the acquisition's answer.
int giveUpWait(PageBuffer* b) {
  uint32_t w = word(b).load();
  while (!leaveAcquiring(b, w, withoutAcquiring(w))) {}
  return 0;
}

// A shared latch taken in one step when nobody holds the buffer exclusive; false when
// it would have to wait (or the word changed meanwhile).
bool trySharedAtOnce(PageBuffer* b, int32_t me) {
  uint32_t w = word(b).load(std::memory_order_relaxed);
  if ((w & LATCH_EXCLUSIVE) || (w & SHARED_COUNT_MASK) == SHARED_COUNT_MASK) return false;
  return changeSharedCount(b, w, (w + 1) | LATCH_SHARED, planSharedHold(b->latchNumber, true),
                           myOwner(me));
}

// The exclusive latch when it is free now (or already the caller's); false otherwise.
bool tryExclusiveAtOnce(PageBuffer* b, int32_t me) {
  uint32_t w = word(b).load();
  if ((w & LATCH_EXCLUSIVE) && holder(b).load() == me) {
    ++b->latchDepth;
    return true;
  }
  if ((w & LATCH_EXCLUSIVE) || (w & SHARED_COUNT_MASK) != 0) return false;
  // The owner word is claimed before the bit, as acquireExclusive does.
  uint64_t o = 0;
  const uint64_t mine = myOwner(me);
  if (!owner(b).compare_exchange_strong(o, mine)) return false;
  if (!word(b).compare_exchange_strong(w, w | LATCH_EXCLUSIVE)) {
    owner(b).store(0);
    return false;
  }
  holder(b).store(me);
  b->latchDepth = 1;
  version(b).fetch_add(1);
  return true;
}

int acquireShared(PageBuffer* b, int wait, int32_t me) {
  if (trySharedAtOnce(b, me)) return 1;
  const uint64_t plan = planSharedHold(b->latchNumber, true);
  const uint64_t mine = myOwner(me);
  uint32_t w;
  enterAcquiring(b, w);
  for (;;) {
    bool busy = ((w & LATCH_EXCLUSIVE) && holder(b).load() != me) ||
                (w & SHARED_COUNT_MASK) == SHARED_COUNT_MASK;
    if (!busy) {
      // Leaves the acquiring count in the same step.
      if (changeSharedCount(b, w, withoutAcquiring(w + 1) | LATCH_SHARED, plan, mine)) return 1;
      continue;
    }
    if (!wait) {
      if (leaveAcquiring(b, w, withoutAcquiring(w))) return 0;
      continue;
    }
    if (!sleepOn(b, w)) return giveUpWait(b);
    w = word(b).load();
  }
}

int acquireExclusive(PageBuffer* b, int32_t me) {
  if (holder(b).load() == me && (word(b).load() & LATCH_EXCLUSIVE)) {
    ++b->latchDepth;
    return 1;
  }
  const uint64_t mine = myOwner(me);
  uint32_t w;
  enterAcquiring(b, w);
  BackOff backOff;
  for (;;) {
    if (!(w & LATCH_EXCLUSIVE) && (w & SHARED_COUNT_MASK) == 0) {
      // The owner word is claimed before the exclusive bit is set, so a latch that is
      // held always names its holder.
      uint64_t o = owner(b).load();
      if (o != 0 && o != mine) {
        // Another writer between its claim and its bit, or between giving up its bit
        // and its claim; one that died there leaves a claim to clear.
        if (backOff.lookNow() && ownerDead(o)) owner(b).compare_exchange_strong(o, 0);
        else backOff.pause();
        w = word(b).load();
        continue;
      }
      if (o == 0 && !owner(b).compare_exchange_strong(o, mine)) {
        w = word(b).load();
        continue;
      }
      uint32_t nw = withoutAcquiring(w) | LATCH_EXCLUSIVE;
      if (leaveAcquiring(b, w, nw)) {
        holder(b).store(me);
        b->latchDepth = 1;
        // Raised before the holder changes anything: a reader without a latch that saw
        // any of its changes sees the new version after them.
        version(b).fetch_add(1);
        return 1;
      }
      // The word changed: keep the claim while the latch may still be free.
      if (!(w & LATCH_EXCLUSIVE) && (w & SHARED_COUNT_MASK) == 0) continue;
      owner(b).store(0);
      continue;
    }
    if (!sleepOn(b, w)) return giveUpWait(b);
    w = word(b).load();
  }
}

// The word w less one shared hold, waking its waiters.
uint32_t withoutSharedHold(uint32_t w) {
  uint32_t nw = (w - 1) & ~WAITERS;
  if ((nw & SHARED_COUNT_MASK) == 0) nw &= ~static_cast<uint32_t>(LATCH_SHARED);
  return nw;
}

void releaseShared(PageBuffer* b, int32_t me) {
  uint32_t w = word(b).load();
  if ((w & SHARED_COUNT_MASK) == 0) return;
  const uint64_t plan = planSharedHold(b->latchNumber, false);
  const uint64_t mine = myOwner(me);
  for (;;) {
    if ((w & SHARED_COUNT_MASK) == 0) {
      // Given back meanwhile: the record no longer names it either.
      applySharedHold(b->latchNumber, plan, true);
      return;
    }
    if (changeSharedCount(b, w, withoutSharedHold(w), plan, mine)) return;
  }
}

void releaseExclusive(PageBuffer* b, int32_t me) {
  if (holder(b).load() != me || !(word(b).load() & LATCH_EXCLUSIVE)) return;
  if (--b->latchDepth > 0) return;
  b->latchDepth = 0;
  version(b).fetch_add(1);
  holder(b).store(-1);
  uint32_t w = word(b).load();
  while (!publish(b, w, w & ~WAITERS & ~static_cast<uint32_t>(LATCH_EXCLUSIVE))) {}
  // The claim goes last: until then the owner word still names this thread.
  owner(b).store(0);
}

}  // namespace

void pageLatchInit(PageBuffer* buffer, int32_t number) {
  buffer->latchHolder = 0;
  buffer->latchNumber = number;
  buffer->latchDepth = 0;
  buffer->latchOwner = 0;
  buffer->latchVersion = 0;
  buffer->shareClaim = 0;
  buffer->shareChange = 0;
  word(buffer).store(0);
}

int pageLatchAcquire(PageBuffer* buffer, int type, int wait) {
  switch (type) {
    case LATCH_TYPE_SHARED:
      return acquireShared(buffer, wait, isamThreadId());
    case LATCH_TYPE_EXCLUSIVE:
      return acquireExclusive(buffer, isamThreadId());
    case LATCH_TYPE_PIN:
      word(buffer).fetch_or(LATCH_PINNED);
      return 1;
    default:
      return 0;
  }
}

int pageLatchTryAcquire(PageBuffer* buffer, int type) {
  switch (type) {
    case LATCH_TYPE_SHARED:
      return trySharedAtOnce(buffer, isamThreadId()) ? 1 : 0;
    case LATCH_TYPE_EXCLUSIVE:
      return tryExclusiveAtOnce(buffer, isamThreadId()) ? 1 : 0;
    default:
      return 0;
  }
}

void pageLatchRelease(PageBuffer* buffer, int type) {
  switch (type) {
    case LATCH_TYPE_SHARED:
      releaseShared(buffer, isamThreadId());
      break;
    case LATCH_TYPE_EXCLUSIVE:
      releaseExclusive(buffer, isamThreadId());
      break;
    case LATCH_TYPE_PIN:
      word(buffer).fetch_and(~static_cast<uint32_t>(LATCH_PINNED));
      break;
    default:
      break;
  }
}

void pageLatchMarkAcquiring(PageBuffer* buffer) {
  uint32_t w;
  enterAcquiring(buffer, w);
  t_marked = buffer;
}

void pageLatchUnmarkAcquiring(PageBuffer* buffer) {
  if (t_marked == buffer) t_marked = nullptr;
  uint32_t w = word(buffer).load();
  while (!leaveAcquiring(buffer, w, withoutAcquiring(w))) {}
}

uint32_t pageLatchVersion(const PageBuffer* buffer) {
  return version(const_cast<PageBuffer*>(buffer)).load();
}

uint16_t pageLatchFlags(const PageBuffer* buffer) {
  uint32_t w = std::atomic_ref<uint32_t>(const_cast<PageBuffer*>(buffer)->latchWord).load();
  return static_cast<uint16_t>(w & 0xf000);
}

bool pageLatchHeldExclusive(const PageBuffer* buffer) {
  PageBuffer* b = const_cast<PageBuffer*>(buffer);
  return holder(b).load() == isamThreadId() && (word(b).load() & LATCH_EXCLUSIVE);
}

uint64_t pageLatchOwner(const PageBuffer* buffer) {
  return owner(const_cast<PageBuffer*>(buffer)).load();
}

uint64_t pageLatchDeadHolder(const PageBuffer* buffer) {
  PageBuffer* b = const_cast<PageBuffer*>(buffer);
  if (!(word(b).load() & LATCH_EXCLUSIVE)) return 0;
  const uint64_t o = owner(b).load();
  if (o == 0 || !ownerDead(o)) return 0;
  // The holder may have changed while it was looked at: only a still-held latch counts.
  if (!(word(b).load() & LATCH_EXCLUSIVE) || owner(b).load() != o) return 0;
  return o;
}

bool pageLatchTakeOver(PageBuffer* b, uint64_t deadOwner) {
  if (!(word(b).load() & LATCH_EXCLUSIVE)) return false;
  const int32_t me = isamThreadId();
  uint64_t o = deadOwner;
  // Claiming the owner word settles which of several waiters takes the latch over.
  if (!owner(b).compare_exchange_strong(o, myOwner(me))) return false;
  holder(b).store(me);
  b->latchDepth = 1;
  return true;
}

void setDeadHolderHandler(DeadHolderHandler handler) { g_deadHolderHandler.store(handler); }

void setSharedCountSeam(SharedCountSeam seam) { g_sharedCountSeam.store(seam); }

void pageLatchDropAcquiring(PageBuffer* b, int count) {
  if (!b || count <= 0) return;
  uint32_t w = word(b).load();
  for (;;) {
    uint32_t nw = w;
    for (int i = 0; i < count; ++i) nw = withoutAcquiring(nw);
    if (publish(b, w, nw)) return;
  }
}

void pageLatchDropNoted(PageBuffer* b, uint64_t plan) {
  const uint64_t mine = myOwner(platform::currentThreadId());
  uint32_t w = word(b).load();
  for (;;) {
    if ((w & SHARED_COUNT_MASK) == 0) {
      // Not held: only the note goes.
      claimSharedCount(b, mine);
      applySharedHold(b->latchNumber, plan, true);
      unclaimSharedCount(b);
      return;
    }
    if (changeSharedCount(b, w, withoutSharedHold(w), plan, mine)) return;
  }
}

void pageLatchSettleDeadChange(PageBuffer* b, uint16_t record) {
  if (!b) return;
  for (BackOff backOff;;) {
    if (planRecord(change(b).load()) != record) return;
    uint64_t o = claim(b).load();
    if (o == 0) return;
    if (!backOff.lookNow() || !ownerDead(o)) {
      backOff.pause();  // its live owner puts it right
      continue;
    }
    if (claim(b).compare_exchange_strong(o, myOwner(platform::currentThreadId()))) {
      settleChange(b);
      claim(b).store(0);
      return;
    }
  }
}

}  // namespace zorvik::isam
