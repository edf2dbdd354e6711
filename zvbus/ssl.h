// The secure socket layer under the socket table.
//
// An entry of type 1 runs its connection through TLS, on the system's OpenSSL called
// directly. The layer is started for the process only when the library "ZorSSL.dll"
// carries version 1.3 or later; no file on this system carries version information, so
// the start-up always judges it obsolete, the socket layer offers plain connections only
// and the programs never switch a connection to secure. Below that gate the layer is
// whole, and this is what it does when a connection is switched on:
//  - both roles speak TLS 1.2 or later and nothing older;
//  - the client verifies the server's certificate against the system's trust store and
//    the CA file named by the setting ZORVIK_CA_FILE, and checks that the certificate
//    names the host (or the dotted address) the caller connected to;
//  - the server's certificate and private key come only from the PEM files named by the
//    settings ZORVIK_SERVER_CERT and ZORVIK_RSA_KEY: there is no built-in certificate or
//    key, and an encrypted key file is refused, never asked for on a terminal;
//  - a handshake that has not finished within the time limit (30 seconds) fails like any
//    other, and a failed handshake leaves its reason for the socket layer's last error;
//  - a read or a write with a time limit never waits past it, signals or not; a read takes
//    bytes already decrypted at once; a peer that closes without the TLS close message
//    has closed, as a plain one;
//  - the random generator is the library's own, seeded by the system;
//  - writes on the connection never raise SIGPIPE, and the close message never waits
//    for a peer that reads nothing more.
// A control belongs to its socket-table entry and is used only by the entry's thread.
#pragma once

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct x509_st;

struct ZVSSL {
  int active;    // the secure layer is on for the entry's connection
  int isServer;  // the entry plays the server role
  const ssl_method_st* method;
  ssl_ctx_st* ctx;
  ssl_st* ssl;
  x509_st* cert;       // released when set; nothing sets it
  char peerName[256];  // client role: the host name or dotted address to check
};

// The file version of `file`: 1 with major and minor set when the file has version
// information, else 0 with both 0. No file on this system has any.
int getFileVersion(const char* file, int* major, int* minor);
// 1 when a library of this version passes the gate (1.3 or later).
int sslVersionPasses(int major, int minor);
// Starts the library for the process: 1 when it is usable, else 0.
int sslGlobalInit();
// Starts the library for the calling thread.
void sslThreadInit();
// Sets the name the client role checks the server's certificate against: 1, or 0 when
// the name does not fit (then no name is set).
int sslSetPeerName(ZVSSL* c, const char* name);
// Switches the secure layer on (handshake in the control's role) or off for socket s:
// 1, or 0 on failure. Switching on an active control does nothing and returns 1.
// A handshake that has not finished within sslHandshakeTimeout() fails like any other.
int sslSockSetSecure(ZVSSL* c, int s, int on);

// The longest a handshake may take, in milliseconds, for every thread: 30000 at start.
void sslSetHandshakeTimeout(int ms);
int sslHandshakeTimeout();

// Why the calling thread's last switch-on failed.
struct SslFailure {
  int error;        // a last-error value of the socket layer (see sock.h); 0: no failure
  int systemError;  // the system error number behind it, 0 when none
  char text[256];   // the reason, as a line a user can read
};
const SslFailure& sslLastFailure();
// Installs the server's certificate and private key: 1, or 0.
int sslSetServerCerts(ZVSSL* c);
// Releases the library objects of a control (nothing for null).
void sslFreeControl(ZVSSL* c);

// Thin calls on a control's connection object.
int sslShutdown(ZVSSL* c);
// The count written, or -1.
int sslWrite(ZVSSL* c, const void* bytes, int length);
// sslWrite that waits at most timeoutMs milliseconds for the socket to take what it
// writes: -1 with *timedOut set when the time ran out.
int sslWriteWithin(ZVSSL* c, const void* bytes, int length, int timeoutMs, bool* timedOut);
// The count read, 0 when the peer closed the connection (with or without the TLS close
// message), or -1.
int sslRead(ZVSSL* c, void* buffer, int length);
// sslRead that waits at most timeoutMs milliseconds for something to read (bytes already
// decrypted are read at once): -1 with *timedOut set when the time ran out.
int sslReadWithin(ZVSSL* c, void* buffer, int length, int timeoutMs, bool* timedOut);
// The next queued library error of the thread, 0 when none.
unsigned long sslErrGetError();
// The text of a library error into `out`.
void sslErrErrorStringN(unsigned long error, char* out, int size);
// Traces each queued library error as `prefix` and its text (and its number when
// `withNumber`), emptying the thread's queue.
void sslTraceErrors(int code, const char* prefix, bool withNumber = false);
// Binds the connection object to socket s: 1, or 0.
int sslSetFd(ZVSSL* c, int s);
// Resets the connection object for another connection: 1, or 0.
int sslClear(ZVSSL* c);
