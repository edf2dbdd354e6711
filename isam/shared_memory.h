// The engine's named mappings and the shared heap.
//
// Nothing stored in shared memory is a pointer: links are byte offsets from the shared
// heap's base or from page buffer 0, since each process maps the objects at its own
// address. The engine never unmaps its mappings while it runs.
//
// "DefDBShm_ZOR", created by the first process that starts the engine:
//   0   44          EngineConfig (engine_config.h)
//   44  total - 44  the shared heap; mapping byte 44 is the heap base
//
// Shared heap, by offset from its base (all offsets multiples of 4):
//   0   u32 rover: the header at which the next allocation starts searching
//   4   a chain of blocks, each a u32 header followed by its data. Header bits 31..2
//       hold the heap offset of the next block's header, bit 0 is 1 while the block is
//       allocated, bit 1 is 0. A block's size is the distance to the next header.
//   S   the sentinel, S = (heap size - 3) rounded down to a multiple of 4: header 5
//       (allocated, next at 4), so the chain from 4 comes back to 4.
// An allocation of n bytes takes (n + 3) / 4 data words and a header word; it is the
// first fit from the rover, merging free neighbours as the search passes over them;
// a free only clears bit 0 and moves the rover to the freed block. A formatted heap
// holds one free block from 4 to S.
//
// "DefDBPageShm_ZOR" (page cache) and the per-process handle area have their layouts
// next to their code; their sizes are pageShmSizeOf and handleAreaSizeOf.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "isam/engine_config.h"
#include "isam/shm_lock.h"

namespace zorvik::isam {

inline constexpr const char* kConfigShmName = "DefDBShm_ZOR";
inline constexpr const char* kPageShmName = "DefDBPageShm_ZOR";
inline constexpr int kConfigShmHeapStart = 44;  // heap base within "DefDBShm_ZOR"

// The process-local descriptor of one named mapping (one static instance per mapping).
struct ShmSegment {
    std::string name;          // the mapping's name (the namespace is added below it)
    std::int64_t size = 0;     // bytes to create with; 0: open an existing one only.
                               // After attachConfigShm: the shared heap's size.
    std::int64_t mappedSize = 0;  // the size of the mapped object
    std::uint8_t* view = nullptr; // the whole mapping, null until mapped
};

// Opens the named mapping, or creates it (zero-filled, then init run on it before any
// other process can see it) when it does not exist and size is above 0, and maps it
// whole. Returns 0; 102 when it does not exist and size is 0; -1 on any other failure,
// after an error event 0xC0000021 naming the system error. A descriptor that already
// has a view returns 0 at once.
int attachSharedMemory(ShmSegment* segment,
                       const std::function<void(std::uint8_t*)>& init = {});

// Attaches "DefDBShm_ZOR" during start-up, with the start-up lock held and the
// process's private EngineConfig (registry values, total computed) as the current
// block: opens it, or creates it with that block and a formatted heap; creates mutex 0
// and binds the heap lock to it; makes the shared block the current one. Returns 0,
// 137, or a failure code of attachSharedMemory. An existing mapping whose size or
// configuration does not agree with its own layout is refused (137, with an error
// event 0xC0000021 naming EPROTO).
int attachConfigShm();

// Forgets the configuration mapping and the heap of a failed start-up (unmapped; the
// private block becomes current again), so that a retry starts over.
void detachConfigShm();

// A heap: its base, size in bytes and lock (none for a heap in private memory).
struct ShmHeap {
    std::uint8_t* base = nullptr;
    std::int64_t size = 0;
    ShmLock* lock = nullptr;
};

inline constexpr std::int64_t kMinHeapSize = 16;

// Formats an empty heap of size bytes at base. 0, or -1 when size is below 16 or
// above what a 31-bit offset reaches.
int shmHeapInit(std::uint8_t* base, std::int64_t size);

// At least n bytes of the heap, or null (n not above 0, no fitting block, or a broken
// chain, which resets the rover to 4).
void* shmHeapAlloc(ShmHeap* heap, std::int64_t n);
// Frees the block whose data starts at p. A p that is not the data of an allocated
// block of this heap is ignored.
void shmHeapFree(ShmHeap* heap, void* p);

// The same on the engine's one shared heap; shmAlloc retries: at most
// max(SHMRETRY, 1) attempts, sleeping SHMDELAY milliseconds between two.
void* shmAlloc(std::int64_t n);
void shmFree(void* p);

// Heap offset of p, or -1 when p is null, below the heap base or beyond its size.
std::int32_t shmOffset(const void* p);
// Pointer for a heap offset, or null when offset is negative or not below the size.
void* shmPtr(std::int32_t offset);
std::uint8_t* getHeapBase();
// The engine heap (for checks in tests and diagnostics).
ShmHeap* getEngineHeap();

// The sleeper shmAlloc waits with between attempts (replaced in tests); null restores
// the real one.
using ShmSleeper = void (*)(int milliseconds);
void setShmSleeper(ShmSleeper sleeper);

}  // namespace zorvik::isam
