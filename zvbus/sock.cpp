// The socket layer; see sock.h.
//
// The layer speaks in Windows Sockets error numbers: every failing system call records
// its errno and the matching Windows Sockets number for the thread at the point of
// failure, so trace and log calls made afterwards cannot disturb what sockLastError and
// the failure reports show.
#include "zvbus/sock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "zvbus/buslog.h"
#include "zvbus/poll_until.h"
#include "zvbus/ssl.h"
#include "zvbus/threadglob.h"
#include "zvbus/trace.h"

namespace {

// The table and its allocation state; CritSockTable guards everything but highWater's
// reads, which GetSockControl makes without the lock.
ZVSOCKCONTROL g_table[ZV_SOCK_TABLE_ROOM];
// Guards each entry's socket, port and claimed fields, as well as the allocation counters below.
std::mutex CritSockTable;
// Count of entries ever handed out; entries at or above it have never been used. It only grows, is
// stored under the lock and is read without it.
std::atomic<int> g_highWater{0};
// Number of released entries below g_highWater that have not been reused yet.
int g_freeCount = 0;
// The lowest index released since the last allocation, or -1. The next allocation takes it
// directly, without scanning.
int g_freeHint = -1;
// Index from which the scan for released entries starts when no hint is set.
int g_scanStart = 0;
std::once_flag g_tableOnce;
// The ZV_CAP_* bits, filled once by sockTableInit; typedSockOpen tests bit (1 << type).
std::atomic<int> g_capabilities{0};

// The emulated "last errors" of the thread: the Windows Sockets number and the system
// error it came from.
thread_local int t_wsaError = 0;
// The system errno behind the recorded number, shown by sockErrorText; it is 0 for resolver
// failures.
thread_local int t_systemError = 0;

// sockLastError reads t_wsaError, while sockErrorText shows both values.
void recordError(int systemError, int wsaError) {
  t_systemError = systemError;
  t_wsaError = wsaError;
}

// Example: ECONNREFUSED records system error 111 or whatever the system uses, together with 10061.
void recordErrno(int err) { recordError(err, sockErrorFromErrno(err)); }

// Maps resolver codes to host-lookup numbers. Unlisted codes, including 0, give 11003. EAI_SYSTEM
// records the errno instead.
void recordResolverError(int rc) {
  int wsa = 11003;
  switch (rc) {
    case EAI_NONAME: wsa = 11001; break;
    case EAI_AGAIN: wsa = 11002; break;
    case EAI_FAIL: wsa = 11003; break;
#ifdef EAI_NODATA
    case EAI_NODATA: wsa = 11004; break;
#endif
    case EAI_SYSTEM: recordErrno(errno); return;
    default: break;
  }
  recordError(0, wsa);
}

// Release function of the socket slot; sockInit allocates the globals with new.
void releaseGlob(void* p) { delete static_cast<ZVSOCKGLOB*>(p); }

struct SlotRelease {
  SlotRelease() { thSetSlotRelease(TH_SLOT_SOCKGLOB, releaseGlob); }
} g_slotRelease;

// Lets the compiler check the format arguments of every call.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte stack buffer first. Longer output is formatted a second time into a
// string of exact size, with the va_list started again because the first pass used it up. A
// negative vsnprintf result gives an empty string.
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return buf;
  // The extra byte holds the NUL that vsnprintf writes, and resize then drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Writes a line to the bus log when that is open (or not yet tried), else to the trace.
void logOrTrace(int code, const std::string& line) {
  // logEnabled is 1 before the first try, so the first line tries the log. Once the log fails to
  // open, later lines go to the trace.
  if (logEnabled()) logWrite(line.c_str(), -1);
  else tr_printf(code, "%s", line.c_str());
}

// Null, ".", "localhost" and "LOCALHOST" mean this machine. Any other spelling, such as
// "Localhost", is resolved by name.
bool isLocalName(const char* host) {
  return !host || std::strcmp(host, ".") == 0 || std::strcmp(host, "localhost") == 0 ||
         std::strcmp(host, "LOCALHOST") == 0;
}

// Resolves a host the way the layer always has: a dotted address as it is (but
// "255.255.255.255" is refused), any other text by name, taking the first IPv4 address.
enum class Resolved { Ok, Refused, NotFound };
Resolved resolveHost(const char* host, in_addr& addr) {
  if (inet_aton(host, &addr)) {
    if (addr.s_addr == INADDR_NONE) return Resolved::Refused;
    return Resolved::Ok;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The hints restrict the lookup to IPv4 stream addresses.
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  // A zero rc with no results is recorded through the default branch, as 11003.
  if (rc != 0 || !res) {
    recordResolverError(rc);
    return Resolved::NotFound;
  }
  addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return Resolved::Ok;
}

bool machineName(std::string& out) {
  // The buffer is zeroed and gethostname is given 256 of its 257 bytes, so the name always ends in
  // a NUL.
  char name[257] = {};
  if (gethostname(name, 256) != 0) {
    recordErrno(errno);
    return false;
  }
  out = name;
  return true;
}

// Connects a blocking socket. A connect interrupted by a signal goes on in the
// background; wait for it to finish and take its result.
bool connectSocket(int s, const sockaddr_in& sa) {
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  // Only an interrupted connect is waited for; every other error is recorded and fails the call.
  if (errno != EINTR) {
    recordErrno(errno);
    return false;
  }
  // Waits without a limit for the socket to become writable, which marks the end of the background
  // connect; an interrupted poll is simply repeated.
  pollfd p{s, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) {
      recordErrno(errno);
      return false;
    }
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the connect's own result. If getsockopt itself fails, its errno is taken
  // instead.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    recordErrno(err);
    return false;
  }
  return true;
}

void closeOsSocket(int s) {
  // close's result is not checked.
  tr_printf(88, "closeSocket: %x\n", static_cast<unsigned>(s));
  ::close(s);
}

// Gives an entry back to the table (under the lock).
void releaseEntryLocked(int index) {
  // Lowers the hint to the lowest released index and marks the entry free with socket -1. Example:
  // releasing 5 and then 2 leaves the hint at 2. The secure control stays attached to the entry
  // for its next use.
  ++g_freeCount;
  if (g_freeHint == -1 || g_freeHint > index) g_freeHint = index;
  g_table[index].socket = -1;
  g_table[index].port = -1;
  g_table[index].claimed = 0;
}

// Takes an entry for socket s (under the lock): released entries first, starting with
// the lowest one released since the last allocation, then a never-used one. The index, or
// -1 when the table is full.
int takeEntryLocked(int s) {
  int index = -1;
  const int high = g_highWater.load();
  // The hint path. The scan start moves to the hint, so a later scan looks only at entries from
  // there up.
  if (g_freeHint >= 0) {
    index = g_freeHint;
    g_scanStart = index;
    g_freeHint = -1;
    --g_freeCount;
  } else if (g_freeCount > 0) {
    for (int i = g_scanStart; i < high; ++i)
      if (g_table[i].socket == -1) {
        index = i;
        g_scanStart = i + 1;
        --g_freeCount;
        break;
      }
  }
  // New entries are limited to ZV_SOCK_MAX. Example: high 3 with no free entries takes index 3 and
  // raises the high water mark to 4.
  if (index < 0 && high < ZV_SOCK_MAX) {
    index = high;
    g_highWater.store(high + 1);
  }
  // The entry starts claimed and not listening (port -1). ssl is left as it was, and setupControl
  // reuses it.
  if (index >= 0) {
    g_table[index].socket = s;
    g_table[index].claimed = 1;
    g_table[index].port = -1;
  }
  return index;
}

// Reports a full table and closes the socket that had nowhere to go.
void tableFull(int s) {
  // The caller returns -1 after this, and the socket it was given is already closed.
  tr_printf(80, "setupZVSOCKCONTROL: Table full\n");
  const std::string report = format("setupZVSOCKCONTROL: Table full high = %d max = %d",
                                    g_highWater.load(), ZV_SOCK_TABLE_ROOM);
  eventLogReport(EVENT_KIND_ERROR, ZV_EVENT_ERROR_MESSAGE, 1, report.c_str());
  closeOsSocket(s);
}

// Declared here because doConnect, outside this namespace, uses it before its definition.
int setupControl(int s, int type, int server, const char* peerName);

// Waits at most `timeoutMs` from now for socket s to have something to read (a
// connection, for a listening socket), signals or not: 1 when it has, 0 when the time ran
// out, -1 on error (recorded).
int waitReadable(int s, int timeoutMs) {
  // The deadline is fixed once, so signals cannot restart the limit. A negative timeout waits
  // without a limit.
  const int rc = zvbus::pollUntil(s, POLLIN, zvbus::deadlineIn(timeoutMs));
  if (rc < 0) recordErrno(errno);
  return rc;
}

// One read on a secure entry that waits at most timeoutMs for something to read.
int secureRecvWithin(ZVSOCKCONTROL* e, void* buffer, int length, int timeoutMs,
                     bool& timedOut) {
  // errno is cleared so that a failure without a system error leaves the recorded error untouched.
  // Timeouts are not recorded here.
  errno = 0;
  const int n = sslReadWithin(e->ssl, buffer, length, timeoutMs, &timedOut);
  if (n == -1 && !timedOut) {
    if (errno != 0) recordErrno(errno);
    sslTraceErrors(89, "ZVsockRecv: SSL_read error: ", false);
  }
  return n;
}

// Only index -1 gets the "not open" prefix in trace and log lines.
const char* sockPrefix(int index) { return index == -1 ? "Socket not open -- " : ""; }

}  // namespace

// Used by recordErrno. sockLastError later folds 10053 and 10054 into ZV_SOCK_LOST, and 10036 into
// ZV_SOCK_IN_PROGRESS.
int sockErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;  // a send on a connection the peer has reset
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return 10022;  // no closer number: "Invalid argument"
  }
}

// A linear search over both the Windows Sockets numbers and the layer's own ZV_SOCK_* certificate
// and handshake codes; any other number gives "Unknown".
const char* sockErrorName(int error) {
  struct Name {
    int number;
    const char* text;
  };
  static const Name names[] = {
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Access denied"},
      {10014, "Bad address"},
      {10022, "Invalid argument"},
      {10024, "Too many open files"},
      {10035, "Operation would block"},
      {10036, "Operation now in progress"},
      {10037, "Operation already in progress"},
      {10038, "Socket operation on non-socket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "Protocol is wrong type for socket"},
      {10042, "Bad protocol option"},
      {10043, "Protocol not supported"},
      {10044, "Socket type not supported"},
      {10045, "Operation not supported on socket"},
      {10046, "Protocol family not supported"},
      {10047, "Address family not supported by protocol family"},
      {10048, "Address already in use"},
      {10049, "Can't assign requested address"},
      {10050, "Network is down"},
      {10051, "ICMP network unreachable"},
      {10052, "Network was reset"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10055, "No buffer space is supported"},
      {10056, "Socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10062, "Too many levels of symbolic links"},
      {10063, "Name too long"},
      {10064, "Host is down"},
      {10065, "Host is unreachable"},
      {10066, "Directory not empty"},
      {10067, "EPROCLIM returned"},
      {10068, "EUSERS returned"},
      {10069, "Disk quota exceeded"},
      {10070, "ESTALE returned"},
      {10071, "The object is remote"},
      {10091, "System not ready"},
      {10092, "Version is not supported"},
      {10093, "Not initialized"},
      {11001, "Host not found"},
      {11002, "Try again"},
      {11003, "Non-recoverable error"},
      {11004, "No data record available"},
      {ZV_SOCK_UNTRUSTED, "Certificate not trusted"},
      {ZV_SOCK_NAME_MISMATCH, "Certificate does not name the host"},
      {ZV_SOCK_PROTOCOL, "Protocol version not accepted"},
      {ZV_SOCK_HANDSHAKE, "Secure handshake failed"},
  };
  for (const Name& n : names)
    if (n.number == error) return n.text;
  return "Unknown";
}

char* sockErrorText(char* out, size_t size) {
  if (!out || size == 0) return out;
  // "No error" is written only when both recorded values are 0. snprintf cuts the text to size and
  // always terminates it.
  if (t_systemError == 0 && t_wsaError == 0)
    std::snprintf(out, size, "No error\n");
  else
    std::snprintf(out, size, "last WIN32 error %ld / winsock error %d: %s\n",
                  static_cast<long>(t_systemError), t_wsaError, sockErrorName(t_wsaError));
  return out;
}

void sockError(const char* message) {
  // The error text is cut to 160 bytes.
  char text[160];
  sockErrorText(text, sizeof text);
  // The report goes to the trace (code 81), the bus log, standard output and the event log.
  // logWrite is called directly, so the log is opened on first use.
  const std::string report = std::string(message ? message : "") + "\n " + text;
  tr_printf(81, "%s", report.c_str());
  logWrite(report.c_str(), -1);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  eventLogReport(EVENT_KIND_ERROR, ZV_EVENT_ERROR_MESSAGE, 1, report.c_str());
}

ZVSOCKGLOB* sockThreadGlobals() {
  // Null until sockInit has run on the calling thread.
  return static_cast<ZVSOCKGLOB*>(thGetThreadLocals(TH_SLOT_SOCKGLOB));
}

void sockTableInit() {
  // Runs once per process; callers that arrive at the same time wait until it is done. Plain
  // sockets are always offered, secure ones only when sslGlobalInit succeeds.
  std::call_once(g_tableOnce, [] {
    logWrite(format("sockTableInit: creating CritSockTable, processId %x\n",
                    static_cast<unsigned>(getpid()))
                 .c_str(),
             -1);
    // Every entry starts free, with socket -1 and no secure control.
    for (ZVSOCKCONTROL& e : g_table) e = ZVSOCKCONTROL{-1, -1, 0, 0, nullptr};
    int caps = 0;
    if (sslGlobalInit()) caps |= ZV_CAP_SECURE;
    caps |= ZV_CAP_PLAIN;
    g_capabilities.store(caps);
    logWrite("sockTableInit: Process FirstTime init completed\n", -1);
  });
}

int wsStartup() {
  // Nothing to start on this system; the description matches what the layer offers.
  if (traceLevels.level[TRACE_AREA_SOCKETS].load() > 7) {
    tr_printf(0, "wsStartup: Winsock: using version %d.%d, DLL supports %d.%d, MaxSockets %ld\n",
              1, 1, 1, 1, static_cast<long>(ZV_SOCK_MAX));
    tr_printf(0, "           Winsock Description '%s', System Status '%s'\n", "BSD sockets",
              "Running");
  }
  return 1;
}

int sockInit() {
  // A thread that is already initialized just gets the capabilities again.
  if (sockThreadGlobals()) return g_capabilities.load();
  logWrite("sockInit: thread FirstTime\n", -1);
  // Defaults: accepts and first reads wait without a deadline (0 skips the wait), and each later
  // chunk of a read waits up to 30 seconds.
  auto* g = new ZVSOCKGLOB{};
  g->acceptedSocket = -1;
  g->peerPort = 0;
  g->acceptTimeoutMs = 0;
  g->firstReadTimeoutMs = 0;
  g->nextReadTimeoutMs = 30000;
  // If the slot cannot be set, 0 is returned, so the thread has no capabilities and cannot open
  // sockets.
  if (!thSetThreadLocals(TH_SLOT_SOCKGLOB, g)) {
    delete g;
    logWrite("sockInit: thSetThreadLocals failed\n", -1);
    return 0;
  }
  sockTableInit();
  // The per-thread secure setup runs only when the process offers secure sockets.
  if (g_capabilities.load() & ZV_CAP_SECURE) sslThreadInit();
  if (!wsStartup()) {
    logWrite("sockInit: wsStartup failed\n", -1);
    return 0;
  }
  return g_capabilities.load();
}

int sockOpen(const char* host, int port, int listen) {
  return typedSockOpen(host, port, ZV_SOCK_PLAIN, listen);
}

int typedSockOpen(const char* host, int port, int type, int listen) {
  tr_printf(85, "typedSockOpen: entry: port %d, listen=%s\n", port, listen ? "TRUE" : "FALSE");
  int result = -1;
  // The type must lie between 0 and 30 and have its capability bit set. Otherwise -1 is returned
  // without recording an error.
  if (type >= 0 && type < 31 && (g_capabilities.load() & (1 << type)))
    result = listen ? doAccept(port, type) : doConnect(host, port, type);
  tr_printf(85, "typedSockOpen: end: Sock index %d\n", result);
  return result;
}

int doConnect(const char* host, int port, int type) {
  tr_printf(85, "doConnect: entry: port %d\n", port);
  std::string name;
  // A local name resolves the machine's own name, and that name is also the one a secure server's
  // certificate must match.
  if (isLocalName(host)) {
    if (!machineName(name)) {
      sockError("doConnect: gethostname failed");
      return -1;
    }
  } else {
    name = host;
  }
  int s = -1;
  in_addr addr{};
  Resolved r = resolveHost(name.c_str(), addr);
  bool connected = false;
  if (r == Resolved::NotFound) sockError("doConnect: gethostbyname failed");
  if (r != Resolved::Ok) {
    sockError("doConnect: socket() failed");
  } else {
    // Close-on-exec keeps the socket out of child programs.
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      recordErrno(errno);
      sockError("doConnect: socket() failed");
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr = addr;
      connected = connectSocket(s, sa);
    }
  }
  // From here on, setupControl owns s and closes it itself when setup fails.
  if (connected) {
    logOrTrace(85, format("doConnect: sock %x, port %d\n", static_cast<unsigned>(s), port));
    // A secure connection checks the server's certificate against the name asked for.
    return setupControl(s, type, 0, name.c_str());
  }
  const std::string failed = format("doConnect: connect failed: Host '%s', port %d",
                                    name.c_str(), port);
  sockError(failed.c_str());
  // s is closed only if it was created; the index is -1 on every failure.
  if (s >= 0) closeOsSocket(s);
  logOrTrace(85, failed);
  logOrTrace(85, format("doConnect: sock %x, port %d\n", static_cast<unsigned>(-1), port));
  return -1;
}

int setupZVSOCKCONTROL(int s, int type, int server) {
  return setupControl(s, type, server, nullptr);
}

namespace {

// setupZVSOCKCONTROL with the name a client's secure connection must prove (null: none,
// so only the server role can go secure).
int setupControl(int s, int type, int server, const char* peerName) {
  int index;
  {
    std::lock_guard<std::mutex> lock(CritSockTable);
    // The entry is taken under the lock, which is released before the secure setup below.
    index = takeEntryLocked(s);
  }
  if (index < 0) {
    // tableFull reports the full table and closes s.
    tableFull(s);
    return -1;
  }
  ZVSOCKCONTROL& e = g_table[index];
  if (type == ZV_SOCK_SECURE) {
    // The first secure use of an entry allocates a zeroed control, which stays with the entry
    // across releases.
    if (!e.ssl) {
      e.ssl = static_cast<ZVSSL*>(std::calloc(1, sizeof(ZVSSL)));
      if (!e.ssl) {
        eventLogReport(EVENT_KIND_ERROR, ZV_EVENT_ERROR_MESSAGE, 1,
                       "setupZVSOCKCONTROL: failed to allocate ZVSSL control space");
        {
          std::lock_guard<std::mutex> lock(CritSockTable);
          releaseEntryLocked(index);
        }
        closeOsSocket(s);
        return -1;
      }
    } else if (e.ssl->isServer != server || !e.ssl->ssl) {
      sslFreeControl(e.ssl);
    }
    // Otherwise the connection object is kept: switching on resets it and binds it to s.
    e.ssl->active = 0;
    e.ssl->isServer = server;
    // A name that is too long is only traced, and setup goes on.
    if (!sslSetPeerName(e.ssl, peerName)) tr_printf(80, "setupZVSOCKCONTROL: host name too long\n");
  }
  e.type = type;
  if (type == ZV_SOCK_PLAIN) return index;
  // Any type other than plain or secure also ends in the failure path below.
  if (type == ZV_SOCK_SECURE && sslSockSetSecure(e.ssl, s, 1)) return index;
  // The caller learns why from sockLastError.
  if (type == ZV_SOCK_SECURE) {
    const SslFailure& why = sslLastFailure();
    // Copies the secure layer's reason into the thread's last error, so sockLastError reports, for
    // example, ZV_SOCK_UNTRUSTED.
    recordError(why.systemError, why.error);
    tr_printf(80, "setupZVSOCKCONTROL: %s: %s\n", sockErrorName(why.error), why.text);
  }
  tr_printf(80, "sockSetSecure failed!\n");
  const std::string report =
      format("setupZVSOCKCONTROL: sockSetSecure failed on ref %d", index);
  eventLogReport(EVENT_KIND_ERROR, ZV_EVENT_ERROR_MESSAGE, 1, report.c_str());
  // sockClose releases the entry and closes s.
  sockClose(index);
  return -1;
}

}  // namespace

ZVSOCKCONTROL* GetSockControl(int index) {
  // Checks only against the high water mark, so a released entry is returned too, with socket -1.
  if (index < 0 || index >= g_highWater.load()) {
    tr_printf(85, "GetSockControl: invalid sock %d\n", index);
    return nullptr;
  }
  return &g_table[index];
}

int getRealSocket(int index) {
  ZVSOCKCONTROL* e = GetSockControl(index);
  // -1 for an invalid index or a free entry.
  return e ? e->socket : -1;
}

namespace {

// One send of (part of) what is left, retried after a signal: the count the connection
// took, or -1 (recorded). With a deadline the send waits for room only until then, and
// what the peer has not taken by then fails as timed out (10060).
ssize_t sendSome(ZVSOCKCONTROL* e, const char* p, int length,
                 const zvbus::WaitClock::time_point* deadline) {
  // The secure path is taken only while the control is active, and it passes all the remaining
  // bytes to one write.
  if (e->type == ZV_SOCK_SECURE && e->ssl && e->ssl->active) {
    errno = 0;
    bool timedOut = false;
    const int n = deadline ? sslWriteWithin(e->ssl, p, length,
                                            zvbus::millisecondsLeft(*deadline), &timedOut)
                           : sslWrite(e->ssl, p, length);
    if (timedOut) {
      // A timeout is recorded as ETIMEDOUT, which is 10060.
      recordErrno(ETIMEDOUT);
      return -1;
    }
    if (n == -1) {
      if (errno != 0) recordErrno(errno);  // a lost connection is one here too
      sslTraceErrors(89, "sockSend: SSL_write error: ", true);
    }
    return n;
  }
  for (;;) {
    // With a deadline, each send waits for room and then sends without blocking. EAGAIN goes back
    // to the wait, and that wait fails with ETIMEDOUT once the deadline passes.
    if (deadline) {
      const int ready = zvbus::pollUntil(e->socket, POLLOUT, *deadline);
      if (ready <= 0) {
        recordErrno(ready == 0 ? ETIMEDOUT : errno);
        return -1;
      }
    }
    const ssize_t n = ::send(e->socket, p, static_cast<size_t>(length),
                             MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n >= 0) return n;
    if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    recordErrno(errno);
    return -1;
  }
}

int sendAll(int index, const void* bytes, int length,
            const zvbus::WaitClock::time_point* deadline) {
  const auto* p = static_cast<const char*>(bytes);
  // Tracing comes before the validity check, so a send on index -1 still shows up, with the "not
  // open" prefix.
  if (traceLevels.level[TRACE_AREA_SOCKETS].load() >= 8) {
    tr_printf(0, "sockSend: %ssock %x, buflen %d:\n", sockPrefix(index),
              static_cast<unsigned>(index), length);
    tr_hexDump(bytes, length, 1);
  }
  if (logEnabled()) {
    logWrite(format("sockSend: %ssock %x, buflen %d:\r\n", sockPrefix(index),
                    static_cast<unsigned>(index), length)
                 .c_str(),
             -1);
    logHexDump(bytes, length, 1);
  }
  int result = -1;
  int total = 0;
  // Index -1 goes on to the failure report below, while any other invalid index returns -1 without
  // a report.
  ZVSOCKCONTROL* e = index == -1 ? nullptr : GetSockControl(index);
  if (index != -1 && !e) return -1;
  bool failed = index == -1;
  // A length of zero or less sends nothing and returns 0.
  if (!failed && length <= 0) {
    result = 0;
  } else if (!failed) {
    while (total < length) {
      const ssize_t n = sendSome(e, p + total, length - total, deadline);
      // A send that moves no bytes would never finish: it fails like an error.
      if (n <= 0) {
        failed = true;
        break;
      }
      total += static_cast<int>(n);
    }
    // The result is length only when every byte was sent.
    if (!failed) result = length;
  }
  if (failed) {
    int err = sockLastError();
    // A lost connection, a connect still in progress, and a zero error are not reported through
    // sockError.
    if (err != 0 && err != ZV_SOCK_LOST && err != ZV_SOCK_IN_PROGRESS) {
      tr_printf(87, "sockSend: error, sockLastErrNo %d\n", err);
      sockError("sockSend: send failed");
    }
    result = -1;
  }
  const int level = traceLevels.level[TRACE_AREA_SOCKETS].load();
  // A partial send is traced at level 7 and above; the normal exit line only at level 10.
  if (total != length && level >= 7)
    tr_printf(0, "sockSend: send() total len %d (buflen was %d)\n", total, length);
  else if (level >= 10)
    tr_printf(0, "             exit, write len %d\n", total);
  if (logEnabled() && (failed || total != length))
    logWrite("sockSend: failed\n", -1);
  return result;
}

}  // namespace

int sockSend(int index, const void* bytes, int length) {
  // Without a deadline, a send blocks until the connection takes all the bytes or fails.
  return sendAll(index, bytes, length, nullptr);
}

int sockSendWithin(int index, const void* bytes, int length, int timeoutMs) {
  // A negative timeout behaves like sockSend. A timeout of 0 sends only if there is room right
  // now, and otherwise fails as timed out.
  if (timeoutMs < 0) return sendAll(index, bytes, length, nullptr);
  const zvbus::WaitClock::time_point deadline = zvbus::deadlineIn(timeoutMs);
  return sendAll(index, bytes, length, &deadline);
}

// One read without waiting first: the count read, 0 when the peer has closed, or -1 with the error
// recorded.
int ZVsockRecv(int index, void* buffer, int length) {
  ZVSOCKCONTROL* e = GetSockControl(index);
  if (!e) return -1;
  if (e->type == ZV_SOCK_SECURE && e->ssl && e->ssl->active) {
    errno = 0;
    const int n = sslRead(e->ssl, buffer, length);
    if (n == -1) {
      if (errno != 0) recordErrno(errno);
      sslTraceErrors(89, "ZVsockRecv: SSL_read error: ", false);
    }
    return n;
  }
  for (;;) {
    ssize_t n = ::recv(e->socket, buffer, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      recordErrno(errno);
      return -1;
    }
    return static_cast<int>(n);
  }
}

int sockRecv(int index, void* buffer, int length) {
  // Needs sockInit on the calling thread, since it takes its timeouts from the thread's globals.
  ZVSOCKGLOB* g = sockThreadGlobals();
  if (!g) {
    tr_printf(0, "sockRecv: pGlob null\n");
    return -1;
  }
  tr_printf(81, "sockRecv: %ssock %x, buflen %d\n", sockPrefix(index),
            static_cast<unsigned>(index), length);
  if (index == -1) {
    tr_printf(0, "sockRecv: invalid sock\n");
    return -1;
  }
  ZVSOCKCONTROL* e = GetSockControl(index);
  if (!e) return -1;
  tr_printf(81, "Real socket=%x\n", static_cast<unsigned>(e->socket));
  // A non-positive length returns 0, the same as a timeout that read nothing.
  if (length <= 0) {
    tr_printf(0, "sockRecv: buflen <= 0: Returning timeout?\n");
    return 0;
  }
  auto* p = static_cast<char*>(buffer);
  int remaining = length;
  int last = 0;
  // The first wait uses firstReadTimeoutMs and each later one uses nextReadTimeoutMs. 0 reads
  // without waiting, and -1 as the later timeout returns after the first chunk. Example: of 100
  // bytes, 40 arrive and then nothing within 30000 ms, so 40 is returned.
  int t = g->firstReadTimeoutMs;
  for (;;) {
    // A secure read waits inside the layer: bytes already decrypted are ready without
    // the socket, and a record that arrives only in part must not hold the read.
    const bool secure = e->type == 1 && e->ssl && e->ssl->active;
    if (t != 0 && !secure) {
      const int rc = waitReadable(e->socket, t);
      if (rc < 0) {
        sockError("sockRecv: select() failed\n");
        return -1;
      }
      // A timeout returns the bytes read so far, possibly 0, without recording an error.
      if (rc == 0) {
        tr_printf(83, "sockRecv: timeout returning %d\n", length - remaining);
        return length - remaining;
      }
    }
    tr_printf(89, "sockRecv: >select(%stimeout=%ld), <recv(), rd len %d\n",
              t == 0 ? " -- skipped as " : "", static_cast<long>(t), remaining);
    // A secure read waits inside the layer, with the same limit.
    if (t != 0 && secure) {
      bool timedOut = false;
      last = secureRecvWithin(e, p + (length - remaining), remaining, t, timedOut);
      if (timedOut) {
        tr_printf(83, "sockRecv: timeout returning %d\n", length - remaining);
        return length - remaining;
      }
    } else {
      last = ZVsockRecv(index, p + (length - remaining), remaining);
    }
    // 0 means the peer closed the connection and a negative value means an error; either one ends
    // the loop.
    if (last <= 0) {
      tr_printf(83, "sockRecv: error from ZVsockRecv=%d\n", last);
      break;
    }
    remaining -= last;
    if (remaining == 0) break;
    t = g->nextReadTimeoutMs;
    if (t == -1) break;
  }
  const int read = length - remaining;
  // A close or an error returns ZV_SOCK_LOST or the negative status, even when earlier chunks
  // already filled part of the buffer.
  if (last <= 0) {
    tr_printf(81, "sockRecv: sock %x, stat %d%s\n", static_cast<unsigned>(index), last,
              last == 0 ? " -- socket closed" : " -- error");
    return last == 0 ? ZV_SOCK_LOST : last;
  }
  if (traceLevels.level[TRACE_AREA_SOCKETS].load() >= 8) {
    tr_printf(0, "sockRecv: sock %x, lenRead %d:%s", static_cast<unsigned>(index), read,
              read > 16 ? "\n" : "");
    tr_hexDump(buffer, read, 1);
  }
  return read;
}

int sockClose(int index) {
  tr_printf(85, "sockClose: entry sock index %d\n", index);
  ZVSOCKGLOB* g = sockThreadGlobals();
  // Returns 0 when the thread has no globals, for index -1, for an invalid index and for a free
  // entry.
  if (!g || index == -1) return 0;
  ZVSOCKCONTROL* e = GetSockControl(index);
  if (!e) return 0;
  int s;
  {
    std::lock_guard<std::mutex> lock(CritSockTable);
    s = e->socket;
  }
  if (s == -1) return 0;
  // The secure layer is closed while the entry is still ours: once released, another
  // thread may take the entry and its control. It is off from here on, so nothing is
  // ever written through it to a socket number the system has since given to another
  // connection.
  if (e->type == ZV_SOCK_SECURE && e->ssl) {
    sslShutdown(e->ssl);
    e->ssl->active = 0;
  }
  bool listening;
  {
    // Taking the socket out under the lock means a second close finds the entry free.
    std::lock_guard<std::mutex> lock(CritSockTable);
    // If another close took the socket in the meantime, this call returns 0 and does nothing more.
    if (e->socket != s) return 0;
    // An entry whose port was set by sockListen stays open and is only unclaimed, so
    // ZVSockFindPort can hand it out again; this still returns 1.
    listening = e->port != -1;
    if (listening) e->claimed = 0;
    else releaseEntryLocked(index);
  }
  std::string message;
  if (listening) {
    message = format("sockClose: Listening socket %x [sockRef %d] close skipped\n",
                     static_cast<unsigned>(s), index);
  } else {
    ::shutdown(s, SHUT_RDWR);
    closeOsSocket(s);
    message = format("sockClose: Closed sock %x [sockRef %d]\n", static_cast<unsigned>(s), index);
  }
  if (logEnabled()) logWrite(message.c_str(), -1);
  else tr_printf(88, "%s", message.c_str());
  // Any close makes this thread's next doAccept search for its listening entry again.
  g->lastListenEntry = nullptr;
  return 1;
}

int sockLastError() {
  int e = t_wsaError;
  // 87, 10053 and 10054 all become ZV_SOCK_LOST.
  if (e == 87 || e == 10053 || e == 10054) e = ZV_SOCK_LOST;
  else if (e == 10036) e = ZV_SOCK_IN_PROGRESS;
  ZVSOCKGLOB* g = sockThreadGlobals();
  if (!g) return e;
  // A zero thread error returns the value remembered in the globals. The remembered value is
  // replaced only by a new nonzero error or by sockSetLastError.
  if (e == 0 && g->lastError != 0) return g->lastError;
  g->lastError = e;
  return e;
}

void sockSetLastError(int error) {
  t_wsaError = error;
  // sockSetLastError(0) clears both the thread error and the remembered value.
  if (ZVSOCKGLOB* g = sockThreadGlobals()) g->lastError = error;
}

int sockGetHostAddress(const char* name, char* out, int length) {
  std::string host;
  if (isLocalName(name)) {
    if (!machineName(host)) {
      sockError("sockGetHostAddress: gethostname failed");
      return 0;
    }
  } else {
    host = name;
  }
  in_addr addr{};
  // On success, out gets the dotted address, cut to length; on a lookup failure it is left empty.
  if (out && length > 0) out[0] = '\0';
  if (resolveHost(host.c_str(), addr) != Resolved::Ok) {
    tr_printf(88, "sockGetHostAddress: '%s' to '%s'%s\n", host.c_str(), "", " -- Failed");
    return 0;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  if (out && length > 0) std::snprintf(out, static_cast<size_t>(length), "%s", dotted);
  tr_printf(88, "sockGetHostAddress: '%s' to '%s'%s\n", host.c_str(), out ? out : "", "");
  return 1;
}

// --- the server role and socket options ---

int sockListen(const char* address, int port) {
  in_addr addr{};
  // The address must be dotted IPv4 text, because names are not resolved. Port 0 lets the system
  // choose, and getsockname reads back the port it chose.
  if (!address || !inet_aton(address, &addr) || port < 0 || port > 65535) {
    recordError(EINVAL, sockErrorFromErrno(EINVAL));
    sockError("sockListen: bad address or port");
    return -1;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    recordErrno(errno);
    sockError("sockListen: socket() failed");
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  socklen_t len = sizeof sa;
  // A failure of bind, listen or getsockname is recorded, and the socket is closed.
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    recordErrno(errno);
    sockError(format("sockListen: cannot listen on %s, port %d", address, port).c_str());
    closeOsSocket(s);
    return -1;
  }
  int index;
  {
    std::lock_guard<std::mutex> lock(CritSockTable);
    index = takeEntryLocked(s);
    // The port marks the entry as listening. It is left unclaimed so ZVSockFindPort can find it.
    if (index >= 0) {
      g_table[index].port = ntohs(sa.sin_port);
      g_table[index].claimed = 0;
      g_table[index].type = ZV_SOCK_PLAIN;
    }
  }
  if (index < 0) {
    tableFull(s);
    return -1;
  }
  logOrTrace(85, format("sockListen: sock %x, port %d, entry %d\n", static_cast<unsigned>(s),
                        static_cast<int>(ntohs(sa.sin_port)), index));
  return index;
}

int ZVSockFindPort(int* port, ZVSOCKCONTROL** entry) {
  // Port 0 (or null) takes the first listening entry not yet claimed. Any other port takes the
  // first entry with that port, claimed or not. The entry found is claimed and its port written
  // back.
  const int p = port ? *port : 0;
  int found = -1;
  int s = -1;
  {
    std::lock_guard<std::mutex> lock(CritSockTable);
    const int high = g_highWater.load();
    for (int i = 0; i < high && found < 0; ++i) {
      const ZVSOCKCONTROL& e = g_table[i];
      if (p == 0 ? (e.port != -1 && !e.claimed) : e.port == p) found = i;
    }
    if (found >= 0) {
      g_table[found].claimed = 1;
      s = g_table[found].socket;
      if (port) *port = g_table[found].port;
    }
  }
  if (entry) *entry = found >= 0 ? &g_table[found] : nullptr;
  if (logEnabled() || traceLevels.level[TRACE_AREA_SOCKETS].load() >= 9) {
    const std::string line =
        found >= 0 ? format("ZVSockFindPort: port %d found at entry %d, sock %lx\n",
                            port ? *port : p, found, static_cast<unsigned long>(s))
                   : std::string("ZVSockFindPort: no entry found.\n");
    // If the log write fails, the line goes to the trace instead.
    if (!logWrite(line.c_str(), -1)) tr_printf(88, "%s", line.c_str());
  }
  return found >= 0 ? 1 : 0;
}

int doAccept(int port, int type) {
  ZVSOCKGLOB* g = sockThreadGlobals();
  if (!g) return -1;
  logOrTrace(85, format("doAccept: entry, port %d\n", port));
  int listenSocket = -1;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(CritSockTable);
    // The cached entry is used only while its port matches, and it is claimed again under the
    // lock.
    if (g->lastListenEntry && g->lastListenEntry->port == port) {
      g->lastListenEntry->claimed = 1;
      listenSocket = g->lastListenEntry->socket;
      known = true;
    }
  }
  if (!known) {
    logWrite("doAccept: searching for entry\n", -1);
    ZVSOCKCONTROL* entry = nullptr;
    // With port 0, the port that was found is written back into port.
    if (ZVSockFindPort(&port, &entry)) {
      std::lock_guard<std::mutex> lock(CritSockTable);
      listenSocket = entry->socket;
    }
    if (!entry || listenSocket == -1) {
      tr_printf(81, "doAccept: not listening on port %d -- fail\n", port);
      const std::string report = format("doAccept(): not listening on port %d -- fail", port);
      eventLogReport(EVENT_KIND_ERROR, ZV_EVENT_ERROR_MESSAGE, 1, report.c_str());
      return -1;
    }
    // The next accept of this thread on the same port goes straight to this entry.
    g->lastListenEntry = entry;
  }
  // A timeout of 0 skips the wait and blocks in accept. With 5000, the call waits up to 5 seconds
  // and then returns -1 with the last error cleared to 0, which tells a timeout apart from a
  // failure.
  const int timeout = g->acceptTimeoutMs;
  logWrite(format("doAccept:< accept, socket %lx, Timeout %ld\n",
                  static_cast<unsigned long>(listenSocket), static_cast<long>(timeout))
               .c_str(),
           -1);
  if (timeout != 0) {
    const int rc = waitReadable(listenSocket, timeout);
    if (rc < 0) {
      sockError("doAccept: socket select() failed");
      return -1;
    }
    if (rc == 0) {
      sockSetLastError(0);
      tr_printf(88, "doAccept: timeout %ld millisecs expired: sock %lx, port %d\n",
                static_cast<long>(timeout), static_cast<unsigned long>(listenSocket), port);
      return -1;
    }
  }
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  int s;
  // peerLen is reset before each retry, because accept4 may have changed it.
  while ((s = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                        SOCK_CLOEXEC)) < 0 &&
         errno == EINTR)
    peerLen = sizeof peer;
  if (s < 0) {
    recordErrno(errno);
    sockError("doAccept: socket accept() failed");
    return -1;
  }
  const int family = peer.ss_family;
  const std::string line = format("doAccept: socket accept: sock %x; family %d, port %d, address:",
                                  static_cast<unsigned>(s), family, port);
  if (traceLevels.level[TRACE_AREA_SOCKETS].load() >= 8) {
    tr_printf(0, "%s", line.c_str());
    tr_hexDump(&peer, static_cast<int>(peerLen), 0);
  }
  if (logEnabled()) {
    logWrite(line.c_str(), -1);
    logHexDump(&peer, static_cast<int>(peerLen), 0);
  }
  // The thread's globals keep the latest accepted socket and its peer.
  g->acceptedSocket = s;
  std::string peerLine;
  if (family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    if (!inet_ntop(AF_INET, &in.sin_addr, g->peerAddress, sizeof g->peerAddress))
      std::snprintf(g->peerAddress, sizeof g->peerAddress, "??");
    g->peerPort = ntohs(in.sin_port);
    peerLine = format("Inet %s, port %d\n", g->peerAddress, g->peerPort);
  } else {
    std::snprintf(g->peerAddress, sizeof g->peerAddress, "non-Inet address family %d", family);
    g->peerPort = -1;
    peerLine = format("non-Inet %s\n", g->peerAddress);
  }
  logOrTrace(88, format("doAccept: socket accept: %s, socket %x\n", peerLine.c_str(),
                        static_cast<unsigned>(s)));
  // The server role has no peer name to check.
  const int index = setupControl(s, type, 1, nullptr);
  // A connection the table could not take is already closed; the listener goes on.
  if (index < 0) return -1;
  // setKeepAlive's result does not change the index returned.
  setKeepAlive(index);
  return index;
}

namespace {

// Level 1 is the socket level and 2 is TCP; any other level gives -1, which is passed on to
// setsockopt.
int getSockOptLevel(int level) {
  switch (level) {
    case 1: return SOL_SOCKET;
    case 2: return IPPROTO_TCP;
    default:
      tr_printf(0, "getSockOptLevel: invalid level %d\n", level);
      return -1;
  }
}

}  // namespace

// Option codes 1 to 6; any other code gives -1, which is passed on to setsockopt.
int getSockOptName(int option) {
  switch (option) {
    case 1: return SO_KEEPALIVE;
    case 2: return SO_RCVBUF;
    case 3: return SO_SNDBUF;
    case 4: return TCP_NODELAY;
    case 5: return SO_LINGER;
    case 6: return SO_REUSEADDR;
    default:
      tr_printf(0, "getSockOptLevel: invalid OptName %d\n", option);
      return -1;
  }
}

int sockSetOption(int level, int length, const void* value, int s, int option,
                  const char* name) {
  const int osLevel = getSockOptLevel(level);
  const int osOption = getSockOptName(option);
  if (!name) name = "";
  const void* osValue = value;
  socklen_t osLength = length < 0 ? 0 : static_cast<socklen_t>(length);
  linger l{};
  // A 4-byte linger value holds two 16-bit halves. Example: halves 1 and 30 mean on, 30 seconds.
  if (option == 5 && length == 4 && value) {
    // Two 16-bit halves, on and seconds; the system's form has two ints.
    uint16_t half[2];
    std::memcpy(half, value, sizeof half);
    l.l_onoff = half[0];
    l.l_linger = half[1];
    osValue = &l;
    osLength = sizeof l;
  }
  if (::setsockopt(s, osLevel, osOption, osValue, osLength) != 0) {
    recordErrno(errno);
    std::string message;
    // The failure message shows a 4-byte value as an int.
    if (length == 4 && value) {
      int v;
      std::memcpy(&v, value, sizeof v);
      message = format("sockSetOption: >>> setsockopt %s=%d failed <<<", name, v);
    } else {
      message = format("sockSetOption: >>> setsockopt %s=... failed <<<", name);
    }
    sockError(message.c_str());
    return 0;
  }
  // Success is traced with the raw bytes when the area level is above 3.
  if (traceLevels.level[TRACE_AREA_SOCKETS].load() > 3) {
    tr_printf(0, "sockSetOption: setsockopt %s=", name);
    tr_hexDump(value, length, 0);
  }
  return 1;
}

// An invalid index gives socket -1, so setsockopt fails and sockError reports it. Returns 1 on
// success, 0 on failure.
int setKeepAlive(int index) {
  ZVSOCKCONTROL* e = GetSockControl(index);
  const int off = 0;
  return sockSetOption(1, sizeof off, &off, e ? e->socket : -1, 1, "SO_KEEPALIVE");
}
