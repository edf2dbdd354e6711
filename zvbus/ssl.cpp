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
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <sys/socket.h>

#include "zvbus/config.h"
#include "zvbus/trace.h"

namespace {

const char* const kLibrary = "ZorSSL.dll";

// --- socket reader and writer -------------------------------------------------------

int bioSocket(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int bioWrite(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::send(bioSocket(b), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int length) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::recv(bioSocket(b), data, static_cast<size_t>(length), 0);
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
  BIO_set_init(b, 0);
  return 1;
}

int bioDestroy(BIO*) { return 1; }  // the socket stays open: the table closes it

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
  ERR_clear_error();
  if (!c->ctx && !makeContext(c)) return 0;
  if (c->isServer && !sslSetServerCerts(c)) return 0;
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
    if (!setExpectedPeer(c)) return 0;
  }
  const int rc = c->isServer ? SSL_accept(c->ssl) : SSL_connect(c->ssl);
  if (rc != 1) {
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
  if (!SSL_is_init_finished(c->ssl)) tr_printf(89, "sslSockSetSecure: SSL init not complete...");
  return 1;
}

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
  const int rc = SSL_shutdown(c->ssl);
  if (rc < 0) ERR_clear_error();  // the peer may have gone; nothing to report
  return rc;
}

int sslWrite(ZVSSL* c, const void* bytes, int length) {
  if (!c || !c->ssl) return -1;
  const int n = SSL_write(c->ssl, bytes, length);
  return n > 0 ? n : -1;
}

int sslRead(ZVSSL* c, void* buffer, int length) {
  if (!c || !c->ssl) return -1;
  const int n = SSL_read(c->ssl, buffer, length);
  if (n > 0) return n;
  return SSL_get_error(c->ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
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
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
  BIO_set_init(bio, 1);
  SSL_set_bio(c->ssl, bio, bio);  // one reference serves both directions
  return 1;
}

int sslClear(ZVSSL* c) { return c && c->ssl && SSL_clear(c->ssl) == 1 ? 1 : 0; }
