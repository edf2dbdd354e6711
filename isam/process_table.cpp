// The process table and the shared holds of each process; see process_table.h.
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
constexpr int64_t kLookEveryMs = 100;

ShmSegment g_segment{kProcessShmName};
uint8_t* g_table = nullptr;
int g_buffers = 0;
int64_t g_slotSize = 0;
std::atomic<uint16_t*> g_counts{nullptr};  // this process's holds, null while uncounted
std::atomic<int64_t> g_lastLook{0};

int64_t slotSizeOf(int buffers) { return (kSlotHead + 4 * int64_t(buffers) + 7) / 8 * 8; }

uint8_t* slotAt(int s) { return g_table + kHeader + s * g_slotSize; }
std::atomic_ref<int32_t> pidOf(int s) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(slotAt(s)));
}
std::atomic_ref<uint16_t> tagOf(int s) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(slotAt(s) + 4));
}
std::atomic_ref<int32_t> releaserOf(int s) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(slotAt(s) + 8));
}
uint16_t* countsOf(int s) { return reinterpret_cast<uint16_t*>(slotAt(s) + kSlotHead); }

// Gives back the holds of slot s, whose process `pid` is dead, and frees the slot. One
// process does it at a time; one that dies on the way leaves it to the next, which goes
// on where it stopped (each count is taken out of the slot before it leaves the latch).
bool releaseSlot(int s, int32_t pid) {
  const int32_t me = platform::currentProcessId();
  int32_t releaser = releaserOf(s).load();
  if (releaser != 0 && releaser != me && platform::processAlive(releaser, 0)) return false;
  if (!releaserOf(s).compare_exchange_strong(releaser, me)) return false;
  if (pidOf(s).load() != pid) {
    releaserOf(s).store(0);
    return false;
  }
  uint16_t* counts = countsOf(s);
  for (int j = 0; j < g_buffers; ++j) {
    const uint16_t held = std::atomic_ref<uint16_t>(counts[j]).exchange(0);
    if (held) pageLatchDropShared(pageBufferAt(j), held);
    const uint16_t waiting = std::atomic_ref<uint16_t>(counts[g_buffers + j]).exchange(0);
    if (waiting) pageLatchDropAcquiring(pageBufferAt(j), waiting);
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
  g_buffers = pageBufferCount();
  if (g_buffers <= 0) return ZI_EINIT;
  g_slotSize = slotSizeOf(g_buffers);
  g_segment.size = kHeader + kProcessSlots * g_slotSize;
  const int buffers = g_buffers;
  if (attachSharedMemory(&g_segment, [buffers](uint8_t* view) {
        reinterpret_cast<int32_t*>(view)[0] = kProcessSlots;
        reinterpret_cast<int32_t*>(view)[1] = buffers;
      }) != 0)
    return ZI_EINIT;
  g_table = g_segment.view;
  const auto* head = reinterpret_cast<const int32_t*>(g_table);
  if (g_segment.mappedSize != g_segment.size || head[0] != kProcessSlots || head[1] != g_buffers) {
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
      uint16_t* counts = countsOf(s);
      for (int j = 0; j < 2 * g_buffers; ++j) std::atomic_ref<uint16_t>(counts[j]).store(0);
      g_counts.store(counts);
      return 0;
    }
  }
  isamReportError(0xC0000048, -1);
  return 0;
}

void leaveProcessTable() {
  if (uint16_t* counts = g_counts.exchange(nullptr)) {
    const int s = int((reinterpret_cast<uint8_t*>(counts) - kSlotHead - g_table - kHeader) / g_slotSize);
    // A process that ends holding nothing frees its slot. One whose threads still hold
    // latches (it ends in the middle of their calls) leaves its slot to be released as
    // that of a dead process, which gives the latches back.
    bool holds = false;
    for (int j = 0; j < 2 * g_buffers && !holds; ++j)
      holds = std::atomic_ref<uint16_t>(counts[j]).load() != 0;
    if (!holds) pidOf(s).store(0);
  }
  g_table = nullptr;
  g_segment = ShmSegment{kProcessShmName};
}

namespace {

void countAt(int32_t index) {
  uint16_t* counts = g_counts.load(std::memory_order_relaxed);
  if (counts) std::atomic_ref<uint16_t>(counts[index]).fetch_add(1);
}

void uncountAt(int32_t index) {
  uint16_t* counts = g_counts.load(std::memory_order_relaxed);
  if (!counts) return;
  std::atomic_ref<uint16_t> c(counts[index]);
  uint16_t v = c.load();
  while (v > 0 && !c.compare_exchange_weak(v, uint16_t(v - 1))) {}
}

bool validBuffer(int32_t latchNumber) { return latchNumber >= 0 && latchNumber < g_buffers; }

}  // namespace

void countSharedHold(int32_t latchNumber) {
  if (validBuffer(latchNumber)) countAt(latchNumber);
}
void uncountSharedHold(int32_t latchNumber) {
  if (validBuffer(latchNumber)) uncountAt(latchNumber);
}
void countAcquiring(int32_t latchNumber) {
  if (validBuffer(latchNumber)) countAt(g_buffers + latchNumber);
}
void uncountAcquiring(int32_t latchNumber) {
  if (validBuffer(latchNumber)) uncountAt(g_buffers + latchNumber);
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
