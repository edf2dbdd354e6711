// Blocks of robust, recursive, process-shared mutexes. See named_mutex.h.
//
// Block layout (native, one machine): a 64-byte header {u32 magic, u32 layout version,
// u32 cell size, u32 cells, u32 sizeof(pthread_mutex_t)} followed by 512 cells of 64
// bytes, each holding one pthread_mutex_t at its start.
#include "platform/named_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>

#include "platform/shm.h"

namespace platform {

namespace {

// headerValid checks the magic and version. A block whose header holds other values is unmapped
// and refused with EPROTO.
constexpr std::uint32_t kMagic = 0x584D545Au;  // "ZTMX"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kCellSize = 64;
constexpr int kCellsPerBlock = 512;
// This gives 32768 / 512 = 64 blocks of 64 + 64 * 512 = 32832 bytes each.
constexpr int kMaxBlocks = kMaxNamedMutexes / kCellsPerBlock;
constexpr std::size_t kBlockSize = kHeaderSize + kCellSize * kCellsPerBlock;

static_assert(sizeof(pthread_mutex_t) <= kCellSize, "a mutex must fit its cell");

struct BlockHeader {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t cellSize;
    std::uint32_t cells;
    std::uint32_t mutexSize;
};

std::mutex g_tableMutex;  // serialises creation and reset
// Each slot is stored with release only after its block is mapped and checked, and cell() loads it
// with acquire.
std::atomic<unsigned char*> g_blocks[kMaxBlocks];
std::atomic<int> g_count{0};

std::string blockName(int k) { return "ZorMtxBlock" + std::to_string(k); }

// The header is copied in only after every cell has been initialised.
void formatBlock(void* view) {
    auto* base = static_cast<unsigned char*>(view);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    for (int i = 0; i < kCellsPerBlock; ++i)
        pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(base + kHeaderSize + kCellSize * i),
                           &attr);
    pthread_mutexattr_destroy(&attr);
    BlockHeader header{kMagic, kVersion, kCellSize, kCellsPerBlock, sizeof(pthread_mutex_t)};
    std::memcpy(base, &header, sizeof header);
}

bool headerValid(const void* view) {
    BlockHeader h;
    std::memcpy(&h, view, sizeof h);
    return h.magic == kMagic && h.version == kVersion && h.cellSize == kCellSize &&
           h.cells == static_cast<std::uint32_t>(kCellsPerBlock) &&
           h.mutexSize == sizeof(pthread_mutex_t);
}

// Maps block k, creating it when no process has. Caller holds g_tableMutex.
bool mapBlock(int k) {
    if (g_blocks[k].load(std::memory_order_acquire)) return true;
    std::string name = blockName(k);
    SharedMapping m;
    int err = openSharedMapping(name, m, kBlockSize);
    // ENOENT means no process has the block yet, so create it. EEXIST means another process
    // created it between the open and the create, so open it instead.
    if (err == ENOENT) {
        err = createSharedMapping(name, kBlockSize, m, formatBlock);
        if (err == EEXIST) err = openSharedMapping(name, m, kBlockSize);
    }
    if (err) {
        errno = err;
        return false;
    }
    if (!headerValid(m.view)) {
        unmapSharedMapping(m);
        errno = EPROTO;
        return false;
    }
    g_blocks[k].store(static_cast<unsigned char*>(m.view), std::memory_order_release);
    return true;
}

// For example, number 1000 lies in block 1, cell 488, at byte 64 + 64 * 488 = 31296 of that block.
pthread_mutex_t* cell(int number) {
    if (number < 0 || number >= g_count.load(std::memory_order_acquire)) return nullptr;
    unsigned char* block = g_blocks[number / kCellsPerBlock].load(std::memory_order_acquire);
    if (!block) return nullptr;
    return reinterpret_cast<pthread_mutex_t*>(block + kHeaderSize +
                                              kCellSize * (number % kCellsPerBlock));
}

MutexLock resultOf(pthread_mutex_t* m, int rc) {
    switch (rc) {
    case 0: return MutexLock::Acquired;
    // The mutex must be marked consistent before it is released, or robust pthread mutexes become
    // unusable for every later locker.
    case EOWNERDEAD:
        pthread_mutex_consistent(m);
        return MutexLock::Abandoned;
    case EBUSY: return MutexLock::Busy;
    default: return MutexLock::Failed;
    }
}

}  // namespace

int createNamedMutexes(int n) {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    int first = g_count.load();
    if (n < 0 || n > kMaxNamedMutexes - first) {
        errno = EOVERFLOW;
        return -1;
    }
    if (n == 0) return first;
    // Only the blocks the new range touches are mapped. With first 500 and n 30, the numbers
    // 500..529 need blocks 0 and 1. If a map fails, blocks already mapped stay mapped but the
    // count is unchanged.
    for (int k = first / kCellsPerBlock; k <= (first + n - 1) / kCellsPerBlock; ++k)
        if (!mapBlock(k)) return -1;
    // The count rises only after every block is mapped, so cell() never accepts a number whose
    // block is missing.
    g_count.store(first + n, std::memory_order_release);
    return first;
}

int namedMutexCount() { return g_count.load(std::memory_order_acquire); }

MutexLock lockNamedMutex(int number, bool wait) {
    pthread_mutex_t* m = cell(number);
    if (!m) return MutexLock::Failed;
    return resultOf(m, wait ? pthread_mutex_lock(m) : pthread_mutex_trylock(m));
}

int unlockNamedMutex(int number) {
    pthread_mutex_t* m = cell(number);
    if (!m) return EINVAL;
    return pthread_mutex_unlock(m);
}

void resetNamedMutexes() {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    g_count.store(0, std::memory_order_release);
    for (auto& slot : g_blocks) {
        // The count is already 0, so cell() rejects every number. Each slot is cleared before its
        // block is unmapped.
        unsigned char* block = slot.exchange(nullptr);
        if (block) {
            SharedMapping m{block, kBlockSize};
            unmapSharedMapping(m);
        }
    }
}

}  // namespace platform
