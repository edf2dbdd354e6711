// fsMalloc, fsRealloc, fsFree and fsStrDup.
//
// Every block starts with a 16-byte header: the size asked for and a tag that tells how the
// block was obtained, plain or guarded (DEBUG on when it was obtained). A guarded block also
// carries "MagicString" and its NUL right behind the caller's bytes:
//
//   [size u64][tag u32][unused u32][caller's bytes ...]["MagicString\0"]   (guarded)
//   [size u64][tag u32][unused u32][caller's bytes ...]                    (plain)
//
// The caller gets the address of its bytes, 16 bytes in (which keeps malloc's alignment).
// The tag decides how a block is reallocated and released, so a block obtained before DEBUG
// was switched on is released plainly afterwards. The counters are updated only for what
// really happened, so a failed reallocation leaves the balance honest.
#include "srcfs/fsi_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"
#include "srcfs/fsi_trace.h"

namespace {

constexpr size_t kHeader = 16;
constexpr char kGuard[12] = {'M', 'a', 'g', 'i', 'c', 'S', 't', 'r', 'i', 'n', 'g', '\0'};
constexpr uint32_t kPlainTag = 0x504C4E46u;
constexpr uint32_t kGuardedTag = 0x44524447u;

struct BlockHeader {
    uint64_t size;
    uint32_t tag;
    uint32_t unused;
};
static_assert(sizeof(BlockHeader) == kHeader);

thread_local unsigned failCountdown = 0;

bool injectedFailure() {
    if (failCountdown == 0) return false;
    return --failCountdown == 0;
}

BlockHeader* headerOf(void* user) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(user) - kHeader);
}

char* userOf(void* raw) {
    return static_cast<char*>(raw) + kHeader;
}

unsigned long long addressOf(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

bool guardIntact(char* user, uint64_t size) {
    return memcmp(user + size, kGuard, sizeof kGuard) == 0;
}

void countAllocated(FsTraceState& t, uint64_t size) {
    t.bytesInUse += size;
    t.mallocs += 1;
    if (t.bytesInUse > t.peakBytes) t.peakBytes = t.bytesInUse;
}

// Writes the header (and the guard) of a block just obtained, counts a guarded one, and
// gives the address of the caller's bytes.
char* settleBlock(FsTraceState& t, void* raw, size_t size, bool guarded) {
    auto* h = static_cast<BlockHeader*>(raw);
    h->size = size;
    h->tag = guarded ? kGuardedTag : kPlainTag;
    h->unused = 0;
    char* user = userOf(raw);
    if (guarded) {
        memcpy(user + size, kGuard, sizeof kGuard);
        countAllocated(t, size);
    }
    return user;
}

// A guarded block is believable when its size fits in what is in use.
bool guardedSizeValid(const FsTraceState& t, uint64_t size) {
    return size <= t.bytesInUse;
}

// Room for the header and guard must not overflow.
bool sizeFits(size_t size) {
    return size <= SIZE_MAX - kHeader - sizeof kGuard;
}

}  // namespace

void fsiFailAllocationForTests(unsigned nth) {
    failCountdown = nth;
}

FsCode fsMalloc(void** out, size_t size) {
    FsTraceState& t = fsiThread().trace;
    bool guarded = traceOn(FsTraceClass::Debug);
    void* raw = nullptr;
    if (!injectedFailure() && sizeFits(size))
        raw = malloc(kHeader + size + (guarded ? sizeof kGuard : 0));
    if (raw == nullptr) {
        if (traceOn(FsTraceClass::Error))
            traceWrite("%s %-15.15s: Malloc failure (%llu bytes).\n", kTraceErrorTag, "fsMalloc",
                       ull(size));
        return FS_EMEMORY;
    }
    char* user = settleBlock(t, raw, size, guarded);
    if (traceOn(FsTraceClass::Alloc))
        traceWrite("%s %-15.15s: Allocated %llu bytes at address %llu.\n", kTraceAllocTag,
                   "fsMalloc", ull(size), addressOf(user));
    *out = user;
    return 0;
}

FsCode fsRealloc(void** inOut, size_t size) {
    if (*inOut == nullptr) return fsMalloc(inOut, size);
    FsTraceState& t = fsiThread().trace;
    char* oldUser = static_cast<char*>(*inOut);
    BlockHeader* h = headerOf(oldUser);
    uint64_t oldSize = h->size;
    bool guarded = h->tag == kGuardedTag;
    if ((guarded && !guardedSizeValid(t, oldSize)) || (!guarded && h->tag != kPlainTag)) {
        if (traceOn(FsTraceClass::Error))
            traceWrite(
                "%s %-15.15s: Attempt to realloc invalid pointer address %llu, old size %llu.\n",
                kTraceErrorTag, "fsRealloc", addressOf(oldUser), ull(oldSize));
        return FS_EMEMORY;
    }
    if (guarded && !guardIntact(oldUser, oldSize) && traceOn(FsTraceClass::Error))
        traceWrite("%s %-15.15s: Memory overrun detected for original address %llu, size %llu.\n",
                   kTraceErrorTag, "fsRealloc", addressOf(oldUser), ull(oldSize));

    void* raw = nullptr;
    if (!injectedFailure() && sizeFits(size))
        raw = realloc(h, kHeader + size + (guarded ? sizeof kGuard : 0));
    if (raw == nullptr) {
        if (traceOn(FsTraceClass::Error))
            traceWrite("%s %-15.15s: Realloc failure (%llu bytes).\n", kTraceErrorTag, "fsRealloc",
                       ull(size));
        return FS_EMEMORY;  // the old block stays as it was
    }
    if (guarded) {
        t.bytesInUse -= oldSize;
        t.frees += 1;
    }
    char* user = settleBlock(t, raw, size, guarded);
    if (traceOn(FsTraceClass::Alloc))
        traceWrite("%s %-15.15s: Re-allocated %llu bytes at address %llu.\n", kTraceAllocTag,
                   "fsRealloc", ull(size), addressOf(user));
    *inOut = user;
    return 0;
}

void fsFree(void* p) {
    FsTraceState& t = fsiThread().trace;
    if (p == nullptr) {
        if (traceOn(FsTraceClass::Alloc))
            traceWrite("%s %-15.15s: Free'd address %llu.\n", kTraceAllocTag, "fsFree",
                       addressOf(p));
        return;
    }
    char* user = static_cast<char*>(p);
    BlockHeader* h = headerOf(user);
    uint64_t size = h->size;
    if (h->tag == kPlainTag) {
        if (traceOn(FsTraceClass::Alloc))
            traceWrite("%s %-15.15s: Free'd address %llu.\n", kTraceAllocTag, "fsFree",
                       addressOf(user));
        h->tag = 0;
        free(h);
        return;
    }
    if (h->tag != kGuardedTag || !guardedSizeValid(t, size)) {
        if (traceOn(FsTraceClass::Error))
            traceWrite("%s %-15.15s: Attempt to free invalid pointer address %llu, size %llu.\n",
                       kTraceErrorTag, "fsFree", addressOf(user), ull(size));
        return;
    }
    if (traceOn(FsTraceClass::Alloc))
        traceWrite("%s %-15.15s: Freeing address %llu, %llu bytes.\n", kTraceAllocTag, "fsFree",
                   addressOf(user), ull(size));
    memset(user, 0, size);
    t.bytesInUse -= size;
    if (!guardIntact(user, size) && traceOn(FsTraceClass::Error))
        traceWrite("%s %-15.15s: Memory overrun detected for address %llu, size %llu.\n",
                   kTraceErrorTag, "fsFree", addressOf(user), ull(size));
    h->tag = 0;
    free(h);
    t.frees += 1;
}

FsCode fsStrDup(const char* bytes, size_t count, char** out) {
    if (count == SIZE_MAX) return FS_EMEMORY;
    char* p = nullptr;
    FsCode code = fsMalloc(&p, count + 1);
    if (code != 0) return code;
    if (count > 0) memcpy(p, bytes, count);
    p[count] = '\0';
    *out = p;
    return 0;
}

void fsiReleaseRaw(void* p) {
    if (p != nullptr) free(headerOf(p));
}
