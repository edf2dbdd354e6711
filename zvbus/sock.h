// The socket layer: TCP connections behind one process-wide table.
//
// Callers never see an operating-system socket: every connection is an entry of the
// socket table and the entry's index is the handle passed to the other calls. The layer
// connects (client role), sends a whole buffer, receives with time limits, closes, keeps
// a per-thread last error in Windows Sockets numbers, and reports every failure one way
// (trace, bus log, standard output and the event log, through sockError). There is no
// framing: the bytes a caller sends are the bytes on the wire.
//
// The server role accepts connections on listening entries: an entry whose `port` holds
// the port it listens on and whose socket is the listening socket. The programs create
// none; a host makes them with sockListen and accepts with typedSockOpen's listen flag.
//
// Table allocation is guarded by one lock, held only for the bookkeeping; an entry in use
// belongs to the thread that opened it. Sends never raise SIGPIPE, calls interrupted by a
// signal are retried (a wait with a limit only for the time left of it), and waits use
// poll, so descriptors above 1023 are fine.
#pragma once

#include <cstddef>

struct ZVSSL;

struct ZVSOCKCONTROL {
  int port;     // listening port of a listening entry, else -1
  int socket;   // operating-system socket; -1 marks a free entry
  int claimed;  // 1 while the entry is in use
  int type;     // ZV_SOCK_PLAIN or ZV_SOCK_SECURE
  ZVSSL* ssl;   // secure-layer state, kept with the entry for reuse
};

// The socket thread globals (thread-local slot 1).
struct ZVSOCKGLOB {
  ZVSOCKCONTROL* lastListenEntry;
  char peerAddress[128];
  int acceptedSocket;
  int peerPort;
  int acceptTimeoutMs;     // 0: wait without limit
  int firstReadTimeoutMs;  // 0: the first read of a sockRecv does not wait for readiness
  int nextReadTimeoutMs;   // wait before each further read; -1: one read only
  int lastError;
};

constexpr int ZV_SOCK_TABLE_ROOM = 1201;  // entries of the table
constexpr int ZV_SOCK_MAX = 1200;         // entries ever handed out

// Connection types; a type's capability bit is 1 << type.
enum { ZV_SOCK_PLAIN = 0, ZV_SOCK_SECURE = 1 };

// Capability bits returned by sockInit.
enum { ZV_CAP_PLAIN = 1, ZV_CAP_SECURE = 2 };

// Last-error values besides the Windows Sockets numbers.
enum { ZV_SOCK_LOST = -2, ZV_SOCK_IN_PROGRESS = -3 };
// A secure connection whose handshake failed (a handshake that timed out gives 10060,
// one whose peer went away the error of a lost connection).
enum {
  ZV_SOCK_UNTRUSTED = -10,      // the peer's certificate is not trusted (or has expired)
  ZV_SOCK_NAME_MISMATCH = -11,  // the certificate does not name the host asked for
  ZV_SOCK_PROTOCOL = -12,       // no protocol version both sides accept
  ZV_SOCK_HANDSHAKE = -13,      // any other failure to set the secure connection up
};

// Starts the layer for the calling thread: the capabilities, or 0.
int sockInit();
// The calling thread's socket globals (null before its sockInit).
ZVSOCKGLOB* sockThreadGlobals();
void sockTableInit();
int wsStartup();

// Opens a plain connection: entry index, or -1 (sockLastError gives the reason).
int sockOpen(const char* host, int port, int listen);
// With the listen flag: accepts a connection on a listening entry for `port` (doAccept).
int typedSockOpen(const char* host, int port, int type, int listen);
int doConnect(const char* host, int port, int type);
// Registers socket s in the table: entry index, or -1 (then s is closed).
int setupZVSOCKCONTROL(int s, int type, int server);
// The entry of a valid index (0 to highWater - 1), else null (and a trace line).
ZVSOCKCONTROL* GetSockControl(int index);
int getRealSocket(int index);

// Sends all `length` bytes: the length, or -1.
int sockSend(int index, const void* bytes, int length);
// sockSend that ends within `timeoutMs` milliseconds of its start (a negative limit: none),
// however many signals interrupt it: bytes the peer has not taken by then fail the send
// (-1, with the last error 10060, timed out); what went before them is on the wire.
int sockSendWithin(int index, const void* bytes, int length, int timeoutMs);
// Reads `length` bytes: the length; fewer when a later read timed out; -2 when the peer
// closed; -1 (or another negative) on error; 0 when the length is 0 or less.
int sockRecv(int index, void* buffer, int length);
// One read: the count, 0 when the peer closed, -1 on error.
int ZVsockRecv(int index, void* buffer, int length);
// 1 when the entry held a socket, else 0.
int sockClose(int index);

int sockLastError();
void sockSetLastError(int error);
// The dotted IPv4 address of `name` (null, ".", "localhost", "LOCALHOST": this machine)
// into `out`, at most length - 1 characters: 1, or 0 with an empty output.
int sockGetHostAddress(const char* name, char* out, int length);

const char* sockErrorName(int error);
// The current error description into `out`.
char* sockErrorText(char* out, size_t size);
// Reports `message` with the current error description.
void sockError(const char* message);

// The Windows Sockets number of an errno value (0 for 0).
int sockErrorFromErrno(int err);

// --- the server role and socket options ---

// Makes a listening entry: a socket bound to `address` (a dotted IPv4 address) and `port`
// (0: a free port the system chooses), listening, registered with the port it listens
// on and not claimed. Entry index, or -1 (reported). A listening entry stays for the life
// of the process; sockClose on it only gives up the claim.
int sockListen(const char* address, int port);
// Accepts a connection on the listening entry for `port` (0: any that is not claimed),
// waiting at most the thread's acceptTimeoutMs (0: without limit), and registers it in
// the server role of `type` (0 plain, 1 secure). Entry index, or -1.
int doAccept(int port, int type);
// Finds and claims a listening entry: with *port 0 the first one not claimed (and *port
// is set to its port), else the first one with that port, claimed or not. 1 with the
// entry in *entry, else 0 with null.
int ZVSockFindPort(int* port, ZVSOCKCONTROL** entry);

// Option codes of sockSetOption. Levels: 1 socket, 2 TCP. Options: 1 keep-alive,
// 2 receive buffer, 3 send buffer, 4 no-delay, 5 linger, 6 address reuse.
// A 4-byte linger value is taken in the form of two 16-bit halves (on, seconds).
// Sets an option on socket s: 1, or 0 when it could not be set (reported with `name`).
int sockSetOption(int level, int length, const void* value, int s, int option,
                  const char* name);
// Switches keep-alive off on an entry's connection: sockSetOption's result.
int setKeepAlive(int index);
// The system's option for an option code, or -1.
int getSockOptName(int option);
