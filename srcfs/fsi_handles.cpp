// The handle table, FS_ATTACH with its keep-open cache, the services on a handle, and the
// implicit transaction closed by FS_COMMIT and FS_ROLL.
//
// An entry is free (neither in use nor kept open), in use (attached), or idle and cached
// (attached with FS_OPTIMISE and detached since: the driver still has the file open). The
// table grows by 20 entries and never past 16-bit handles; 0xFFFF is never a handle.
#include <atomic>
#include <cstring>
#include <string>

#include "srcfs/fsi_alloc.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"
#include "srcfs/fsi_trace.h"

namespace {

// Each growth adds 20 entries, so capacities run 20, 40, ….
constexpr uint16_t kGrowth = 20;
constexpr int kMaxEntries = 0xFFFF;  // handles stay below 0xFFFF
// When this is above zero, it replaces kMaxEntries as the limit on capacity.
std::atomic<int> ceilingForTests{0};

bool isIdle(const FsHandleEntry& e) {
    return !e.inUse && e.keepOpen;
}

// Changes an entry's state, keeping the count of idle cached entries.
void setEntryState(FsHandleEntry& e, int inUse, int keepOpen) {
    FsiThreadState& st = fsiThread();
    if (isIdle(e)) --st.idleCached;
    e.inUse = inUse;
    e.keepOpen = keepOpen;
    if (isIdle(e)) ++st.idleCached;
}

FsCode callEntry(int row, uint16_t service, uint16_t a1, uint16_t a2 = 0, FsRequest* rq = nullptr,
                 void* a4 = nullptr, void* a5 = nullptr, FsFileInfo* info = nullptr,
                 FsKeyDesc** keys = nullptr) {
    return fsiThread().rows[row].entry(service, a1, a2, rq, a4, a5, info, keys);
}

// serveTransaction calls only rows whose txn equals txnNumber, and it does nothing while txnActive
// is 0.
void joinTransaction(int row) {
    FsiThreadState& st = fsiThread();
    st.rows[row].txn = st.txnNumber;
    st.txnActive = 1;
}

// The stored name must be exactly `length` bytes long and match them; a null stored text never
// matches.
bool sameText(const char* stored, const char* text, size_t length) {
    return stored != nullptr && strlen(stored) == length && memcmp(stored, text, length) == 0;
}

// The idle cached entry that serves this attach, or -1.
int findCached(int row, const FsFileInfo& info, const char* name, size_t nameLen,
               const std::string& origin) {
    FsiThreadState& st = fsiThread();
    // With no idle entries, the scan is skipped.
    if (st.idleCached == 0) return -1;
    for (uint16_t h = 0; h < st.capacity; ++h) {
        const FsHandleEntry& e = st.handles[h];
        // A match needs the same row, file type, name and origin. A local attach (empty origin)
        // only matches entries without an origin, so a remote file never serves a local name.
        if (e.row == row && e.info.fileType == info.fileType && isIdle(e) &&
            sameText(e.name, name, nameLen) &&
            (origin.empty() ? e.origin == nullptr
                            : sameText(e.origin, origin.data(), origin.size())))
            return h;
    }
    return -1;
}

// The lowest idle cached entry other than `except`, or -1.
int findIdle(uint16_t except) {
    FsiThreadState& st = fsiThread();
    if (st.idleCached == 0) return -1;
    for (uint16_t h = 0; h < st.capacity; ++h)
        if (h != except && isIdle(st.handles[h])) return h;
    return -1;
}

}  // namespace

const FsHandleEntry* handleEntry(uint16_t handle) {
    FsiThreadState& st = fsiThread();
    return handle < st.capacity ? &st.handles[handle] : nullptr;
}

void fsiSetHandleCeilingForTests(int entries) {
    ceilingForTests.store(entries);
}

uint16_t fsiHandleCapacityForTests() {
    return fsiThread().capacity;
}

// freeCursor is the lowest entry that is neither in use nor kept open, or capacity when there is
// none. With kMaxEntries the capacity stops at 65520, because 65520 + 20 exceeds 65535. With a
// ceiling of 40 the third growth (60) is refused.
FsCode allocHandle(uint16_t* handle) {
    FsiThreadState& st = fsiThread();
    if (st.freeCursor == st.capacity) {
        int ceiling = ceilingForTests.load();
        if (st.capacity + kGrowth > (ceiling > 0 ? ceiling : kMaxEntries)) {
            pushDispatcherError("FSI", "allocHandle", FS_EMAXATTACH);
            return FS_EMAXATTACH;
        }
        uint16_t grown = static_cast<uint16_t>(st.capacity + kGrowth);
        FsHandleEntry* table = st.handles;
        FsCode code = table == nullptr ? fsMalloc(&table, grown * sizeof(FsHandleEntry))
                                       : fsRealloc(&table, grown * sizeof(FsHandleEntry));
        if (code != 0) {
            pushDispatcherError("FSI", "allocHandle", code);
            return code;
        }
        for (uint16_t h = st.capacity; h < grown; ++h)
            table[h] = FsHandleEntry{kFsiNoRow, 0, 0, 0, nullptr, 0, FsFileInfo{}, nullptr};
        st.handles = table;
        st.capacity = grown;
    }
    uint16_t h = st.freeCursor;
    // The entry at the cursor is never idle, so setting inUse directly leaves idleCached right.
    st.handles[h].inUse = 1;
    uint16_t next = static_cast<uint16_t>(h + 1);
    while (next < st.capacity && (st.handles[next].inUse || st.handles[next].keepOpen)) ++next;
    st.freeCursor = next;
    *handle = h;
    return 0;
}

void freeHandle(uint16_t handle) {
    FsiThreadState& st = fsiThread();
    FsHandleEntry& e = st.handles[handle];
    // keepOpen is kept, so callers that release a cached file clear it first, as detachAll and the
    // attach eviction do.
    setEntryState(e, 0, e.keepOpen);
    fsFree(e.name);
    e.name = nullptr;
    fsFree(e.origin);
    e.origin = nullptr;
    e.keyLen = 0;
    // Moving the cursor back keeps it on the lowest free entry.
    if (handle < st.freeCursor) st.freeCursor = handle;
}

FsCode detachAll() {
    FsiThreadState& st = fsiThread();
    FsCode result = 0;
    for (uint16_t h = 0; h < st.capacity; ++h) {
        FsHandleEntry& e = st.handles[h];
        if (!e.inUse && !e.keepOpen) continue;
        // Attached and idle cached entries are both detached in the driver. A failure is
        // remembered (the first one is returned), but the loop goes on and every entry is freed.
        FsCode code = callEntry(e.row, FS_DETACH, e.driverHandle);
        if (code != 0 && result == 0) result = code;
        setEntryState(st.handles[h], st.handles[h].inUse, 0);
        freeHandle(h);
    }
    return result;
}

FsCode serveAttach(uint16_t bits, uint16_t nameLen, FsRequest* rq, void* a4, uint16_t* handle,
                   FsFileInfo* info, FsKeyDesc** keys) {
    FsiThreadState& st = fsiThread();
    if (handle == nullptr || info == nullptr) {
        pushDispatcherError("FSI", "fs_serve", FS_EARGUMENT);
        return FS_EARGUMENT;
    }
    // FS_OPTIMISE is taken out of the bits, so the driver never sees it; it only decides whether
    // the entry stays cached after detach.
    int keepOpen = (bits & FS_OPTIMISE) ? 1 : 0;
    bits = static_cast<uint16_t>(bits & ~FS_OPTIMISE);
    FsRoute route;
    FsCode code = routeName(nameLen, rq, &route);
    if (code != 0) return code;
    const int row = route.row;
    const char* name = rq->buffer;
    const size_t nameBytes = strnlen(name, route.nameLen);
    // A remote file is known by the server and the driver it was attached through as well.
    const std::string origin =
        route.prefixed ? route.driverSpec + "@" + route.serverAddress : std::string();

    int cached = findCached(row, *info, name, nameBytes, origin);
    // A cache hit neither calls the driver nor joins the transaction. The caller's info is
    // overwritten with the info stored at the first attach.
    if (cached >= 0) {
        FsHandleEntry& e = st.handles[cached];
        setEntryState(e, 1, keepOpen);
        *handle = static_cast<uint16_t>(cached);
        *info = e.info;
        return 0;
    }

    uint16_t h = 0;
    // The handle is taken before the driver call, so a full table fails without opening the file.
    code = allocHandle(&h);
    if (code != 0) return code;
    joinTransaction(row);
    if (route.prefixed) info->remote = 1;

    int failedRow = row;
    // On FS_EMAXATTACH from the driver, the lowest idle cached file is closed and the attach is
    // retried, one file per pass, until the driver accepts or no idle entry is left.
    for (;;) {
        // The driver writes its own handle into *handle; it is copied out before the entry's
        // handle replaces it.
        code = callEntry(row, FS_ATTACH, bits, route.nameLen, rq, a4, handle, info, keys);
        if (code == 0) break;
        fsiRuntimeTrace("FS_ATTACH: '%s', driver %d (%s) err %d\n",
                        std::string(name, nameBytes).c_str(), row, st.rows[row].name, code);
        if (code != FS_EMAXATTACH) break;
        // The driver has no room: close the lowest idle cached file and try again.
        int idle = findIdle(h);
        if (idle < 0) break;
        FsHandleEntry& victim = st.handles[idle];
        FsCode detached = callEntry(victim.row, FS_DETACH, victim.driverHandle);
        if (detached != 0) {
            fsiRuntimeTrace("FS_ATTACH: '%s', DETACH err %d, fsnum %d\n",
                            std::string(name, nameBytes).c_str(), detached, victim.row);
            code = detached;
            // A failed eviction is reported under the row of the file being closed, not the row of
            // the attach.
            failedRow = victim.row;
            break;
        }
        setEntryState(victim, victim.inUse, 0);
        freeHandle(static_cast<uint16_t>(idle));
    }
    if (code != 0) {
        pushRowError(failedRow, code);
        freeHandle(h);
        return code;
    }

    const uint16_t driverHandle = *handle;
    FsHandleEntry& e = st.handles[h];
    code = fsStrDup(name, nameBytes, &e.name);
    if (code == 0 && !origin.empty()) code = fsStrDup(origin.data(), origin.size(), &e.origin);
    if (code != 0) {
        // Without its bookkeeping the handle could never be detached: close the file again.
        callEntry(row, FS_DETACH, driverHandle);
        freeHandle(h);
        pushDispatcherError("FSI", "allocHandle", code);
        *handle = kFsNoHandle;
        return code;
    }
    e.row = static_cast<uint8_t>(row);
    e.driverHandle = driverHandle;
    // The key length comes from the first key description; without keys it is 0.
    e.keyLen =
        (keys != nullptr && keys[0] != nullptr) ? static_cast<uint16_t>(keyLength(*keys[0])) : 0;
    e.info = *info;
    // Setting the state through setEntryState here means an FS_OPTIMISE entry is counted as idle
    // once it is detached.
    setEntryState(e, 1, keepOpen);
    *handle = h;
    if (traceOn(FsTraceClass::Debug))
        traceWrite("%s fs_serve       : fsi handle = %d [ driver handle = %d ].\n", kTraceDebugTag,
                   h, driverHandle);
    return 0;
}

uint16_t fsKeyLength(uint16_t handle) {
    FsiThreadState& st = fsiThread();
    // A thread that is not initialised, a handle out of range and an entry that is only idle
    // cached all give 0.
    if (!st.initialised || handle >= st.capacity || !st.handles[handle].inUse) return 0;
    return st.handles[handle].keyLen;
}

FsCode serveHandle(uint16_t service, uint16_t handle, uint16_t mode, FsRequest* rq, void* a4,
                   void* a5) {
    FsiThreadState& st = fsiThread();
    // An idle cached entry is not attached, so its handle is refused here like an unknown one.
    if (handle >= st.capacity || !st.handles[handle].inUse) {
        pushDispatcherError("FSI", "fs_serve", FS_EUNATTACHED);
        return FS_EUNATTACHED;
    }
    const int row = st.handles[handle].row;
    const uint16_t driverHandle = st.handles[handle].driverHandle;
    uint16_t keyLen = st.handles[handle].keyLen;
    uint16_t keyLen2 = keyLen;
    // The check comes before joinTransaction, so a rejected read does not mark the row as part of
    // the transaction.
    if (service == FS_READ && a5 == nullptr) {
        pushDispatcherError("FSI", "fs_serve", FS_EARGUMENT);
        return FS_EARGUMENT;
    }
    if (service == FS_READ || service == FS_WRITE || service == FS_DELETE) joinTransaction(row);

    FsCode code = 0;
    switch (service) {
        case FS_DETACH:
            // A cached file is only unlocked in the driver and stays open, so a later attach of
            // the same name can take it back through findCached.
            if (st.handles[handle].keepOpen) {
                code = callEntry(row, FS_UNLOCK, driverHandle);
                setEntryState(st.handles[handle], 0, 1);
            } else {
                code = callEntry(row, FS_DETACH, driverHandle);
                freeHandle(handle);
            }
            break;
        case FS_UNLOCK: code = callEntry(row, FS_UNLOCK, driverHandle); break;
        case FS_READ:
            *static_cast<uint16_t*>(a5) = keyLen;
            code = callEntry(row, FS_READ, driverHandle, mode, rq, a4, a5);
            // A missing record is returned without pushing an error record.
            if (code == FS_ENOTFOUND) return code;
            break;
        // Copies of keyLen are passed, so whatever the driver writes back never changes the
        // entry's stored key length.
        case FS_WRITE: code = callEntry(row, FS_WRITE, driverHandle, mode, rq, a4, &keyLen); break;
        default:  // FS_DELETE
            code = callEntry(row, FS_DELETE, driverHandle, mode, rq, &keyLen, &keyLen2);
            break;
    }
    if (code != 0) pushRowError(row, code);
    return code;
}

FsCode serveTransaction(uint16_t service) {
    FsiThreadState& st = fsiThread();
    // Without a read, write, delete or attach since the last close, FS_COMMIT and FS_ROLL return 0
    // without calling any driver.
    if (!st.txnActive) return 0;
    FsCode result = 0;
    for (int r = 0; r < kFsiRows; ++r) {
        if (st.rows[r].txn != st.txnNumber) continue;
        FsCode code = callEntry(r, service, 0);
        if (code != 0) {
            pushRowError(r, code);
            if (result == 0) result = code;
        }
    }
    // Success or the FS_ETWOPHASE warning moves txnNumber on, so every row's old txn stops
    // matching. After any other failure the rows stay joined, and the next FS_COMMIT or FS_ROLL
    // calls them again.
    if (result == 0 || result == FS_ETWOPHASE) {
        ++st.txnNumber;
        st.txnActive = 0;
    }
    return result;
}
