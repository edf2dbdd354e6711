// fs_serve: the one entry of the file service interface, its routing and its wrappers.
//
// Routing. A request that names a file picks its driver row by the driver name (the text
// after the first comma of the request's driver field, compared exactly). A file
// name with a server prefix goes to the network row SERVER instead:
//   "\\host\name"  the host is the text between the two leading backslashes and the next one;
//   "host:name"    the host is the text before the first colon; a one-letter host is a
//                  host like any other (there are no drive letters), so "a:cust.zor" and
//                  ".:cust.zor" name files on the servers "a" and ".";
// an empty host, or a host holding '/' or '\', is no prefix, so "/data/a:b.zor" stays
// local (and "./a:b.zor" names a local file "a:b.zor"). With a prefix the host is resolved
// to a dotted address that the request's server field carries for the length of the call,
// the driver field gets ",SERVER" appended, and the request's buffer is advanced past the
// prefix; the caller's request is given back as it was (server, driver and buffer) when the
// call ends. A request on a handle goes to the row that attached the handle.
//
// Only the dispatcher itself uses row 0 ("FSI") and only the dispatcher sends to the row
// SERVER (with an address it resolved): a request that names either directly is refused
// with FS_EARGUMENT.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "srcfs/fs_network.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_trace.h"

namespace {

// Finds a server prefix in the first `length` bytes of `name`.
bool splitServerName(const char* name, size_t length, size_t* hostStart, size_t* hostLen,
                     size_t* prefixLen) {
    if (length >= 2 && name[0] == '\\' && name[1] == '\\') {
        const void* end = memchr(name + 2, '\\', length - 2);
        if (end == nullptr) return false;
        size_t at = static_cast<size_t>(static_cast<const char*>(end) - name);
        if (at == 2 || memchr(name + 2, '/', at - 2) != nullptr) return false;
        *hostStart = 2;
        *hostLen = at - 2;
        *prefixLen = at + 1;
        return true;
    }
    const void* colon = memchr(name, ':', length);
    if (colon == nullptr) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(colon) - name);
    if (at == 0 || memchr(name, '/', at) != nullptr || memchr(name, '\\', at) != nullptr)
        return false;
    *hostStart = 0;
    *hostLen = at;
    *prefixLen = at + 1;
    return true;
}

// Points the request at a server: the resolved address and the driver field with ",SERVER".
void routeToServer(FsRequest* rq, const std::string& host, FsRoute* route) {
    netNoteHost(host.data(), host.size());
    route->serverAddress = fsiResolveHost(host);
    route->driverSpec = std::string(rq->driver) + ",SERVER";
    route->prefixed = true;
    rq->server = route->serverAddress.c_str();
    rq->driver = route->driverSpec.c_str();
}

// The services whose buffer names a file (routing may move it past a server prefix).
bool isNameService(uint16_t service) {
    return service == FS_ACCESS || service == FS_INFO || service == FS_CREATE ||
           service == FS_CLEAR || service == FS_REMOVE || service == FS_ATTACH;
}

FsCode dispatch(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                FsFileInfo* info, FsKeyDesc** keys, FsCode firstError) {
    FsiThreadState& st = fsiThread();
    switch (service) {
        case FS_SETUP:
        case FS_PREPARE: return serveSetup(service, a1, a2, rq);
        case FS_QUIT: return serveQuit();
        case FS_COMMIT:
        case FS_ROLL: return firstError != 0 ? firstError : serveTransaction(service);
        case FS_MSGTEXT: {
            FsCode code = serveMsgText(a2, rq, a4, a5);
            return firstError != 0 ? firstError : code;
        }
        case FS_INQUIRE: return serveInquire(a1, rq, a4);
        case FS_ACCESS:
        case FS_INFO:
        case FS_CREATE:
        case FS_CLEAR:
        case FS_REMOVE: return serveNamed(service, a1, a2, rq, a4, a5, info, keys);
        case FS_ATTACH: return serveAttach(a1, a2, rq, a4, static_cast<uint16_t*>(a5), info, keys);
        case FS_DETACH:
        case FS_READ:
        case FS_WRITE:
        case FS_DELETE:
        case FS_UNLOCK:
            if (st.errorFileOpen && a1 == st.errorHandle)
                return serveErrorFile(service, a2, rq, a4, a5);
            return serveHandle(service, a1, a2, rq, a4, a5);
        default: pushDispatcherError("FSI", "fs_serve", FS_EARGUMENT); return FS_EARGUMENT;
    }
}

}  // namespace

void pushDispatcherError(const char* driver, const char* function, FsCode code) {
    FsiThreadState& st = fsiThread();
    st.fsiRecord.driver = driver;
    st.fsiRecord.function = function;
    st.fsiRecord.code = code;
    pushError(&st.fsiRecord);
}

void pushRowError(int row, FsCode code) {
    const FsDriverRow& r = fsiThread().rows[row];
    pushDispatcherError(r.name, r.traceName, code);
}

int findRowByName(const char* name) {
    const FsiThreadState& st = fsiThread();
    for (int r = 0; r < kFsiRows; ++r)
        if (st.rows[r].name != nullptr && strcmp(st.rows[r].name, name) == 0) return r;
    return -1;
}

size_t fsServerPrefixLength(const char* name, size_t length) {
    size_t hostStart = 0, hostLen = 0, prefixLen = 0;
    if (name == nullptr) return 0;
    return splitServerName(name, strnlen(name, length), &hostStart, &hostLen, &prefixLen)
               ? prefixLen
               : 0;
}

FsCode recogName(const char* spec, int* row, bool serverAddressSet) {
    const char* name = spec;
    int found = -1;
    if (spec != nullptr) {
        const char* comma = strchr(spec, ',');
        if (comma != nullptr) name = comma + 1;
        found = findRowByName(name);
        // Row 0 is the dispatcher itself; the network row needs an address the dispatcher set.
        if (found == 0 || (found == kFsiServerRow && !serverAddressSet)) found = -1;
    }
    if (found >= 0) {
        *row = found;
        return 0;
    }
    pushDispatcherError("FSI", "recogName", FS_EARGUMENT);
    fsiRuntimeTrace("recogName: '%s', err %d\n", name ? name : "(null)", FS_EARGUMENT);
    return FS_EARGUMENT;
}

FsCode routeName(uint16_t nameLen, FsRequest* rq, FsRoute* route) {
    if (rq == nullptr || rq->buffer == nullptr) {
        pushDispatcherError("FSI", "fs_serve", FS_EARGUMENT);
        return FS_EARGUMENT;
    }
    // A caller's length that runs past the name's NUL is cut to the name: no driver reads
    // beyond the text it was given.
    nameLen = static_cast<uint16_t>(strnlen(rq->buffer, nameLen));
    route->nameLen = nameLen;
    size_t hostStart = 0, hostLen = 0, prefixLen = 0;
    if (rq->driver != nullptr &&
        splitServerName(rq->buffer, nameLen, &hostStart, &hostLen, &prefixLen)) {
        routeToServer(rq, std::string(rq->buffer + hostStart, hostLen), route);
        rq->buffer += prefixLen;
        route->nameLen = static_cast<uint16_t>(nameLen - prefixLen);
    }
    return recogName(rq->driver, &route->row, route->prefixed);
}

FsCode routeInquiry(uint16_t item, FsRequest* rq, FsRoute* route) {
    if (item != FS_INQ_DISCONNECT) return recogName(rq ? rq->driver : nullptr, &route->row, false);
    // Item 13 names its host in the request's server field.
    if (rq == nullptr || rq->server == nullptr || rq->server[0] == '\0') {
        pushDispatcherError("FSI", "fs_serve", FS_EARGUMENT);
        return FS_EARGUMENT;
    }
    if (rq->driver != nullptr) routeToServer(rq, rq->server, route);
    return recogName(rq->driver, &route->row, route->prefixed);
}

FsCode fs_serve(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                FsFileInfo* info, FsKeyDesc** keys) {
    FsiThreadState& st = fsiThread();
    if (!st.initialised) return service == FS_QUIT ? 0 : FS_ESTOPPED;
    const char* callerDriver = rq ? rq->driver : nullptr;
    const char* callerServer = rq ? rq->server : nullptr;
    char* callerBuffer = rq ? rq->buffer : nullptr;
    FsCode code = 0;
    try {
        FsCode firstError = st.firstCall ? firstRequest() : 0;
        if (traceOn(FsTraceClass::Debug)) traceService(service, a1, a2, rq, a4, info);
        code = dispatch(service, a1, a2, rq, a4, a5, info, keys, firstError);
    } catch (const std::bad_alloc&) {
        pushDispatcherError("FSI", "fs_serve", FS_EMEMORY);
        code = FS_EMEMORY;
    } catch (...) {
        pushDispatcherError("FSI", "fs_serve", FS_EUNEXPECTED);
        code = FS_EUNEXPECTED;
    }
    if (code != 0) {
        nextErrorSequence();
        if (traceOn(FsTraceClass::Debug))
            traceWrite("%s fs_serve       : *** Returning fs error %d ***\n", kTraceDebugTag, code);
    }
    if (rq != nullptr) {
        rq->driver = callerDriver;
        rq->server = callerServer;
        // Routing moved the buffer past a server prefix; a caller that reuses the request
        // finds its own name again.
        if (isNameService(service)) rq->buffer = callerBuffer;
    }
    return code;
}

FsCode fsSetup(uint16_t nameLen, FsRequest* rq) {
    return fs_serve(FS_SETUP, 0, nameLen, rq);
}
FsCode fsPrepare(uint16_t nameLen, FsRequest* rq) {
    return fs_serve(FS_PREPARE, 0, nameLen, rq);
}
FsCode fsQuit() {
    return fs_serve(FS_QUIT);
}
FsCode fsCommit() {
    return fs_serve(FS_COMMIT);
}
FsCode fsRoll() {
    return fs_serve(FS_ROLL);
}
FsCode fsInquire(uint16_t item, FsRequest* rq, void* result) {
    return fs_serve(FS_INQUIRE, item, 0, rq, result);
}
FsCode fsInfo(uint16_t nameLen, FsRequest* rq, FsFileInfo* info, FsKeyDesc** keys) {
    return fs_serve(FS_INFO, 0, nameLen, rq, nullptr, nullptr, info, keys);
}
FsCode fsCreate(uint16_t nameLen, FsRequest* rq, void* createArg, FsFileInfo* info,
                FsKeyDesc** keys) {
    return fs_serve(FS_CREATE, 0, nameLen, rq, createArg, nullptr, info, keys);
}
FsCode fsAttach(uint16_t bits, uint16_t nameLen, FsRequest* rq, uint16_t* handle, FsFileInfo* info,
                FsKeyDesc** keys) {
    return fs_serve(FS_ATTACH, bits, nameLen, rq, nullptr, handle, info, keys);
}
FsCode fsDetach(uint16_t handle) {
    return fs_serve(FS_DETACH, handle);
}
FsCode fsRead(uint16_t handle, uint16_t mode, FsRequest* rq, uint16_t* bufferSize,
              uint16_t* recordLength) {
    return fs_serve(FS_READ, handle, mode, rq, bufferSize, recordLength);
}
FsCode fsWrite(uint16_t handle, uint16_t mode, FsRequest* rq, uint16_t* recordLength) {
    return fs_serve(FS_WRITE, handle, mode, rq, recordLength);
}
FsCode fsDelete(uint16_t handle, uint16_t mode, FsRequest* rq) {
    return fs_serve(FS_DELETE, handle, mode, rq);
}
