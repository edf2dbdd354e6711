// Per-thread state of the file service interface (internal to srcfs).
//
// Everything the dispatcher touches belongs to the calling thread: the 13-row driver table,
// the handle table, the implicit transaction, the dispatcher's error record, the error stack
// and the trace with its allocation counters. A thread's use runs from fsiInit to FS_QUIT;
// nothing here is shared with another thread, so nothing is locked.
//
// The drivers keep their own per-thread states beside this one (thread-local objects of
// their own modules); they reach the shared parts through fsi_errors.h, fsi_trace.h and
// fsi_alloc.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "srcfs/fsi.h"
#include "srcfs/fsi_errors.h"

inline constexpr int kFsiRows = 13;
inline constexpr int kFsiServerRow = 12;
inline constexpr int kFsiErrorDepth = 64;
inline constexpr uint8_t kFsiNoRow = 0xFF;

// One row of the driver table.
struct FsDriverRow {
    const char* name;       // the driver name a request gives
    FsDriverEntry entry;    // the driver's entry function
    const char* traceName;  // names the driver in error records and trace lines
    int txn;                // transaction the row last took part in; 0 never
    int started;            // nonzero after a successful FS_SETUP
};

// One entry of the handle table. The FSI handle is the entry's index.
struct FsHandleEntry {
    uint8_t row;            // row that attached the file; kFsiNoRow when never attached
    uint16_t driverHandle;  // the driver's own handle
    int keepOpen;           // attached with FS_OPTIMISE: stays cached after FS_DETACH
    int inUse;              // attached
    char* name;             // owned copy of the name as the driver received it
    uint16_t keyLen;        // primary key length (sum of the first key's part lengths)
    FsFileInfo info;        // the description the attach handed back
    char* origin;           // remote files: "<driver spec>@<server address>"; null for local
};

// The error stack: references to the components' records of the last failing call.
struct FsErrorStack {
    uint16_t seq;  // failing-call sequence
    FsErrorRecord* refs[kFsiErrorDepth];
    int readPos;           // records of the current chain not yet read
    int depth;             // records pushed in the current chain
    uint16_t lastPushSeq;  // seq at the last push
};

// The trace: four classes, the log and the allocation counters. The counters are 64-bit so
// that a thread holding more than 64 KiB keeps an honest balance.
struct FsTraceState {
    int classes[4];  // ERROR, DEBUG, ALLOC, NETWORK
    int logFd;       // "fsitrace.log", -1 while closed
    uint64_t mallocs;
    uint64_t frees;
    uint64_t bytesInUse;
    uint64_t peakBytes;
    char fileTypeText[28];
    char attachModeText[60];
    char recordModeText[20];
    char keyText[133];
};

struct FsiThreadState {
    FsDriverRow rows[kFsiRows];
    FsHandleEntry* handles;
    uint16_t capacity;
    uint16_t freeCursor;
    uint16_t errorHandle;  // handle of "_FSIERR" while errorFileOpen
    bool errorFileOpen;
    int txnNumber;
    int txnActive;
    FsErrorRecord fsiRecord;
    int firstCall;
    char codeText[16];
    FsErrorStack errors;
    FsTraceState trace;
    int lastNativeError;
    bool initialised;  // between fsiInit and FS_QUIT
    int idleCached;    // entries that are idle and kept open (lets attach skip the cache scan)

    // Constant-initialised and trivially destroyed, so that reaching the thread's state
    // costs no first-use check; what a thread leaves behind is released at its end by a
    // guard that fsiInit arms (fsi_state.cpp).
    constexpr FsiThreadState()
        : rows{},
          handles(nullptr),
          capacity(0),
          freeCursor(0),
          errorHandle(kFsNoHandle),
          errorFileOpen(false),
          txnNumber(1),
          txnActive(0),
          fsiRecord{},
          firstCall(1),
          codeText{},
          errors{},
          trace{},
          lastNativeError(0),
          initialised(false),
          idleCached(0) {
        trace.logFd = -1;
    }
    FsiThreadState(const FsiThreadState&) = delete;
    FsiThreadState& operator=(const FsiThreadState&) = delete;
};

// The calling thread's state. Inline: every request reaches it several times.
extern thread_local constinit FsiThreadState fsiThreadState;
inline FsiThreadState& fsiThread() {
    return fsiThreadState;
}

// Releases a block of fsMalloc without touching the counters (thread end only).
void fsiReleaseRaw(void* p);

// Working copies of one name-routed call: the request's driver and server fields point
// into them for the length of the call; fs_serve puts the caller's values back.
struct FsRoute {
    int row = -1;
    bool prefixed = false;      // the name carried a server prefix (or item 13 named a host)
    uint16_t nameLen = 0;       // name length after any prefix
    std::string driverSpec;     // caller's driver field followed by ",SERVER"
    std::string serverAddress;  // dotted address of the host, empty when unresolvable
};

// Routing (fs_serve.cpp).
FsCode recogName(const char* spec, int* row, bool serverAddressSet);
int findRowByName(const char* name);  // exact lookup of a row name, no record
FsCode routeName(uint16_t nameLen, FsRequest* rq, FsRoute* route);
FsCode routeInquiry(uint16_t item, FsRequest* rq, FsRoute* route);
void pushDispatcherError(const char* driver, const char* function, FsCode code);
void pushRowError(int row, FsCode code);

// The driver table (fsi_drivers.cpp).
void fsiFillDriverRows(FsDriverRow* rows);
void fsiStartDrivers();

// Driver table, name services and stop (fsi_state.cpp).
FsCode firstRequest();
FsCode serveSetup(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq);
FsCode serveInquire(uint16_t item, FsRequest* rq, void* result);
FsCode serveNamed(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                  FsFileInfo* info, FsKeyDesc** keys);
FsCode serveQuit();

// Handle table, attach and transactions (fsi_handles.cpp).
FsCode allocHandle(uint16_t* handle);
void freeHandle(uint16_t handle);
FsCode detachAll();
FsCode serveAttach(uint16_t bits, uint16_t nameLen, FsRequest* rq, void* a4, uint16_t* handle,
                   FsFileInfo* info, FsKeyDesc** keys);
FsCode serveHandle(uint16_t service, uint16_t handle, uint16_t mode, FsRequest* rq, void* a4,
                   void* a5);
FsCode serveTransaction(uint16_t service);
const FsHandleEntry* handleEntry(uint16_t handle);  // null outside the table

// Error stack and the pseudo-file (fsi_errors.cpp).
void initErrorStack();
FsCode serveMsgText(uint16_t code, FsRequest* rq, void* a4, void* a5);
FsCode serveErrorFile(uint16_t service, uint16_t mode, FsRequest* rq, void* a4, void* a5);

// Trace (fsi_trace.cpp).
void initTraceState();
void traceSet();
void traceEnd();
void traceService(uint16_t service, uint16_t a1, uint16_t a2, const FsRequest* rq, const void* a4,
                  const FsFileInfo* info);

// Outside services, behind one seam (fsi_runtime.cpp): settings, the runtime trace and host
// resolution.
const char* fsiSetting(const char* name);
// Hands a finished line to the runtime trace (trace code 98), as text.
void fsiRuntimeTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fsiResolveHost(const std::string& host);
