// The process table and the shared holds of each thread; see process_table.h.
#include "isam/process_table.h"

#include <atomic>
#include <chrono>

#include "isam/engine_config.h"
#include "isam/page_cache.h"
#include "isam/page_latch.h"
#include "isam/shared_memory.h"
#include "isam/zi_errors.h"
#include "platform/process.h"

namespace zorvik::isam {
namespace {

constexpr int kHeader = 8;
constexpr int kSlotHead = 16;
constexpr int kRecordSize = 128;
constexpr int kRecordHead = 12;
constexpr int kMaxHeld = (kRecordSize - kRecordHead) / 2;
constexpr int64_t kSlotSize = kSlotHead + int64_t(kRecordSize) * kThreadRecords;
constexpr int64_t kLookEveryMs = 100;

ShmSegment g_segment{kProcessShmName};
uint8_t* g_table = nullptr;
std::atomic<int> g_slot{-1};  // this process's slot, -1 while unnoted
std::atomic<uint32_t> g_generation{0};  // changes whenever the table is attached or left
std::atomic<int64_t> g_lastLook{0};

uint8_t* slotAt(int s) { return g_table + kHeader + s * kSlotSize; }
template <class T>
std::atomic_ref<T> at(uint8_t* p, int offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(p + offset));
}
std::atomic_ref<int32_t> pidOf(int s) { return at<int32_t>(slotAt(s), 0); }
std::atomic_ref<uint16_t> tagOf(int s) { return at<uint16_t>(slotAt(s), 4); }
std::atomic_ref<int32_t> releaserOf(int s) { return at<int32_t>(slotAt(s), 8); }
uint8_t* recordAt(int s, int t) { return slotAt(s) + kSlotHead + t * kRecordSize; }

// Records by number (1 + slot x kThreadRecords + record; 0 none), as plans name them.
uint16_t recordNumber(const uint8_t* p) {
  const int64_t at = p - (g_table + kHeader);
  const int64_t s = at / kSlotSize;
  const int64_t t = (at - s * kSlotSize - kSlotHead) / kRecordSize;
  return uint16_t(1 + s * kThreadRecords + t);
}
uint8_t* recordByNumber(uint16_t number) {
  if (!g_table || number == 0 || number > kProcessSlots * kThreadRecords) return nullptr;
  return recordAt((number - 1) / kThreadRecords, (number - 1) % kThreadRecords);
}

constexpr uint64_t kPlanTake = uint64_t(1) << 48;

// A plan (process_table.h) from its parts.
uint64_t packPlan(uint16_t record, int held, int place, uint16_t moved) {
  return uint64_t(record) | (uint64_t(held) << 16) | (uint64_t(place) << 24) | (uint64_t(moved) << 32);
}

// The fields of a thread record.
struct Record {
  uint8_t* p;
  std::atomic_ref<int32_t> thread() const { return at<int32_t>(p, 0); }
  std::atomic_ref<uint16_t> held() const { return at<uint16_t>(p, 4); }
  std::atomic_ref<uint16_t> sleeping() const { return at<uint16_t>(p, 6); }
  std::atomic_ref<uint16_t> acquisitions() const { return at<uint16_t>(p, 8); }
  std::atomic_ref<uint16_t> entry(int i) const { return at<uint16_t>(p, kRecordHead + 2 * i); }
};

// The calling thread's record: taken at its first note, given back when the thread ends
// holding nothing.
struct ThreadRecord {
  uint32_t generation = 0;
  uint8_t* p = nullptr;
  uint16_t number = 0;  // recordNumber(p)
  ~ThreadRecord() {
    if (!p || generation != g_generation.load()) return;
    Record r{p};
    if (r.held().load() == 0 && r.sleeping().load() == 0) r.thread().store(0);
  }
};
thread_local ThreadRecord t_record;

uint8_t* myRecord() {
  const uint32_t generation = g_generation.load(std::memory_order_acquire);
  if (t_record.generation == generation) return t_record.p;
  t_record.generation = generation;
  t_record.p = nullptr;
  const int s = g_slot.load();
  if (s < 0 || !g_table) return nullptr;
  const int32_t me = platform::currentThreadId();
  for (int t = 0; t < kThreadRecords; ++t) {
    Record r{recordAt(s, t)};
    int32_t expected = 0;
    if (!r.thread().compare_exchange_strong(expected, me)) continue;
    r.held().store(0);
    r.sleeping().store(0);
    r.acquisitions().store(0);
    t_record.p = r.p;
    t_record.number = recordNumber(r.p);
    return r.p;
  }
  isamReportError(kEventLatchNotNoted, -1);
  return nullptr;
}

// Gives back the holds of slot s, whose process `pid` is dead, and frees the slot. One
// process does it at a time; one that dies on the way leaves it to the next, which goes
// on where it stopped (each hold leaves the record and the latch as one change).
bool releaseSlot(int s, int32_t pid) {
  const int32_t me = platform::currentProcessId();
  int32_t releaser = releaserOf(s).load();
  if (releaser != 0 && releaser != me && platform::processAlive(releaser, 0)) return false;
  if (!releaserOf(s).compare_exchange_strong(releaser, me)) return false;
  if (pidOf(s).load() != pid) {
    releaserOf(s).store(0);
    return false;
  }
  for (int t = 0; t < kThreadRecords; ++t) {
    Record r{recordAt(s, t)};
    if (r.thread().load() == 0) continue;
    // A change of a shared count that the thread had under way is put right first, so
    // that the record names what it holds.
    const uint16_t number = recordNumber(r.p);
    for (int j = 0; j < pageBufferCount(); ++j) pageLatchSettleDeadChange(pageBufferAt(j), number);
    for (int n = r.held().load(); n > 0; n = r.held().load()) {
      const uint16_t latch = r.entry(n - 1).load();
      if (PageBuffer* b = pageBufferAt(latch)) pageLatchDropNoted(b, packPlan(number, n, n - 1, latch));
      else r.held().store(uint16_t(n - 1));
    }
    if (const uint16_t sleeping = r.sleeping().exchange(0))
      pageLatchDropAcquiring(pageBufferAt(sleeping - 1), r.acquisitions().exchange(0));
    r.thread().store(0);
  }
  releaserOf(s).store(0);
  pidOf(s).store(0);
  return true;
}

bool slotProcessDead(int s, int32_t* pid) {
  *pid = pidOf(s).load();
  return *pid > 0 && *pid != platform::currentProcessId() &&
         !platform::processAlive(*pid, tagOf(s).load());
}

}  // namespace

int initProcessTable() {
  g_segment.size = kHeader + kProcessSlots * kSlotSize;
  if (attachSharedMemory(&g_segment, [](uint8_t* view) {
        reinterpret_cast<int32_t*>(view)[0] = kProcessSlots;
        reinterpret_cast<int32_t*>(view)[1] = kThreadRecords;
      }) != 0)
    return ZI_EINIT;
  g_table = g_segment.view;
  const auto* head = reinterpret_cast<const int32_t*>(g_table);
  if (g_segment.mappedSize != g_segment.size || head[0] != kProcessSlots ||
      head[1] != kThreadRecords) {
    leaveProcessTable();
    return ZI_EINIT;
  }
  const int32_t me = platform::currentProcessId();
  for (int pass = 0; pass < 2; ++pass) {
    for (int s = 0; s < kProcessSlots; ++s) {
      int32_t pid = 0;
      if (pass == 1 && slotProcessDead(s, &pid)) releaseSlot(s, pid);
      int32_t expected = 0;
      if (!pidOf(s).compare_exchange_strong(expected, me)) continue;
      tagOf(s).store(platform::currentProcessStartTag());
      for (int t = 0; t < kThreadRecords; ++t) Record{recordAt(s, t)}.thread().store(0);
      g_slot.store(s);
      g_generation.fetch_add(1, std::memory_order_release);
      return 0;
    }
  }
  isamReportError(kEventLatchNotNoted, -1);
  return 0;
}

void leaveProcessTable() {
  const int s = g_slot.exchange(-1);
  g_generation.fetch_add(1, std::memory_order_release);
  if (s >= 0 && g_table) {
    // A process that ends holding nothing frees its slot. One whose threads still hold
    // latches (it ends in the middle of their calls) leaves its slot to be released as
    // that of a dead process, which gives the latches back.
    bool holds = false;
    for (int t = 0; t < kThreadRecords && !holds; ++t) {
      Record r{recordAt(s, t)};
      holds = r.thread().load() != 0 && (r.held().load() != 0 || r.sleeping().load() != 0);
    }
    if (!holds) pidOf(s).store(0);
  }
  g_table = nullptr;
  g_segment = ShmSegment{kProcessShmName};
}

uint64_t planSharedHold(int32_t latchNumber, bool take) {
  uint8_t* p = myRecord();
  if (!p) return 0;
  Record r{p};
  const uint16_t n = r.held().load(std::memory_order_relaxed);
  if (take) return n >= kMaxHeld ? 0 : packPlan(t_record.number, n, n, 0) | kPlanTake;
  for (int i = n - 1; i >= 0; --i) {
    if (r.entry(i).load(std::memory_order_relaxed) != uint16_t(latchNumber)) continue;
    // The last entry takes the freed place.
    return packPlan(t_record.number, n, i, r.entry(n - 1).load(std::memory_order_relaxed));
  }
  return 0;  // a hold that was not noted
}

void applySharedHold(int32_t latchNumber, uint64_t plan, bool done) {
  uint8_t* p = recordByNumber(planRecord(plan));
  if (!p) return;
  Record r{p};
  const int n = int((plan >> 16) & 0xff);
  const int place = int((plan >> 24) & 0xff);
  const uint16_t last = uint16_t(plan >> 32);
  if (plan & kPlanTake) {
    if (done) r.entry(place).store(uint16_t(latchNumber), std::memory_order_relaxed);
    r.held().store(uint16_t(done ? n + 1 : n), std::memory_order_release);
  } else if (done) {
    r.entry(place).store(last, std::memory_order_relaxed);
    r.held().store(uint16_t(n - 1), std::memory_order_release);
  } else {
    r.entry(n - 1).store(last, std::memory_order_relaxed);
    r.entry(place).store(uint16_t(latchNumber), std::memory_order_relaxed);
    r.held().store(uint16_t(n), std::memory_order_release);
  }
}

void noteSleeping(int32_t latchNumber, int acquisitions) {
  uint8_t* p = myRecord();
  if (!p) return;
  Record r{p};
  r.acquisitions().store(uint16_t(acquisitions), std::memory_order_relaxed);
  r.sleeping().store(uint16_t(latchNumber + 1), std::memory_order_release);
}

void noteAwake() {
  uint8_t* p = t_record.generation == g_generation.load() ? t_record.p : nullptr;
  if (p) Record{p}.sleeping().store(0, std::memory_order_release);
}

bool releaseDeadProcessHolds() {
  if (!g_table) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = g_lastLook.load();
  if (now - last < kLookEveryMs || !g_lastLook.compare_exchange_strong(last, now)) return false;
  bool released = false;
  for (int s = 0; s < kProcessSlots; ++s) {
    int32_t pid = 0;
    if (slotProcessDead(s, &pid) && releaseSlot(s, pid)) released = true;
  }
  return released;
}

}  // namespace zorvik::isam
