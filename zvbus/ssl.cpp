// The secure socket layer; see ssl.h.
//
// The library does all the cryptography and keeps its own state safe across threads, and
// its random generator is seeded by the system; this layer only makes the objects,
// configures them and forwards the calls. Connections are written through a socket reader
// and writer of our own that sends with MSG_NOSIGNAL, because the library's would raise
// SIGPIPE when the peer has gone, and never closes the socket, which belongs to the
// socket table.
#include "zvbus/ssl.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "zvbus/config.h"
#include "zvbus/poll_until.h"
#include "zvbus/sock.h"
#include "zvbus/trace.h"

namespace {

const char* const kLibrary = "ZorSSL.dll";

// --- socket reader and writer -------------------------------------------------------

// What a connection's reader and writer hold: the socket, and whether a call may wait
// on it (the library's non-blocking switch, BIO_set_nbio, turns waiting off).
struct BioSocket {
  int fd;
  bool dontWait;
};

BioSocket* bioState(BIO* b) { return static_cast<BioSocket*>(BIO_get_data(b)); }

int bioSocket(BIO* b) { return bioState(b) ? bioState(b)->fd : -1; }

int bioFlags(BIO* b) { return bioState(b) && bioState(b)->dontWait ? MSG_DONTWAIT : 0; }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int bioWrite(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::send(bioSocket(b), data, static_cast<size_t>(length), MSG_NOSIGNAL | bioFlags(b));
  while (n < 0 && errno == EINTR);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int length) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::recv(bioSocket(b), data, static_cast<size_t>(length), bioFlags(b));
  while (n < 0 && errno == EINTR);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = bioSocket(b);
      return bioSocket(b);
    case BIO_C_SET_NBIO:
      if (bioState(b)) bioState(b)->dontWait = num != 0;
      return 1;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

// The socket stays open: the table closes it.
int bioDestroy(BIO* b) {
  delete bioState(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK |
                                     BIO_TYPE_DESCRIPTOR,
                                 "zvbus socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
      BIO_meth_set_destroy(m, bioDestroy);
    }
    return m;
  }();
  return method;
}

// --- helpers ------------------------------------------------------------------------

// A key passphrase is never asked for: an encrypted key file fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

// A setting's value as a string (empty when not set).
std::string setting(const char* name) {
  const char* v = getprofile(name);
  return v ? v : "";
}

// Makes and configures the control's context for its role: 1, or 0 (then no context).
int makeContext(ZVSSL* c) {
  c->method = c->isServer ? TLS_server_method() : TLS_client_method();
  c->ctx = SSL_CTX_new(c->method);
  if (!c->ctx) {
    tr_printf(89, "sslSockSetSecure: SSL_CTX_new returned null ctx\n");
    return 0;
  }
  bool ok = SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION) == 1;
  SSL_CTX_set_default_passwd_cb(c->ctx, noPassphrase);
  if (ok && !c->isServer) {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    ok = SSL_CTX_set_default_verify_paths(c->ctx) == 1;
    const std::string caFile = setting("ZORVIK_CA_FILE");
    if (ok && !caFile.empty() && SSL_CTX_load_verify_file(c->ctx, caFile.c_str()) != 1) {
      tr_printf(89, "sslSockSetSecure: bad CA file %s\n", caFile.c_str());
      ok = false;
    }
  }
  if (!ok) {
    sslTraceErrors(89, "sslSockSetSecure: SSL_CTX error: ");
    SSL_CTX_free(c->ctx);
    c->ctx = nullptr;
    return 0;
  }
  return 1;
}

// Tells the client's connection object which name the certificate must carry: a dotted
// address is matched against the certificate's addresses, any other name against its
// host names (and is sent to the server as the name asked for).
int setExpectedPeer(ZVSSL* c) {
  if (c->peerName[0] == '\0') {
    tr_printf(89, "sslSockSetSecure: no host name to check\n");
    return 0;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
  in_addr addr{};
  const bool dotted = inet_pton(AF_INET, c->peerName, &addr) == 1;
  bool ok;
  if (dotted)
    ok = SSL_set1_host(c->ssl, nullptr) == 1 &&
         X509_VERIFY_PARAM_set1_ip_asc(param, c->peerName) == 1;
  else
    ok = X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 &&
         SSL_set1_host(c->ssl, c->peerName) == 1 &&
         SSL_set_tlsext_host_name(c->ssl, c->peerName) == 1;
  if (!ok) sslTraceErrors(89, "sslSockSetSecure: host name error: ");
  return ok ? 1 : 0;
}

// --- bounded calls ------------------------------------------------------------------

std::atomic<int> g_handshakeTimeoutMs{30000};

thread_local SslFailure t_failure{};

void noteFailure(int error, int systemError, const std::string& text) {
  t_failure.error = error;
  t_failure.systemError = systemError;
  std::snprintf(t_failure.text, sizeof t_failure.text, "%s", text.c_str());
}

// How a bounded call ended.
struct Outcome {
  int rc;         // the library call's last result
  int sslError;   // what the library made of it (SSL_get_error), 0 after success
  int sysError;   // errno after a failing socket call, 0 when none
  bool timedOut;  // the time ran out first
};

// Runs `call` (a library call on the control's connection) without letting it block,
// waiting on the socket for what it needs between tries, until it succeeds or fails, or
// until `timeoutMs` milliseconds have passed (a negative limit waits without end).
template <class Call>
Outcome runWithin(ZVSSL* c, int timeoutMs, Call call) {
  const zvbus::WaitClock::time_point deadline = zvbus::deadlineIn(timeoutMs);
  BIO* bio = SSL_get_rbio(c->ssl);
  const int fd = bioSocket(bio);
  BIO_set_nbio(bio, 1);
  Outcome out{0, 0, 0, false};
  for (;;) {
    errno = 0;
    out.rc = call();
    if (out.rc > 0) break;
    out.sysError = errno;
    out.sslError = SSL_get_error(c->ssl, out.rc);
    short events = 0;
    if (out.sslError == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (out.sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) break;
    const int ready = zvbus::pollUntil(fd, events, deadline);
    if (ready < 0) {
      out.sslError = SSL_ERROR_SYSCALL;
      out.sysError = errno;
      break;
    }
    if (ready == 0) {
      out.timedOut = true;
      break;
    }
  }
  BIO_set_nbio(bio, 0);
  errno = out.sysError;
  return out;
}

// True when the library's oldest queued error says the peer closed the connection
// without the TLS close message.
bool closedWithoutNotice() {
  const unsigned long err = ERR_peek_error();
  return ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The result of a read that gave `n`: the count, 0 when the peer closed the connection
// (with the close message or without it: either way there is no more to read), else -1.
int readResult(int n, int sslError, int sysError) {
  if (n > 0) return n;
  if (sslError == SSL_ERROR_ZERO_RETURN) return 0;
  if ((sslError == SSL_ERROR_SSL && closedWithoutNotice()) ||
      (sslError == SSL_ERROR_SYSCALL && sysError == 0 && ERR_peek_error() == 0)) {
    ERR_clear_error();
    return 0;
  }
  return -1;
}

bool isProtocolRefusal(unsigned long err) {
  if (ERR_GET_LIB(err) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(err)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return true;
    default:
      return false;
  }
}

// Records why a handshake failed, before its queued errors are traced and emptied.
void noteHandshakeFailure(ZVSSL* c, const Outcome& o, int timeoutMs) {
  char text[256];
  if (o.timedOut) {
    std::snprintf(text, sizeof text, "no handshake within %d millisecs", timeoutMs);
    noteFailure(10060, ETIMEDOUT, text);
    return;
  }
  if (!c->isServer) {
    const long verify = SSL_get_verify_result(c->ssl);
    if (verify != X509_V_OK) {
      const bool name = verify == X509_V_ERR_HOSTNAME_MISMATCH ||
                        verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
      noteFailure(name ? ZV_SOCK_NAME_MISMATCH : ZV_SOCK_UNTRUSTED, 0,
                  X509_verify_cert_error_string(verify));
      return;
    }
  }
  const unsigned long err = ERR_peek_error();
  if (isProtocolRefusal(err)) {
    ERR_error_string_n(err, text, sizeof text);
    noteFailure(ZV_SOCK_PROTOCOL, 0, text);
  } else if (closedWithoutNotice() ||
             (o.sslError == SSL_ERROR_SYSCALL && o.sysError == 0 && err == 0)) {
    noteFailure(10054, 0, "the peer closed the connection during the handshake");
  } else if (o.sslError == SSL_ERROR_SYSCALL && o.sysError != 0) {
    noteFailure(sockErrorFromErrno(o.sysError), o.sysError, std::strerror(o.sysError));
  } else {
    if (err) ERR_error_string_n(err, text, sizeof text);
    else std::snprintf(text, sizeof text, "handshake failed");
    noteFailure(ZV_SOCK_HANDSHAKE, 0, text);
  }
}

}  // namespace

int getFileVersion(const char*, int* major, int* minor) {
  if (major) *major = 0;
  if (minor) *minor = 0;
  return 0;  // no file on this system carries version information
}

int sslVersionPasses(int major, int minor) { return major > 1 || (major == 1 && minor >= 3); }

int sslGlobalInit() {
  int major = 0, minor = 0;
  getFileVersion(kLibrary, &major, &minor);
  if (!sslVersionPasses(major, minor)) {
    tr_printf(88, "sslGlobalInit: %s is obsolete\n", kLibrary);
    return 0;
  }
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                       nullptr) != 1 ||
      !socketMethod()) {
    tr_printf(88, "sslGlobalInit: LoadLibrary of %s failed\n", kLibrary);
    return 0;
  }
  return 1;
}

void sslThreadInit() {
  // The library starts itself for each thread; the process start-up loaded its texts.
}

int sslSetPeerName(ZVSSL* c, const char* name) {
  if (!c) return 0;
  c->peerName[0] = '\0';
  if (!name) return 1;
  const size_t n = std::strlen(name);
  if (n >= sizeof c->peerName) return 0;
  std::memcpy(c->peerName, name, n + 1);
  return 1;
}

int sslSockSetSecure(ZVSSL* c, int s, int on) {
  if (!c) return 0;
  if (!on) {
    if (c->active) {
      c->active = 0;
      sslShutdown(c);
    }
    return 1;
  }
  if (c->active) return 1;
  c->active = 1;
  t_failure = SslFailure{};
  ERR_clear_error();
  // Until a step below says more, a failure is one of the layer's own set-up.
  noteFailure(ZV_SOCK_HANDSHAKE, 0, "the secure connection could not be set up");
  if (!c->ctx && !makeContext(c)) return 0;
  if (c->isServer && !sslSetServerCerts(c)) {
    noteFailure(ZV_SOCK_HANDSHAKE, 0, "the server's certificate or key is not usable");
    return 0;
  }
  if (!c->ssl) {
    c->ssl = SSL_new(c->ctx);
    if (!c->ssl) {
      tr_printf(89, "sslSockSetSecure: SSL_new returned null ssl\n");
      return 0;
    }
  } else if (!sslClear(c)) {
    sslTraceErrors(84, "sslSockSetSecure: SSL_clear error: ");
    sslFreeControl(c);
    return 0;
  }
  if (!sslSetFd(c, s)) {
    sslTraceErrors(89, "sslSockSetSecure: SSL_set_fd error: ");
    return 0;
  }
  if (!c->isServer) {
    // A reused object would offer its last session, whose server was checked for
    // another name: every connection proves itself anew.
    SSL_set_session(c->ssl, nullptr);
    SSL_set_verify_result(c->ssl, X509_V_OK);  // nor the verdict on the last one's server
    if (!setExpectedPeer(c)) return 0;
  }
  // A peer that says nothing, or stops half-way, is given up after the time limit.
  const int limit = sslHandshakeTimeout();
  const Outcome o = runWithin(c, limit, [c] {
    return c->isServer ? SSL_accept(c->ssl) : SSL_connect(c->ssl);
  });
  if (o.rc != 1) {
    noteHandshakeFailure(c, o, limit);
    if (o.timedOut)
      tr_printf(c->isServer ? 84 : 89, "sslSockSetSecure: %s: %s\n",
                c->isServer ? "SSL_accept" : "SSL_connect", t_failure.text);
    if (!c->isServer) {
      const long verify = SSL_get_verify_result(c->ssl);
      if (verify != X509_V_OK)
        tr_printf(89, "sslSockSetSecure: certificate not accepted: %s\n",
                  X509_verify_cert_error_string(verify));
    }
    sslTraceErrors(c->isServer ? 84 : 89, c->isServer ? "sslSockSetSecure: SSL_accept error: "
                                                         : "sslSockSetSecure: SSL_connect error: ");
    return 0;
  }
  t_failure = SslFailure{};
  if (!SSL_is_init_finished(c->ssl)) tr_printf(89, "sslSockSetSecure: SSL init not complete...");
  return 1;
}

void sslSetHandshakeTimeout(int ms) { g_handshakeTimeoutMs.store(ms); }

int sslHandshakeTimeout() { return g_handshakeTimeoutMs.load(); }

const SslFailure& sslLastFailure() { return t_failure; }

int sslSetServerCerts(ZVSSL* c) {
  if (!c || !c->ctx) return 0;
  // No certificate or key is built in: without the settings a server cannot start.
  const std::string certFile = setting("ZORVIK_SERVER_CERT");
  if (certFile.empty()) {
    tr_printf(88, "sslSetServerCerts: Bad embedded key??\n");
    return 0;
  }
  if (SSL_CTX_use_certificate_file(c->ctx, certFile.c_str(), SSL_FILETYPE_PEM) <= 0) {
    tr_printf(88, "sslSetServerCerts: Bad server certificate at %s\n", certFile.c_str());
    ERR_clear_error();
    return 0;
  }
  const std::string keyFile = setting("ZORVIK_RSA_KEY");
  if (keyFile.empty()) {
    tr_printf(88, "sslSetServerCerts: Bad embedded key??\n");
    return 0;
  }
  if (SSL_CTX_use_PrivateKey_file(c->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) > 0) return 1;
  tr_printf(88, "sslSetServerCerts; Bad server certificate at %s\n", keyFile.c_str());
  ERR_clear_error();
  return 0;
}

void sslFreeControl(ZVSSL* c) {
  if (!c) return;
  if (c->active) sslShutdown(c);
  if (c->ssl) {
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  if (c->ctx) {
    SSL_CTX_free(c->ctx);
    c->ctx = nullptr;
  }
  if (c->cert) {
    X509_free(c->cert);
    c->cert = nullptr;
  }
}

int sslShutdown(ZVSSL* c) {
  // Only a finished handshake has a secure connection to close.
  if (!c || !c->ssl || !SSL_is_init_finished(c->ssl)) return 0;
  // The close message is sent when the socket takes it; a peer that reads nothing more
  // never holds the close up.
  BIO* bio = SSL_get_wbio(c->ssl);
  BIO_set_nbio(bio, 1);
  const int rc = SSL_shutdown(c->ssl);
  BIO_set_nbio(bio, 0);
  if (rc < 0) ERR_clear_error();  // the peer may have gone; nothing to report
  return rc;
}

int sslWrite(ZVSSL* c, const void* bytes, int length) {
  if (!c || !c->ssl) return -1;
  const int n = SSL_write(c->ssl, bytes, length);
  return n > 0 ? n : -1;
}

int sslWriteWithin(ZVSSL* c, const void* bytes, int length, int timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (!c || !c->ssl) return -1;
  const Outcome o = runWithin(c, timeoutMs, [&] { return SSL_write(c->ssl, bytes, length); });
  if (o.timedOut && timedOut) *timedOut = true;
  errno = o.sysError;
  return o.rc > 0 ? o.rc : -1;
}

int sslRead(ZVSSL* c, void* buffer, int length) {
  if (!c || !c->ssl) return -1;
  errno = 0;
  const int n = SSL_read(c->ssl, buffer, length);
  if (n > 0) return n;
  const int sysError = errno;
  const int result = readResult(n, SSL_get_error(c->ssl, n), sysError);
  errno = sysError;
  return result;
}

int sslReadWithin(ZVSSL* c, void* buffer, int length, int timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (!c || !c->ssl) return -1;
  // Bytes the library has already decrypted are taken at once; only when there are none
  // does the read wait on the socket, and never past the limit, also when what arrives
  // is only part of a record or no data at all.
  const Outcome o = runWithin(c, timeoutMs, [&] { return SSL_read(c->ssl, buffer, length); });
  if (o.timedOut) {
    if (timedOut) *timedOut = true;
    return -1;
  }
  const int result = readResult(o.rc, o.sslError, o.sysError);
  errno = o.sysError;
  return result;
}

unsigned long sslErrGetError() { return ERR_get_error(); }

void sslTraceErrors(int code, const char* prefix, bool withNumber) {
  while (unsigned long err = sslErrGetError()) {
    char text[512];
    sslErrErrorStringN(err, text, sizeof text);
    if (withNumber) tr_printf(code, "%s%lu %s\n", prefix, err, text);
    else tr_printf(code, "%s%s\n", prefix, text);
  }
}

void sslErrErrorStringN(unsigned long error, char* out, int size) {
  if (out && size > 0) ERR_error_string_n(error, out, static_cast<size_t>(size));
}

int sslSetFd(ZVSSL* c, int s) {
  if (!c || !c->ssl) return 0;
  BIO_METHOD* method = socketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return 0;
  auto* state = new (std::nothrow) BioSocket{s, false};
  if (!state) {
    BIO_free(bio);
    return 0;
  }
  BIO_set_data(bio, state);
  BIO_set_init(bio, 1);
  SSL_set_bio(c->ssl, bio, bio);  // one reference serves both directions
  return 1;
}

int sslClear(ZVSSL* c) { return c && c->ssl && SSL_clear(c->ssl) == 1 ? 1 : 0; }
