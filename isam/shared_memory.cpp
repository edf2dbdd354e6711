// Named mappings, the configuration mapping and the shared heap. See shared_memory.h.
#include "isam/shared_memory.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/shm.h"

namespace zorvik::isam {

namespace {

// Mappings larger than the largest 32-bit signed offset are refused, since heap links and offsets
// are 32-bit words.
constexpr std::int64_t kMaxMapping = 0x7FFFFFFF;
// A block header is the offset of the next block, a multiple of 4, with this low bit set while the
// block is allocated.
constexpr std::uint32_t kAllocatedBit = 1;
constexpr std::uint32_t kLinkMask = ~std::uint32_t{3};
// Word 0 of the heap holds the offset where the next search starts, so the first block begins at
// offset 4.
constexpr std::uint32_t kFirstBlock = 4;

ShmSegment g_configSeg{kConfigShmName};
ShmLock g_heapLock{};
ShmHeap g_heap{};
int g_retry = 0;
int g_delay = 0;

void realSleep(int milliseconds) {
    struct timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Replaceable through setShmSleeper so that the waits between allocation retries can be changed.
ShmSleeper g_sleeper = realSleep;

std::uint32_t& word(std::uint8_t* base, std::uint32_t offset) {
    return *reinterpret_cast<std::uint32_t*>(base + offset);
}

// The last aligned word that fits in the heap is a sentinel block, always allocated and linked
// back to the first block, which makes the block list circular. Example: size 1000 gives (997 &
// ~3) = 996, whose word covers bytes 996 to 999.
std::uint32_t sentinelOf(std::int64_t size) {
    return static_cast<std::uint32_t>(size - 3) & kLinkMask;
}

// The heap's lock for one allocation or release. A lock that cannot be taken leaves the
// heap untouched: an allocation then fails and a release leaves its block allocated.
class HeapGuard {
public:
    explicit HeapGuard(ShmHeap* heap) : lock_(heap->lock) {
        // Without a heap lock, held_ stays true and the heap is used without a guard. Only a
        // failed acquire makes held() false.
        if (lock_ && !shmLockAcquire(lock_, 1)) lock_ = nullptr, held_ = false;
    }
    ~HeapGuard() {
        if (lock_) shmLockRelease(lock_);
    }
    bool held() const { return held_; }
    HeapGuard(const HeapGuard&) = delete;
    HeapGuard& operator=(const HeapGuard&) = delete;

private:
    ShmLock* lock_;
    bool held_ = true;
};

bool configAgrees(const EngineConfig& c, std::int64_t mappedSize) {
    return mappedSize >= 48 && c.total == mappedSize && configShmSizeOf(c) == c.total &&
           c.maxFiles >= 20 && c.maxFiles <= kMaxFilesLimit && c.maxLocks >= 20 &&
           c.maxUsers >= 1 && c.userFiles >= 20 && c.avgLock >= 8 && c.shmRetry >= 0 &&
           c.shmDelay >= 0;
}

}  // namespace

int attachSharedMemory(ShmSegment* segment, const std::function<void(std::uint8_t*)>& init) {
    // An attached segment is left as it is, so repeated calls are harmless.
    if (segment->view) return 0;
    platform::SharedMapping m;
    int err = platform::openSharedMapping(segment->name, m);
    if (err == ENOENT) {
        // A size of 0 or less means open only. A caller such as attachConfigShm can tell "absent"
        // from a failure and create the mapping on a second call.
        if (segment->size <= 0) return kErrNoMapping;
        if (segment->size > kMaxMapping) {
            err = EFBIG;
        } else {
            std::function<void(void*)> format;
            if (init) format = [&init](void* v) { init(static_cast<std::uint8_t*>(v)); };
            err = platform::createSharedMapping(segment->name,
                                                static_cast<std::size_t>(segment->size), m, format);
            // Another process created the mapping between the open and the create, so its mapping
            // is opened instead. `init` then does not run here.
            if (err == EEXIST) err = platform::openSharedMapping(segment->name, m);
        }
    }
    if (err) {
        isamReportError(kEventMappingFailed, err);
        return -1;
    }
    segment->view = static_cast<std::uint8_t*>(m.view);
    segment->mappedSize = static_cast<std::int64_t>(m.size);
    return 0;
}

int attachConfigShm() {
    EngineConfig* own = getEngineConfig();
    if (!own) return kErrStartupFailed;
    // The first attempt only opens, so a mapping made by an earlier process is used with its
    // configuration rather than this process's own.
    g_configSeg.size = 0;
    int rc = attachSharedMemory(&g_configSeg);
    if (rc == kErrNoMapping) {
        if (own->total <= 0) return kErrStartupFailed;
        EngineConfig first = *own;
        g_configSeg.size = first.total;
        rc = attachSharedMemory(&g_configSeg, [&first](std::uint8_t* view) {
            std::memcpy(view, &first, sizeof first);
            shmHeapInit(view + kConfigShmHeapStart, first.total - kConfigShmHeapStart);
        });
    }
    if (rc) return rc;

    auto* shared = reinterpret_cast<EngineConfig*>(g_configSeg.view);
    // The shared configuration, not the local one, decides the heap size. A mapping whose stated
    // sizes or limits disagree is detached, not used.
    if (!configAgrees(*shared, g_configSeg.mappedSize)) {
        isamReportError(kEventMappingFailed, EPROTO);
        detachConfigShm();
        return kErrStartupFailed;
    }
    if (createShmMutexes(1) != 0 || shmLockInit(&g_heapLock, 0) != 0) return kErrStartupFailed;
    g_heap.base = g_configSeg.view + kConfigShmHeapStart;
    g_heap.size = shared->total - kConfigShmHeapStart;
    g_heap.lock = &g_heapLock;
    // From here on, the segment's size records the heap's size rather than the mapping's.
    g_configSeg.size = g_heap.size;

    setEngineConfig(shared);
    g_retry = shared->shmRetry;
    g_delay = shared->shmDelay;
    return 0;
}

void detachConfigShm() {
    setEngineConfig(privateEngineConfig());
    g_heap = ShmHeap{};
    if (g_configSeg.view) {
        platform::SharedMapping m{g_configSeg.view, static_cast<std::size_t>(g_configSeg.mappedSize)};
        platform::unmapSharedMapping(m);
    }
    g_configSeg.view = nullptr;
    g_configSeg.mappedSize = 0;
    g_configSeg.size = 0;
}

int shmHeapInit(std::uint8_t* base, std::int64_t size) {
    if (size < kMinHeapSize || size > kMaxMapping) return -1;
    std::uint32_t sentinel = sentinelOf(size);
    // The search starts at the first block. That block's header links to the sentinel and is free,
    // so the whole area in between is one free block.
    word(base, 0) = kFirstBlock;
    word(base, kFirstBlock) = sentinel;
    word(base, sentinel) = kFirstBlock | kAllocatedBit;
    return 0;
}

void* shmHeapAlloc(ShmHeap* heap, std::int64_t n) {
    if (n <= 0 || !heap->base || heap->size < kMinHeapSize) return nullptr;
    // Nothing larger than the heap fits; capping keeps the word count from overflowing
    // while the search still runs (and merges) as for any request that does not fit.
    if (n > heap->size) n = heap->size + 4;
    // Rounds the request up to whole words and adds one header word. Example: n = 10 gives ((13 /
    // 4) + 1) x 4 = 16 bytes, 12 for data and 4 for the header, and the caller gets cur + 4.
    const std::int64_t need = ((n + 3) / 4 + 1) * 4;  // data words and the header word
    std::uint8_t* base = heap->base;
    const std::uint32_t sentinel = sentinelOf(heap->size);

    HeapGuard guard(heap);
    if (!guard.held()) return nullptr;
    auto corrupt = [&]() -> void* {
        // A damaged link or search start resets the search start to the first block and fails the
        // allocation. The damaged blocks themselves are not repaired.
        word(base, 0) = kFirstBlock;
        return nullptr;
    };
    std::uint32_t start = word(base, 0);
    if (start < kFirstBlock || start > sentinel || (start & 3) != 0) return corrupt();
    std::uint32_t cur = start;
    int wraps = 0;  // since start last moved; two mean the search cannot find start
    for (;;) {
        std::uint32_t header = word(base, cur);
        if ((header & kAllocatedBit) == 0) {
            // Absorb the free blocks that follow, so cur reaches the next allocated one.
            for (;;) {
                std::uint32_t nx = header & kLinkMask;
                if (nx <= cur || nx > sentinel) return corrupt();
                std::uint32_t nxHeader = word(base, nx);
                if (nxHeader & kAllocatedBit) break;
                // When the merge swallows the block where the search began, cur takes its place.
                // Otherwise the loop could never come back to its start and stop.
                if (nx == start) {
                    start = cur;
                    wraps = 0;
                }
                header = nxHeader;
                word(base, cur) = header;
            }
            std::uint32_t next = header & kLinkMask;
            if (std::int64_t{cur} + need <= next) {
                std::uint32_t end = cur + static_cast<std::uint32_t>(need);
                word(base, cur) = end | kAllocatedBit;
                if (end < next) word(base, end) = next;  // the rest stays free
                // The next search starts just past the new block, so successive allocations move
                // through the heap.
                word(base, 0) = end;
                return base + cur + 4;
            }
        }
        std::uint32_t nx = header & kLinkMask;
        if (nx <= cur) {
            // Going backwards is only legal from the sentinel to the first block. A second such
            // wrap without meeting start means the list is broken.
            if (nx != kFirstBlock || ++wraps > 1) return corrupt();
        } else if (nx > sentinel) {
            return corrupt();
        }
        cur = nx;
        if (cur == start) {
            // The search start is saved, since merging may have moved it.
            word(base, 0) = start;
            return nullptr;
        }
    }
}

void shmHeapFree(ShmHeap* heap, void* p) {
    if (!p || !heap->base) return;
    auto* bytes = static_cast<std::uint8_t*>(p);
    // The lowest data address is base + 8: the data of the first block, after word 0 and its
    // header.
    if (bytes < heap->base + 8 || bytes >= heap->base + heap->size) return;
    std::uint32_t header = static_cast<std::uint32_t>(bytes - heap->base) - 4;
    const std::uint32_t sentinel = sentinelOf(heap->size);
    HeapGuard guard(heap);
    if (!guard.held()) return;
    std::uint32_t value = word(heap->base, header);
    std::uint32_t next = value & kLinkMask;
    if ((header & 3) != 0 || header >= sentinel || (value & kAllocatedBit) == 0 ||
        next <= header || next > sentinel)
        return;
    // A release only clears the bit. Neighbouring free blocks are merged by a later allocation
    // that walks over them.
    word(heap->base, header) = value & ~kAllocatedBit;
    word(heap->base, 0) = header;
}

void* shmAlloc(std::int64_t n) {
    if (n <= 0 || !g_heap.base) return nullptr;
    int failures = 0;
    for (;;) {
        if (void* p = shmHeapAlloc(&g_heap, n)) return p;
        // The heap is tried g_retry times, with a g_delay ms sleep between tries. With g_retry 3
        // that is three tries and two sleeps; 0 or 1 gives a single try.
        if (++failures >= g_retry) return nullptr;
        g_sleeper(g_delay);
    }
}

void shmFree(void* p) { shmHeapFree(&g_heap, p); }

std::int32_t shmOffset(const void* p) {
    auto* bytes = static_cast<const std::uint8_t*>(p);
    // The one-past-the-end address (offset == size) still converts. shmPtr refuses that offset.
    if (!bytes || !g_heap.base || bytes < g_heap.base || bytes - g_heap.base > g_heap.size)
        return -1;
    return static_cast<std::int32_t>(bytes - g_heap.base);
}

void* shmPtr(std::int32_t offset) {
    if (offset < 0 || !g_heap.base || offset >= g_heap.size) return nullptr;
    return g_heap.base + offset;
}

std::uint8_t* getHeapBase() { return g_heap.base; }
ShmHeap* getEngineHeap() { return &g_heap; }

// A null sleeper restores the nanosleep-based wait, which resumes after signal interruptions with
// the remaining time.
void setShmSleeper(ShmSleeper sleeper) { g_sleeper = sleeper ? sleeper : realSleep; }

}  // namespace zorvik::isam
