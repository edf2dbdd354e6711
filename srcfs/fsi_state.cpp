// The per-thread state: fsiInit, the first request, FS_SETUP, FS_PREPARE, FS_INQUIRE, the
// services that name a file (FS_ACCESS, FS_INFO, FS_CREATE, FS_CLEAR, FS_REMOVE) and FS_QUIT.
#include "srcfs/fsi_state.h"

#include <unistd.h>

#include <cstring>

#include "srcfs/fsi_alloc.h"
#include "srcfs/fsi_trace.h"

thread_local constinit FsiThreadState fsiThreadState;

namespace {

void callRow(int row, uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
             FsFileInfo* info, FsKeyDesc** keys, FsCode* code) {
    *code = fsiThread().rows[row].entry(service, a1, a2, rq, a4, a5, info, keys);
    if (*code != 0) pushRowError(row, *code);
}

void emptyHandleTable(FsiThreadState& st) {
    st.handles = nullptr;
    st.capacity = 0;
    st.freeCursor = 0;
    st.errorFileOpen = false;
    st.errorHandle = kFsNoHandle;
    st.idleCached = 0;
}

// Releases the table's memory without the allocator's bookkeeping (the counters belong to
// a stretch of use that is over).
void forgetHandleTable(FsiThreadState& st) {
    for (uint16_t h = 0; h < st.capacity; ++h) {
        fsiReleaseRaw(st.handles[h].name);
        fsiReleaseRaw(st.handles[h].origin);
    }
    fsiReleaseRaw(st.handles);
    emptyHandleTable(st);
}

// At thread end only memory and the log are released; the drivers are not called (their
// own thread state may be gone already). fsiInit arms the guard of its thread.
struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd() {
        if (!armed) return;
        forgetHandleTable(fsiThreadState);
        if (fsiThreadState.trace.logFd >= 0) close(fsiThreadState.trace.logFd);
        fsiThreadState.trace.logFd = -1;
    }
};
thread_local ThreadEnd threadEnd;

}  // namespace

static void releaseHandleMemory(FsiThreadState& st) {
    for (uint16_t h = 0; h < st.capacity; ++h) {
        fsFree(st.handles[h].name);
        fsFree(st.handles[h].origin);
    }
    fsFree(st.handles);
    emptyHandleTable(st);
}

void fsiInit() {
    FsiThreadState& st = fsiThread();
    threadEnd.armed = true;
    initErrorStack();
    if (st.trace.logFd >= 0) close(st.trace.logFd);
    initTraceState();
    fsiStartDrivers();
    fsiFillDriverRows(st.rows);
    st.rows[kFsiServerRow].started = 1;
    st.fsiRecord = FsErrorRecord{"FSI", "fs_serve", nullptr, nullptr, 0};
    // A table left by an earlier use that never quit is forgotten; its memory is released.
    forgetHandleTable(st);
    st.txnNumber = 1;
    st.txnActive = 0;
    st.firstCall = 1;
    st.initialised = true;
}

FsCode firstRequest() {
    FsiThreadState& st = fsiThread();
    traceSet();
    uint16_t h = 0;
    FsCode code = allocHandle(&h);
    if (code != 0) return code;
    FsHandleEntry& e = st.handles[h];
    code = fsStrDup("_FSIERR", 7, &e.name);
    if (code != 0) {
        freeHandle(h);
        pushDispatcherError("FSI", "allocHandle", code);
        return code;
    }
    e.row = 0;
    e.driverHandle = h;  // the dispatcher serves the pseudo-file by its own handle
    e.keyLen = 0;
    e.keepOpen = 0;
    e.info = FsFileInfo{};
    e.info.fileType = FS_BINSEQ;
    st.errorHandle = h;
    st.errorFileOpen = true;
    st.firstCall = 0;
    return 0;
}

FsCode serveSetup(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq) {
    FsiThreadState& st = fsiThread();
    int row = -1;
    FsCode code = recogName(rq ? rq->driver : nullptr, &row, true);
    if (code != 0) return code;
    if (st.rows[row].started || (service == FS_SETUP && row == kFsiServerRow)) return 0;
    callRow(row, service, a1, a2, rq, nullptr, nullptr, nullptr, nullptr, &code);
    if (code == 0 && service == FS_SETUP) st.rows[row].started = 1;
    return code;
}

FsCode serveInquire(uint16_t item, FsRequest* rq, void* result) {
    FsRoute route;
    FsCode code = routeInquiry(item, rq, &route);
    if (code != 0) return code;
    callRow(route.row, FS_INQUIRE, item, 0, rq, result, nullptr, nullptr, nullptr, &code);
    return code;
}

FsCode serveNamed(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                  FsFileInfo* info, FsKeyDesc** keys) {
    FsiThreadState& st = fsiThread();
    FsRoute route;
    FsCode code = routeName(a2, rq, &route);
    if (code != 0) return code;
    if (service == FS_CLEAR) {
        st.rows[route.row].txn = st.txnNumber;
        st.txnActive = 1;
    }
    if (service == FS_INFO || service == FS_CREATE)
        callRow(route.row, service, a1, route.nameLen, rq, a4, a5, info, keys, &code);
    else
        callRow(route.row, service, a1, route.nameLen, rq, nullptr, nullptr, nullptr, nullptr,
                &code);
    return code;
}

FsCode serveQuit() {
    FsiThreadState& st = fsiThread();
    FsCode result = detachAll();
    for (int r = 0; r < kFsiRows; ++r) {
        if (!st.rows[r].started) continue;
        FsCode code = 0;
        callRow(r, FS_QUIT, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &code);
        if (code != 0 && result == 0) result = code;
        st.rows[r].txn = 0;
        st.rows[r].started = 0;
    }
    releaseHandleMemory(st);
    st.txnNumber = 1;
    st.txnActive = 0;
    st.firstCall = 1;
    if (result == 0) clearErrors();
    traceEnd();
    st.initialised = false;
    return result;
}
