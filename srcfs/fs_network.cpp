// The network client driver (see fs_network.h).
//
// Per thread the driver keeps its error record, one message buffer for every request and
// reply, the server slots (one connection each) and the network handles (one remote file
// each: its slot and the server's handle for it; a remote handle of 0 marks a free entry,
// since a server's handle 0 is its own error pseudo-file). The driver handle the
// dispatcher gets is the index of the network handle. Both tables grow by 20 entries and
// are freed at FS_QUIT.
//
// A slot is free, connected, or broken: a broken slot has lost its connection while files
// were still attached through it. Name services never pick a broken slot; requests on its
// files answer FS_ENETWORK without I/O, and the slot is freed when the last of them is
// detached.
#include "srcfs/fs_network.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "srcfs/fs_wire.h"
#include "srcfs/fsi_alloc.h"
#include "srcfs/fsi_errors.h"
#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"
#include "srcfs/fsi_trace.h"
#include "zvbus/poll_until.h"
#include "zvbus/sock.h"

namespace {

using Clock = zvbus::WaitClock;
using zvbus::millisecondsLeft;

// The socket layer's last error of a send that ran out of time.
constexpr int kTimedOut = 10060;

constexpr char kRowName[] = "SERVER";
constexpr int kGrowth = 20;
constexpr int kDefaultPort = 999;
constexpr int kDefaultReplyLimitMs = 30000;
constexpr int kAddressSize = 16;
constexpr char kPortSetting[] = "ZORVIK_FSI_PORT";
constexpr char kServiceName[] = "ZORVIK_FSI_SERVICE";
// The code of the driver's record that carries the reason of a refusal; its text is the
// reason (FS_MSGTEXT of this row).
constexpr uint16_t kReasonCode = 1;
constexpr size_t kReasonSize = 160;

std::atomic<int> replyLimitMs{kDefaultReplyLimitMs};
std::atomic<int (*)(const char*)> testServiceLookup{nullptr};

struct FsServerSlot {
    char address[kAddressSize];  // dotted IPv4 text and its NUL
    int openHandles;             // network handles open on the connection
    int socket;                  // socket-table index; -1 once the connection is closed
    uint16_t port;
    int inUse;
    int broken;  // the connection was lost while files were attached through it
};

struct FsNetHandle {
    int serverIndex;
    uint16_t remoteHandle;  // 0: free entry
};

struct NetThreadState {
    FsErrorRecord record{"FSI", nullptr, nullptr, nullptr, 0};
    uint8_t* msgBuffer = nullptr;
    FsServerSlot* servers = nullptr;
    int serverCapacity = 0;
    int serverCursor = 0;
    FsNetHandle* handles = nullptr;
    int handleCapacity = 0;
    int handleCursor = 0;
    FsKeyDesc described{};
    FsErrorRecord reasonRecord{kRowName, nullptr, kRowName, nullptr, kReasonCode};
    char reason[kReasonSize] = {};
    std::string host;  // the host of the request being routed

    NetThreadState() = default;
    NetThreadState(const NetThreadState&) = delete;
    NetThreadState& operator=(const NetThreadState&) = delete;
    // At thread end the connections are closed and the memory released without the
    // allocator's bookkeeping.
    ~NetThreadState() { forget(); }

    void forget() {
        for (int i = 0; i < serverCapacity; ++i)
            if (servers[i].inUse && servers[i].socket >= 0) sockClose(servers[i].socket);
        fsiReleaseRaw(msgBuffer);
        fsiReleaseRaw(servers);
        fsiReleaseRaw(handles);
        clear();
    }

    void clear() {
        msgBuffer = nullptr;
        servers = nullptr;
        serverCapacity = serverCursor = 0;
        handles = nullptr;
        handleCapacity = handleCursor = 0;
    }
};

thread_local NetThreadState net;

// Fills and pushes the driver's error record; returns the code.
FsCode netFail(const char* function, FsCode code) {
    net.record = FsErrorRecord{"FSI", nullptr, kRowName, function, code};
    pushError(&net.record);
    return code;
}

void traceMessage(const char* what, const uint8_t* bytes, size_t length) {
    if (!traceOn(FsTraceClass::Network)) return;
    traceWrite("%s: %d bytes.\n", what, static_cast<int>(length));
    traceHexDump(bytes, static_cast<int>(length));
}

// Pushes a record whose text is the reason of a refusal (formatted like printf) and
// returns `code`. The dispatcher's record of the code follows it, so the reason shows as the
// second text of the failure.
FsCode netRefuse(const char* function, FsCode code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(net.reason, sizeof net.reason, format, args);
    va_end(args);
    net.reasonRecord = FsErrorRecord{kRowName, nullptr, kRowName, function, kReasonCode};
    pushError(&net.reasonRecord);
    fsiRuntimeTrace("fs_network: %s\n", net.reason);
    return code;
}

// Gives the reason of a request or a handshake that the stream failed: no whole answer
// in time (FS_ETIMEOUT), or the connection lost. Returns `code`.
FsCode streamFailed(const char* function, FsCode code, const char* address, int port) {
    if (code == FS_ETIMEOUT)
        return netRefuse(function, code, "file server %s port %d did not answer in time",
                         address, port);
    return netRefuse(function, code, "connection to file server %s port %d lost", address,
                     port);
}

// The host as a message shows it: quoted when it is empty or has blanks.
std::string shownHost(const std::string& host) {
    const bool plain = !host.empty() && host.find_first_of(" \t") == std::string::npos;
    return plain ? host : "\"" + host + "\"";
}

// --- port -------------------------------------------------------------------------------

int lookUpService(const char* name) {
    if (auto lookup = testServiceLookup.load()) return lookup(name);
    servent entry{};
    servent* found = nullptr;
    char scratch[1024];
    if (getservbyname_r(name, nullptr, &entry, scratch, sizeof scratch, &found) != 0 ||
        found == nullptr)
        return -1;
    return ntohs(static_cast<uint16_t>(found->s_port));
}

// The port of the file servers: the setting, else the services database, else 999. A
// setting that is not a port number (1 to 65535, leading digits) gives -1.
int getServicePort() {
    const char* value = fsiSetting(kPortSetting);
    if (value != nullptr && value[0] != '\0') {
        if (!std::isdigit(static_cast<unsigned char>(value[0]))) return -1;
        long port = 0;
        for (const char* p = value; std::isdigit(static_cast<unsigned char>(*p)) && port <= 65535;
             ++p)
            port = port * 10 + (*p - '0');
        return port >= 1 && port <= 65535 ? static_cast<int>(port) : -1;
    }
    const int service = lookUpService(kServiceName);
    return service >= 1 && service <= 65535 ? service : kDefaultPort;
}

// --- sending and receiving --------------------------------------------------------------

Clock::time_point replyDeadline() {
    return zvbus::deadlineIn(replyLimitMs.load());
}

// Sends the whole message before the deadline: 0, FS_ETIMEOUT when the server has not
// taken it by then, or FS_ENETWORK when the send failed.
FsCode netSendAll(int socket, const void* bytes, size_t count, Clock::time_point deadline) {
    const int sent =
        sockSendWithin(socket, bytes, static_cast<int>(count), millisecondsLeft(deadline));
    if (sent == static_cast<int>(count)) return 0;
    return sockLastError() == kTimedOut ? FS_ETIMEOUT : FS_ENETWORK;
}

// Reads exactly `count` bytes before the deadline: 0, FS_ETIMEOUT, or FS_ENETWORK when
// the peer closed or the read failed. Each sockRecv makes one read, after a wait of no
// more than the time left, so the deadline holds however slowly the bytes come.
FsCode netRecvAll(int socket, void* buffer, size_t count, Clock::time_point deadline) {
    ZVSOCKGLOB* g = sockThreadGlobals();
    if (g == nullptr) return FS_ENETWORK;
    const int savedFirst = g->firstReadTimeoutMs;
    const int savedNext = g->nextReadTimeoutMs;
    g->nextReadTimeoutMs = -1;
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    FsCode code = 0;
    while (got < count) {
        const int left = millisecondsLeft(deadline);
        if (left <= 0) {
            code = FS_ETIMEOUT;
            break;
        }
        g->firstReadTimeoutMs = left;
        const int n = sockRecv(socket, p + got, static_cast<int>(count - got));
        if (n < 0) {
            code = FS_ENETWORK;
            break;
        }
        if (n == 0) {
            code = FS_ETIMEOUT;
            break;
        }
        got += static_cast<size_t>(n);
    }
    g->firstReadTimeoutMs = savedFirst;
    g->nextReadTimeoutMs = savedNext;
    return code;
}

// Whether nothing waits to be read on the connection: between a reply and the next
// request anything readable (stray bytes, or the peer's close) means the stream is out
// of step or gone.
bool streamClean(int socket) {
    pollfd p{getRealSocket(socket), POLLIN, 0};
    if (p.fd < 0) return false;
    int ready;
    while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready == 0;
}

// Receives one whole reply into the message buffer before the deadline: its length, or 0
// with the code.
FsCode receiveReply(int socket, Clock::time_point deadline, size_t* length) {
    *length = 0;
    FsCode code = netRecvAll(socket, net.msgBuffer, kWireHeaderSize, deadline);
    if (code != 0) return code;
    const size_t total = wireReplyLength(net.msgBuffer);
    if (total == 0) {
        fsiRuntimeTrace("fs_network: reply length %u refused\n", wireGet32(net.msgBuffer));
        return FS_ENETWORK;
    }
    code = netRecvAll(socket, net.msgBuffer + kWireHeaderSize, total - kWireHeaderSize, deadline);
    if (code == 0) *length = total;
    return code;
}

// --- server slots -----------------------------------------------------------------------

FsCode fss_allocNetHandle(int* index) {
    if (net.serverCursor == net.serverCapacity) {
        const int grown = net.serverCapacity + kGrowth;
        FsServerSlot* table = net.servers;
        const size_t bytes = static_cast<size_t>(grown) * sizeof(FsServerSlot);
        FsCode code = table == nullptr ? fsMalloc(&table, bytes) : fsRealloc(&table, bytes);
        if (code != 0) return netFail("fss_allocNetHandle", code);
        for (int i = net.serverCapacity; i < grown; ++i) table[i] = FsServerSlot{{}, 0, -1, 0, 0, 0};
        net.servers = table;
        net.serverCapacity = grown;
    }
    const int at = net.serverCursor;
    net.servers[at].inUse = 1;
    int next = at + 1;
    while (next < net.serverCapacity && net.servers[next].inUse) ++next;
    net.serverCursor = next;
    *index = at;
    return 0;
}

void fss_freeNetHandle(int index) {
    net.servers[index] = FsServerSlot{{}, 0, -1, 0, 0, 0};
    if (index < net.serverCursor) net.serverCursor = index;
}

// The connected slot of this address, or -1.
int findServer(const char* address) {
    for (int i = 0; i < net.serverCapacity; ++i) {
        const FsServerSlot& s = net.servers[i];
        if (s.inUse && !s.broken && std::strcmp(s.address, address) == 0) return i;
    }
    return -1;
}

// Closes a slot's connection when forced or when no file uses it any more.
void closeServer(int index, bool forced) {
    FsServerSlot& s = net.servers[index];
    if (!s.inUse || (!forced && s.openHandles > 0)) return;
    if (s.socket >= 0) sockClose(s.socket);
    fss_freeNetHandle(index);
}

void closeServers() {
    for (int i = 0; i < net.serverCapacity; ++i) closeServer(i, true);
}

// The stream of this connection can no longer be trusted: it is closed at once and never
// used again. Its files keep the slot until they are detached.
void breakServer(int index, FsCode why) {
    FsServerSlot& s = net.servers[index];
    fsiRuntimeTrace("fs_network: connection to %s closed after error %d\n", s.address, why);
    if (s.socket >= 0) sockClose(s.socket);
    s.socket = -1;
    s.broken = 1;
    if (s.openHandles == 0) fss_freeNetHandle(index);
}

// Opens a connection and makes the handshake: the socket index, or -1 with the code.
int connectServer(const char* address, int port, FsCode* code) {
    errno = 0;
    const int socket = sockOpen(address, port, 0);
    if (socket < 0) {
        const int why = errno;
        *code = why != 0 ? netRefuse("connectServer", FS_ENETWORK,
                                     "no file server at %s port %d (%s)", address, port,
                                     std::strerror(why))
                         : netRefuse("connectServer", FS_ENETWORK,
                                     "no file server at %s port %d", address, port);
        return -1;
    }
    // The greeting and the whole banner are due within the limit, counted from the start.
    const Clock::time_point deadline = replyDeadline();
    *code = netSendAll(socket, kWireClientHello, kWireClientHelloSize, deadline);
    uint8_t answer[kWireServerHelloSize];
    if (*code == 0) *code = netRecvAll(socket, answer, sizeof answer, deadline);
    if (*code != 0) {
        streamFailed("connectServer", *code, address, port);
    } else if (std::memcmp(answer, kWireServerHello, sizeof answer) != 0) {
        *code = netRefuse("connectServer", FS_ENETWORK,
                          "%s port %d did not answer as a file server", address, port);
    }
    if (*code == 0) return socket;
    sockClose(socket);
    return -1;
}

// The slot of a working connection to this address, opened when there is none: 0 with
// the slot, else the code (FS_ENETWORK, FS_ETIMEOUT, FS_EMEMORY).
FsCode getServer(const char* address, int* slot) {
    *slot = findServer(address);
    if (*slot >= 0 && streamClean(net.servers[*slot].socket)) return 0;
    // A connection that the server closed, or that is out of step, is replaced.
    if (*slot >= 0) breakServer(*slot, FS_ENETWORK);
    if (address[0] == '\0' || std::strlen(address) >= kAddressSize) {
        const std::string& host = net.host;
        const bool blanks = !host.empty() && (std::isspace(static_cast<unsigned char>(host.front())) ||
                                              std::isspace(static_cast<unsigned char>(host.back())));
        if (blanks)
            return netRefuse("getServer", FS_ENETWORK, "host name %s has blanks around it",
                             shownHost(host).c_str());
        return netRefuse("getServer", FS_ENETWORK, "unknown host %s", shownHost(host).c_str());
    }
    const int port = getServicePort();
    if (port < 0) {
        const char* value = fsiSetting(kPortSetting);
        return netRefuse("getServer", FS_ENETWORK, "port setting \"%.60s\" is not a port",
                         value != nullptr ? value : "");
    }
    int at = -1;
    FsCode code = fss_allocNetHandle(&at);
    if (code != 0) return code;
    FsServerSlot& s = net.servers[at];
    std::strcpy(s.address, address);
    s.openHandles = 0;
    s.port = static_cast<uint16_t>(port);
    s.broken = 0;
    s.socket = connectServer(address, port, &code);
    if (s.socket < 0) {
        fss_freeNetHandle(at);
        return code;
    }
    *slot = at;
    return 0;
}

// --- network handles --------------------------------------------------------------------

FsCode fss_allocHandle(int* index) {
    if (net.handleCursor == net.handleCapacity) {
        const int grown = net.handleCapacity + kGrowth;
        if (grown > 0xFFFF) return netFail("fss_allocHandle", FS_EMAXATTACH);
        FsNetHandle* table = net.handles;
        const size_t bytes = static_cast<size_t>(grown) * sizeof(FsNetHandle);
        FsCode code = table == nullptr ? fsMalloc(&table, bytes) : fsRealloc(&table, bytes);
        if (code != 0) return netFail("fss_allocHandle", code);
        for (int i = net.handleCapacity; i < grown; ++i) table[i] = FsNetHandle{0, 0};
        net.handles = table;
        net.handleCapacity = grown;
    }
    // The new entry is taken although its remote handle is stored only later.
    const int at = net.handleCursor;
    int next = at + 1;
    while (next < net.handleCapacity && net.handles[next].remoteHandle != 0) ++next;
    net.handleCursor = next;
    *index = at;
    return 0;
}

void fss_freeHandle(int index) {
    net.handles[index] = FsNetHandle{0, 0};
    if (index < net.handleCursor) net.handleCursor = index;
}

// --- one exchange -----------------------------------------------------------------------

// Sends the request of `length` bytes on the slot's connection and reads and checks the
// reply. A failure of the stream breaks the connection.
FsCode exchange(int slot, size_t length, const WireReplyExpect& expect, WireReply* reply) {
    const int socket = net.servers[slot].socket;
    traceMessage("NET SEND", net.msgBuffer, length);
    // The send and the whole reply are due within the limit, counted from the request.
    const Clock::time_point deadline = replyDeadline();
    FsCode code =
        streamClean(socket) ? netSendAll(socket, net.msgBuffer, length, deadline) : FS_ENETWORK;
    size_t replyLength = 0;
    if (code == 0) code = receiveReply(socket, deadline, &replyLength);
    if (code != 0) {
        streamFailed("exchange", code, net.servers[slot].address, net.servers[slot].port);
        breakServer(slot, code);
        return code;
    }
    traceMessage("NET RECV", net.msgBuffer, replyLength);
    const WireFault fault = wireParseReply(net.msgBuffer, replyLength, expect, reply);
    if (fault == WireFault::None) return 0;
    return netRefuse("exchange", FS_ENETWORK, "answer of file server %s refused: %s",
                     net.servers[slot].address, wireFaultText(fault));
}

// --- services ---------------------------------------------------------------------------

// The remote driver name: the driver field up to its first comma (never empty).
bool remoteDriver(const FsRequest* rq, const char** name, size_t* length) {
    if (rq == nullptr || rq->driver == nullptr) return false;
    const char* comma = std::strchr(rq->driver, ',');
    if (comma == nullptr || comma == rq->driver) return false;
    *name = rq->driver;
    *length = static_cast<size_t>(comma - rq->driver);
    return true;
}

// Hands a received description back: the caller's information, and the thread's key
// description as the first element of the caller's key array (the others are unknown).
void handBack(const WireReply& reply, FsFileInfo* info, FsKeyDesc** keys) {
    *info = reply.info;
    net.described = reply.key;
    net.described.name = nullptr;
    if (keys == nullptr) return;
    keys[0] = &net.described;
    for (int k = 1; k < reply.info.keyCount; ++k) keys[k] = nullptr;
}

// Whether the primary key a server described can lie inside the record: each part, and the
// key's whole length (what record services read and fill), within the maximum record
// length. A maximum of 0 (none given) says nothing.
bool keyFitsRecord(const WireReply& reply) {
    const int most = reply.info.maxRecLen;
    if (most == 0) return true;
    if (keyLength(reply.key) > most) return false;
    const int parts = std::min<int>(reply.key.partCount, kFsMaxParts);
    for (int i = 0; i < parts; ++i)
        if (reply.key.parts[i].offset + reply.key.parts[i].length > most) return false;
    return true;
}

// Asks the server to let go of a file whose attach answer was refused.
void detachQuietly(int slot, uint16_t remoteHandle) {
    WireRequest m(net.msgBuffer, kWireBufferSize);
    m.header(FS_DETACH, remoteHandle, 0, 0);
    WireReply ignored;
    exchange(slot, m.finish(0), WireReplyExpect{FS_DETACH, 0, 0}, &ignored);
}

FsCode nameService(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, uint16_t* handleOut,
                   FsFileInfo* info, FsKeyDesc** keys) {
    const char* driver = nullptr;
    size_t driverLength = 0;
    if (rq == nullptr || rq->server == nullptr || !remoteDriver(rq, &driver, &driverLength))
        return FS_EARGUMENT;
    if (service == FS_INQUIRE && a1 == FS_INQ_DISCONNECT) {
        const int idle = findServer(rq->server);
        if (idle >= 0) closeServer(idle, false);
        return 0;
    }
    const bool described = service == FS_INFO || service == FS_CREATE || service == FS_ATTACH;
    if (described && info == nullptr) return FS_EARGUMENT;
    if (service != FS_INQUIRE && rq->buffer == nullptr) return FS_EARGUMENT;
    const FsKeyDesc* key = (keys != nullptr && keys[0] != nullptr) ? keys[0] : nullptr;
    if ((service == FS_CREATE || service == FS_ATTACH) && key != nullptr &&
        key->partCount > kFsMaxParts)
        return FS_EBADKEY;

    int slot = -1;
    FsCode code = getServer(rq->server, &slot);
    if (code != 0) return code;
    int local = -1;
    if (service == FS_ATTACH) {
        code = fss_allocHandle(&local);
        if (code != 0) return code;
    }

    const size_t nameLength = service == FS_INQUIRE ? 0 : strnlen(rq->buffer, a2);
    uint16_t first = a1;
    if (service == FS_INFO || service == FS_CREATE) first = 0;
    WireRequest m(net.msgBuffer, kWireBufferSize);
    m.header(service, first, static_cast<uint16_t>(nameLength), 0);
    uint16_t count = 2;
    if (service == FS_INQUIRE) {
        count = 1;
    } else {
        if (service == FS_CREATE || service == FS_ATTACH) {
            uint8_t image[kWireKeyDescSize] = {};
            wireEncodeFileInfo(*info, image);
            m.item(image, kWireFileInfoSize);
            if (key != nullptr)
                wireEncodeKeyDesc(*key, image);
            else
                std::memset(image, 0, sizeof image);
            m.item(image, kWireKeyDescSize);
        }
        m.item(rq->buffer, nameLength);
    }
    m.textItem(driver, driverLength);
    if (m.overflowed()) {
        if (local >= 0) fss_freeHandle(local);
        return FS_EARGUMENT;
    }

    WireReply reply;
    code = exchange(slot, m.finish(count), WireReplyExpect{service, 0, 0}, &reply);
    if (code == 0 && reply.described && !keyFitsRecord(reply)) {
        if (service == FS_ATTACH && reply.code == 0) detachQuietly(slot, reply.handleOrLength);
        if (local >= 0) fss_freeHandle(local);
        return netRefuse("nameService", FS_ENETWORK,
                         "server %s: a key of %d bytes cannot lie in a record of %d",
                         net.servers[slot].address, keyLength(reply.key),
                         int(reply.info.maxRecLen));
    }
    if (code == 0 && service == FS_ATTACH && reply.code == 0) {
        handBack(reply, info, keys);
        FsNetHandle& h = net.handles[local];
        h.serverIndex = slot;
        h.remoteHandle = reply.handleOrLength;
        ++net.servers[slot].openHandles;
        *handleOut = static_cast<uint16_t>(local);
        return 0;
    }
    if (local >= 0) fss_freeHandle(local);
    if (code != 0) {
        // A refused answer to an attach may still have opened the file on the server.
        const bool working = net.servers[slot].inUse && !net.servers[slot].broken;
        if (service == FS_ATTACH && code == FS_ENETWORK && working) {
            const WireReplyHeader refused = wireReadReplyHeader(net.msgBuffer);
            if (refused.code == 0 && refused.handleOrLength != 0)
                detachQuietly(slot, refused.handleOrLength);
        }
        return code;
    }
    if (reply.described) handBack(reply, info, keys);
    return reply.code;
}

// The network handle of a driver handle, or null.
FsNetHandle* handleOf(uint16_t handle) {
    if (handle >= net.handleCapacity || net.handles[handle].remoteHandle == 0) return nullptr;
    return &net.handles[handle];
}

// Lets go of a network handle, and of its connection when no file uses it any more.
void releaseHandle(uint16_t handle) {
    const int slot = net.handles[handle].serverIndex;
    fss_freeHandle(handle);
    FsServerSlot& s = net.servers[slot];
    if (s.openHandles > 0) --s.openHandles;
    if (s.openHandles == 0) {
        if (s.broken)
            fss_freeNetHandle(slot);
        else
            closeServer(slot, false);
    }
}

uint16_t argument(const void* p) {
    return p != nullptr ? *static_cast<const uint16_t*>(p) : 0;
}

FsCode handleService(uint16_t service, uint16_t handle, uint16_t mode, FsRequest* rq, void* a4,
                     void* a5) {
    FsNetHandle* h = handleOf(handle);
    if (h == nullptr) return FS_EUNATTACHED;
    const int slot = h->serverIndex;
    if (net.servers[slot].broken) {
        if (service == FS_DETACH) releaseHandle(handle);
        return FS_ENETWORK;
    }

    WireRequest m(net.msgBuffer, kWireBufferSize);
    WireReplyExpect expect{service, 0, 0};
    uint16_t count = 0;
    switch (service) {
        case FS_READ: {
            if (rq == nullptr || rq->buffer == nullptr || a4 == nullptr || a5 == nullptr)
                return FS_EARGUMENT;
            const uint16_t keyLength = argument(a5);
            // The server is told no more room than a reply can carry.
            const size_t room = kWireBufferSize - kWireHeaderSize;
            if (keyLength > room) return FS_ERECSIZE;
            const uint16_t size =
                static_cast<uint16_t>(std::min<size_t>(argument(a4), room - keyLength));
            m.header(FS_READ, h->remoteHandle, mode, size);
            m.item(rq->key, keyLength);
            expect = WireReplyExpect{FS_READ, keyLength, size};
            count = 1;
            break;
        }
        case FS_WRITE: {
            if (rq == nullptr || rq->buffer == nullptr || a4 == nullptr) return FS_EARGUMENT;
            const uint16_t length = argument(a4);
            m.header(FS_WRITE, h->remoteHandle, mode, length);
            m.item(rq->buffer, length);
            m.item(rq->key, argument(a5));
            count = 2;
            break;
        }
        case FS_DELETE: {
            if (rq == nullptr) return FS_EARGUMENT;
            const bool range = (mode & FS_MODEMASK) == FS_RANGE;
            m.header(FS_DELETE, h->remoteHandle, mode, 0);
            m.item(rq->key, argument(a4));
            if (range) m.item(rq->key2, argument(a5));
            count = range ? 2 : 1;
            break;
        }
        default:  // FS_DETACH, FS_UNLOCK
            m.header(service, h->remoteHandle, 0, 0);
            break;
    }
    if (m.overflowed()) return FS_ERECSIZE;

    WireReply reply;
    FsCode code = exchange(slot, m.finish(count), expect, &reply);
    if (service == FS_DETACH) {
        // The dispatcher frees its handle whatever the answer, so the driver does as well.
        releaseHandle(handle);
        return code != 0 ? code : reply.code;
    }
    if (code != 0) return code;
    if (service == FS_READ) {
        uint16_t& length = *static_cast<uint16_t*>(a5);
        length = 0;
        if (reply.keyBytes != nullptr && rq->key != nullptr)
            std::memmove(rq->key, reply.keyBytes, expect.keyLength);
        if (reply.record != nullptr) {
            std::memmove(rq->buffer, reply.record, reply.recordLength);
            length = reply.recordLength;
        }
    }
    return reply.code;
}

// FS_COMMIT or FS_ROLL to every connected server, in slot order: the last nonzero code.
FsCode netTransaction(uint16_t service) {
    FsCode result = 0;
    for (int i = 0; i < net.serverCapacity; ++i) {
        if (!net.servers[i].inUse || net.servers[i].broken) continue;
        WireRequest m(net.msgBuffer, kWireBufferSize);
        m.header(service, 0, 0, 0);
        WireReply reply;
        const FsCode code = exchange(i, m.finish(0), WireReplyExpect{service, 0, 0}, &reply);
        if (code != 0) return code;
        if (reply.code != 0) result = reply.code;
    }
    return result;
}

void quit() {
    closeServers();
    fsFree(net.msgBuffer);
    fsFree(net.servers);
    fsFree(net.handles);
    net.clear();
}

}  // namespace

FsCode netInit() {
    // State left by an earlier use that never quit is dropped.
    net.forget();
    net.record = FsErrorRecord{"FSI", nullptr, nullptr, nullptr, 0};
    if (sockInit() == 0) return FS_ESTOPPED;
    return fsMalloc(&net.msgBuffer, kWireBufferSize);
}

FsCode fs_network(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* a4, void* a5,
                  FsFileInfo* info, FsKeyDesc** keys) {
    switch (service) {
        case FS_SETUP:
        case FS_PREPARE: return 0;
        case FS_QUIT: quit(); return 0;
        case FS_MSGTEXT:
            if (rq == nullptr || rq->buffer == nullptr) return FS_EARGUMENT;
            if (a2 == kReasonCode) {
                const uint16_t size = argument(a4);
                const size_t copied = size > 0 ? strnlen(net.reason, size - 1u) : 0;
                if (size > 0) {
                    std::memcpy(rq->buffer, net.reason, copied);
                    rq->buffer[copied] = '\0';
                }
                if (a5 != nullptr) *static_cast<uint16_t*>(a5) = static_cast<uint16_t>(copied);
                return 0;
            }
            fsMsgText(a2, rq->buffer, argument(a4), static_cast<uint16_t*>(a5));
            return 0;
        default: break;
    }
    // Without its buffer (the socket layer did not start) the driver serves nothing.
    if (net.msgBuffer == nullptr) return FS_ESTOPPED;
    switch (service) {
        case FS_COMMIT:
        case FS_ROLL: return netTransaction(service);
        case FS_INQUIRE:
        case FS_ACCESS:
        case FS_INFO:
        case FS_CREATE:
        case FS_CLEAR:
        case FS_REMOVE:
        case FS_ATTACH:
            return nameService(service, a1, a2, rq, static_cast<uint16_t*>(a5), info, keys);
        case FS_DETACH:
        case FS_READ:
        case FS_WRITE:
        case FS_DELETE:
        case FS_UNLOCK: return handleService(service, a1, a2, rq, a4, a5);
        default: return FS_EARGUMENT;
    }
}

void netNoteHost(const char* host, size_t length) { net.host.assign(host, length); }

void fsiSetNetworkReplyLimitForTests(int milliseconds) {
    replyLimitMs.store(milliseconds > 0 ? milliseconds : kDefaultReplyLimitMs);
}

void fsiSetServiceLookupForTests(int (*lookup)(const char* name)) {
    testServiceLookup.store(lookup);
}
