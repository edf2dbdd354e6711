// The secure socket layer over loopback, with a CA and certificates made for the test:
// which handshakes succeed and which must fail and what the caller learns about why, the
// handshake's time limit, the server's certificate settings, a second switch-on, reuse of
// an entry, reads with limits, and peers that go away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "net_support.h"
#include "test_env.h"
#include "zvbus/sock.h"
#include "zvbus/ssl.h"

namespace {

using namespace nettest;

const char* const kServerName = "server.zorvik.test";
const char* const kServerNames = "DNS:server.zorvik.test,IP:127.0.0.1";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- certificates -------------------------------------------------------------------

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`: a CA's own when `issuer` is null, else a server's for the
// names in `altNames`, signed by the issuer; valid up to `hoursLeft` hours from now.
X509* makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
               const char* altNames, long hoursLeft = 24) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -48 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), hoursLeft * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, altNames);
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key, const char* passphrase) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  if (passphrase)
    PEM_write_PrivateKey(f, key, EVP_aes_256_cbc(),
                         reinterpret_cast<const unsigned char*>(passphrase),
                         static_cast<int>(std::strlen(passphrase)), nullptr, nullptr);
  else
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// The files of the test's certificates: a CA the client is told to trust, the server's
// certificate and key from it, the same names certified by a CA nobody trusts, and the
// server's key locked with a passphrase; for the server's key also a certificate of the
// trusted CA that has expired, one for another name only, and one it signed itself.
struct Pki {
  std::string ca, cert, key, rogueCert, rogueKey, lockedKey, expiredCert, otherNameCert,
      selfSignedCert;
};

const Pki& pki() {
  static const Pki files = [] {
    const std::string dir = testenv::makeDir("pki");
    Pki p{dir + "/ca.pem",      dir + "/server.pem",  dir + "/server.key",
          dir + "/rogue.pem",   dir + "/rogue.key",   dir + "/locked.key",
          dir + "/expired.pem", dir + "/other.pem",   dir + "/self.pem"};
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* rogueCaKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    EVP_PKEY* rogueKey = EVP_EC_gen("P-256");
    X509* ca = makeCert(caKey, "Zorvik Test CA", nullptr, nullptr, nullptr);
    X509* rogueCa = makeCert(rogueCaKey, "Zorvik Test CA", nullptr, nullptr, nullptr);
    X509* cert = makeCert(key, kServerName, ca, caKey, kServerNames);
    X509* rogueCert = makeCert(rogueKey, kServerName, rogueCa, rogueCaKey, kServerNames);
    writeCert(p.ca, ca);
    writeCert(p.cert, cert);
    writeKey(p.key, key, nullptr);
    writeCert(p.rogueCert, rogueCert);
    writeKey(p.rogueKey, rogueKey, nullptr);
    writeKey(p.lockedKey, key, "secret");
    X509* expired = makeCert(key, kServerName, ca, caKey, kServerNames, -1);
    X509* otherName = makeCert(key, "other.zorvik.test", ca, caKey, "DNS:other.zorvik.test");
    X509* selfSigned = makeCert(key, kServerName, nullptr, nullptr, nullptr);
    writeCert(p.expiredCert, expired);
    writeCert(p.otherNameCert, otherName);
    writeCert(p.selfSignedCert, selfSigned);
    for (X509* x : {ca, rogueCa, cert, rogueCert, expired, otherName, selfSigned}) X509_free(x);
    for (EVP_PKEY* k : {caKey, rogueCaKey, key, rogueKey}) EVP_PKEY_free(k);
    return p;
  }();
  return files;
}

void useSetting(const char* name, const std::string& value) {
  if (value.empty()) unsetenv(name);
  else setenv(name, value.c_str(), 1);
}

// The client trusts the test's CA; the server uses the given files.
void settings(const std::string& cert, const std::string& key) {
  useSetting("ZORVIK_CA_FILE", pki().ca);
  useSetting("ZORVIK_SERVER_CERT", cert);
  useSetting("ZORVIK_RSA_KEY", key);
}

// --- the test's own TLS peer --------------------------------------------------------

std::atomic<int> g_clientHellos{0};

int countHello(SSL*, int*, void*) {
  ++g_clientHellos;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// A context of the test's peer. `onlyVersion` (TLS1_VERSION, TLS1_1_VERSION, ...): it
// speaks that version and nothing else; 0: what the library offers.
SSL_CTX* peerContext(bool server, const std::string& cert, const std::string& key,
                     int onlyVersion) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (server) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_client_hello_cb(ctx, countHello, nullptr);
  }
  if (onlyVersion) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, onlyVersion);
    SSL_CTX_set_max_proto_version(ctx, onlyVersion);
  }
  return ctx;
}

// Serves each connection with TLS on `ctx`, echoing what it reads until the client
// closes; with `hangUp`, closes the connection right after the handshake.
std::function<void(int)> tlsEcho(SSL_CTX* ctx, bool hangUp = false) {
  return [ctx, hangUp](int fd) {
    const timeval idle{10, 0};  // a client that stays silent is given up
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && !hangUp) {
      char buf[256];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) SSL_write(ssl, buf, n);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
}

// A handshake of the test's peer as a client of `port`: 1 when it succeeded.
int peerConnects(SSL_CTX* ctx, int port) {
  const int fd = connectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const int rc = SSL_connect(ssl);
  if (rc == 1) {
    SSL_write(ssl, "ok", 2);
    char buf[2];
    SSL_read(ssl, buf, sizeof buf);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  return rc == 1 ? 1 : 0;
}

// Reads and drops what the other side sends until it closes, or for ten seconds at most.
void holdUntilClosed(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Peers that never finish a handshake: each keeps the connection until the other side
// gives up.
void silent(int fd) {
  holdUntilClosed(fd);
  ::close(fd);
}

void garbage(int fd) {
  writeAll(fd, "GET / HTTP/1.0\r\n\r\n");
  silent(fd);
}

// Begins the handshake as a server on `ctx` but sends only the first half of its answer.
std::function<void(int)> stopsMidHandshake(SSL_CTX* ctx) {
  return [ctx](int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(ctx);
    BIO* answer = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new_socket(fd, BIO_NOCLOSE), answer);
    for (int i = 0; i < 100 && BIO_ctrl_pending(answer) == 0; ++i) {
      SSL_accept(ssl);
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    std::string flight(BIO_ctrl_pending(answer), '\0');
    BIO_read(answer, flight.data(), static_cast<int>(flight.size()));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!flight.empty()) writeAll(fd, flight.substr(0, flight.size() / 2));
    silent(fd);
    SSL_free(ssl);
  };
}

// Finishes the handshake, then closes the connection without the TLS close message.
std::function<void(int)> dropsAfterHandshake(SSL_CTX* ctx) {
  return [ctx](int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
}

// Sends `text` on an entry and reads as many bytes back.
std::string roundTrip(int index, const std::string& text) {
  if (sockSend(index, text.data(), static_cast<int>(text.size())) !=
      static_cast<int>(text.size()))
    return "send failed";
  std::string back(text.size(), '\0');
  const int n = sockRecv(index, back.data(), static_cast<int>(back.size()));
  return n == static_cast<int>(text.size()) ? back : "recv gave " + std::to_string(n);
}

// --- tests --------------------------------------------------------------------------

TEST(Ssl, ProgramsKeepPlainSocketsBehindTheVersionGate) {
  traceThisThread();
  EXPECT_EQ(sockInit(), ZV_CAP_PLAIN);
  EXPECT_EQ(sslGlobalInit(), 0);
  EXPECT_TRUE(contains(tracedText(), "sslGlobalInit: ZorSSL.dll is obsolete\n"));
  int major = -1, minor = -1;
  EXPECT_EQ(getFileVersion("ZorSSL.dll", &major, &minor), 0);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  struct Case {
    int major, minor, passes;
  } cases[] = {{1, 3, 1}, {2, 0, 1}, {1, 2, 0}, {0, 9, 0}, {0, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(sslVersionPasses(c.major, c.minor), c.passes) << c.major << "." << c.minor;
  Peer peer([](int c) { ::close(c); });
  EXPECT_EQ(typedSockOpen("127.0.0.1", peer.port(), 1, 0), -1);
}

TEST(Ssl, ClientAcceptsOnlyATrustedCertificateForTheNameAskedFor) {
  settings("", "");
  traceThisThread();
  SSL_CTX* good = peerContext(true, pki().cert, pki().key, 0);
  SSL_CTX* rogue = peerContext(true, pki().rogueCert, pki().rogueKey, 0);
  SSL_CTX* old = peerContext(true, pki().cert, pki().key, TLS1_VERSION);
  struct Case {
    const char* what;
    SSL_CTX* server;
    const char* name;
    int result;
    const char* traced;  // part of the failure's trace
  } cases[] = {
      {"trusted, by name", good, kServerName, 1, nullptr},
      {"trusted, by address", good, "127.0.0.1", 1, nullptr},
      {"another name", good, "other.zorvik.test", 0, "hostname mismatch"},
      {"another address", good, "127.0.0.2", 0, "IP address mismatch"},
      // Signed by an impostor that carries the trusted CA's name.
      {"untrusted CA", rogue, kServerName, 0, "certificate signature failure"},
      {"TLS 1.0 only", old, kServerName, 0, "SSL_connect error: "},
      {"no name to check", good, "", 0, "no host name to check"},
  };
  for (const Case& c : cases) {
    Peer peer(tlsEcho(c.server));
    const int fd = connectTo(peer.port());
    ZVSSL control{};
    ASSERT_EQ(sslSetPeerName(&control, c.name), 1);
    EXPECT_EQ(sslSockSetSecure(&control, fd, 1), c.result) << c.what;
    if (c.result) {
      EXPECT_EQ(sslWrite(&control, "hello", 5), 5);
      char buf[5];
      EXPECT_EQ(sslRead(&control, buf, sizeof buf), 5);
      EXPECT_EQ(sslSockSetSecure(&control, fd, 0), 1);
      EXPECT_EQ(control.active, 0);
    }
    if (c.traced) {
      EXPECT_TRUE(contains(tracedText(), c.traced)) << c.what;
    }
    sslFreeControl(&control);
    ::close(fd);
  }
  // The TLS 1.0 server works for a client that still speaks TLS 1.0: the refusal above
  // is the layer's own.
  SSL_CTX* oldClient = peerContext(false, "", "", TLS1_VERSION);
  {
    Peer peer(tlsEcho(old));
    EXPECT_EQ(peerConnects(oldClient, peer.port()), 1);
  }
  for (SSL_CTX* ctx : {good, rogue, old, oldClient}) SSL_CTX_free(ctx);
}

TEST(Ssl, ServerWithoutUsableCertificateSettingsFails) {
  const std::string missing = testenv::root() + "/none.pem";
  struct Case {
    std::string cert, key, traced;
  } cases[] = {
      {"", "", "sslSetServerCerts: Bad embedded key??\n"},
      {"", pki().key, "sslSetServerCerts: Bad embedded key??\n"},
      {pki().cert, "", "sslSetServerCerts: Bad embedded key??\n"},
      {missing, pki().key, "sslSetServerCerts: Bad server certificate at " + missing + "\n"},
      {pki().cert, missing, "sslSetServerCerts; Bad server certificate at " + missing + "\n"},
      // A locked key is refused, never asked for on a terminal.
      {pki().cert, pki().lockedKey,
       "sslSetServerCerts; Bad server certificate at " + pki().lockedKey + "\n"},
      {pki().cert, pki().rogueKey,
       "sslSetServerCerts; Bad server certificate at " + pki().rogueKey + "\n"},
  };
  traceThisThread();
  for (const Case& c : cases) {
    settings(c.cert, c.key);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ZVSSL control{};
    control.isServer = 1;
    EXPECT_EQ(sslSockSetSecure(&control, pair[0], 1), 0) << c.traced;
    EXPECT_TRUE(contains(tracedText(), c.traced)) << c.traced;
    sslFreeControl(&control);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(Ssl, SecureConnectionsThroughTheTable) {
  captureEvents();
  settings(pki().cert, pki().key);
  ASSERT_NE(sockInit(), 0);
  const int listener = sockListen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  const int port = GetSockControl(listener)->port;

  // The layer in both roles: a secure accept and a secure connect that talk.
  std::string served;
  std::thread server([&] {
    sockInit();
    const int s = doAccept(port, 1);
    if (s < 0) return;
    char buf[5];
    if (sockRecv(s, buf, sizeof buf) == 5) served.assign(buf, 5);
    sockSend(s, "world", 5);
    sockClose(s);
  });
  const int client = doConnect("127.0.0.1", port, 1);
  ASSERT_GE(client, 0);
  EXPECT_EQ(sockSend(client, "hello", 5), 5);
  char buf[5];
  EXPECT_EQ(sockRecv(client, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  server.join();
  EXPECT_EQ(served, "hello");
  sockClose(client);

  // The server role speaks nothing older than TLS 1.2 either; a failed handshake gives
  // the entry back and the listener goes on.
  SSL_CTX* oldClient = peerContext(false, "", "", TLS1_VERSION);
  int accepted = 0;
  server = std::thread([&] {
    sockInit();
    accepted = doAccept(port, 1);
  });
  EXPECT_EQ(peerConnects(oldClient, port), 0);
  server.join();
  EXPECT_EQ(accepted, -1);
  EXPECT_TRUE(contains(allEvents(), "setupZVSOCKCONTROL: sockSetSecure failed on ref"));
  SSL_CTX_free(oldClient);

  // A server without its settings fails the same way, saying why.
  settings("", "");
  std::string traced;
  server = std::thread([&] {
    sockInit();
    traceThisThread();
    accepted = doAccept(port, 1);
    traced = tracedText();
  });
  const int fd = connectTo(port);
  server.join();
  EXPECT_EQ(accepted, -1);
  EXPECT_TRUE(contains(traced, "sslSetServerCerts: Bad embedded key??\n"));
  EXPECT_TRUE(contains(traced, "sockSetSecure failed!\n"));
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // and the connection is closed
  ::close(fd);
}

TEST(Ssl, SecondSwitchOnAndReuseMakeNoExtraHandshake) {
  settings("", "");
  ASSERT_NE(sockInit(), 0);
  SSL_CTX* ctx = peerContext(true, pki().cert, pki().key, 0);
  Peer peer(tlsEcho(ctx));
  const int s = doConnect("127.0.0.1", peer.port(), 1);
  ASSERT_EQ(s, 0);
  ZVSSL* control = GetSockControl(s)->ssl;
  ssl_st* object = control->ssl;
  EXPECT_EQ(roundTrip(s, "first"), "first");
  EXPECT_EQ(sslSockSetSecure(control, getRealSocket(s), 1), 1);
  EXPECT_EQ(control->ssl, object);
  EXPECT_EQ(roundTrip(s, "second"), "second");
  EXPECT_EQ(g_clientHellos.load(), 1);
  sockClose(s);

  // The entry's next secure connection reuses the control and its connection object,
  // but proves the server anew: no session is carried over.
  EXPECT_EQ(doConnect("127.0.0.1", peer.port(), 1), s);
  EXPECT_EQ(control->ssl, object);
  EXPECT_EQ(SSL_session_reused(object), 0);
  EXPECT_EQ(roundTrip(s, "third"), "third");
  EXPECT_EQ(g_clientHellos.load(), 2);
  sockClose(s);
  SSL_CTX_free(ctx);
}

TEST(Ssl, PeerThatGoesAwayDoesNotEndTheProcess) {
  settings("", "");
  ASSERT_NE(sockInit(), 0);
  SSL_CTX* ctx = peerContext(true, pki().cert, pki().key, 0);
  Peer peer(tlsEcho(ctx, true));
  const int s = doConnect("127.0.0.1", peer.port(), 1);
  ASSERT_GE(s, 0);
  // Once the peer has closed its end, a write on ours fails with EPIPE, which raises
  // SIGPIPE unless the layer sends without it.
  pollfd hangUp{getRealSocket(s), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&hangUp, 1, -1), 1);
  const std::string block(1 << 16, 'x');
  int result = 0;
  for (int i = 0; i < 1000 && result >= 0; ++i)
    result = sockSend(s, block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(result, -1);  // and no SIGPIPE ended the test
  EXPECT_EQ(sockLastError(), ZV_SOCK_LOST);  // as on a plain connection
  sockClose(s);
  SSL_CTX_free(ctx);
}

// The handshake's limit in these tests: long enough for any handshake that goes on.
constexpr int kShortLimitMs = 1500;

TEST(Ssl, RefusedClientHandshakeSaysWhy) {
  settings("", "");
  ASSERT_NE(sockInit(), 0);
  sslSetHandshakeTimeout(kShortLimitMs);
  SSL_CTX* expired = peerContext(true, pki().expiredCert, pki().key, 0);
  SSL_CTX* selfSigned = peerContext(true, pki().selfSignedCert, pki().key, 0);
  SSL_CTX* rogue = peerContext(true, pki().rogueCert, pki().rogueKey, 0);
  SSL_CTX* otherName = peerContext(true, pki().otherNameCert, pki().key, 0);
  SSL_CTX* tls11 = peerContext(true, pki().cert, pki().key, TLS1_1_VERSION);
  SSL_CTX* good = peerContext(true, pki().cert, pki().key, 0);
  struct Case {
    const char* what;
    std::function<void(int)> serve;
    int error;         // sockLastError after the refusal
    const char* name;  // the error's text in the trace
    const char* text;  // part of the reason the layer keeps
  } cases[] = {
      {"expired", tlsEcho(expired), ZV_SOCK_UNTRUSTED, "Certificate not trusted",
       "certificate has expired"},
      {"self-signed", tlsEcho(selfSigned), ZV_SOCK_UNTRUSTED, "Certificate not trusted",
       "self-signed certificate"},
      {"untrusted CA", tlsEcho(rogue), ZV_SOCK_UNTRUSTED, "Certificate not trusted",
       "certificate signature failure"},
      {"another name", tlsEcho(otherName), ZV_SOCK_NAME_MISMATCH,
       "Certificate does not name the host", "IP address mismatch"},
      {"TLS 1.1 only", tlsEcho(tls11), ZV_SOCK_PROTOCOL, "Protocol version not accepted",
       "protocol version"},
      {"garbage", garbage, ZV_SOCK_HANDSHAKE, "Secure handshake failed", ""},
      // Closed with the hello unread, so the close may come as a reset.
      {"hangs up", [](int fd) { ::close(fd); }, ZV_SOCK_LOST, "Connection reset by peer", ""},
      {"silent", silent, 10060, "Connection timed out", "no handshake within 1500 millisecs"},
      {"stops half-way", stopsMidHandshake(good), 10060, "Connection timed out",
       "no handshake within"},
  };
  traceThisThread();
  for (const Case& c : cases) {
    Peer peer(c.serve);
    sockSetLastError(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(doConnect("127.0.0.1", peer.port(), 1), -1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(sockLastError(), c.error) << c.what;
    EXPECT_TRUE(contains(sslLastFailure().text, c.text)) << c.what << ": " << sslLastFailure().text;
    // The trace names the reason with the error's text.
    EXPECT_TRUE(contains(tracedText(), std::string("setupZVSOCKCONTROL: ") + c.name + ": "))
        << c.what;
  }
  // A handshake that goes through leaves no failure behind.
  Peer peer(tlsEcho(good));
  const int s = doConnect("127.0.0.1", peer.port(), 1);
  ASSERT_GE(s, 0);
  EXPECT_EQ(sslLastFailure().error, 0);
  EXPECT_EQ(roundTrip(s, "after"), "after");
  sockClose(s);
  for (SSL_CTX* ctx : {expired, selfSigned, rogue, otherName, tls11, good}) SSL_CTX_free(ctx);
}

TEST(Ssl, RefusedClientsDoNotHoldTheAcceptSide) {
  settings(pki().cert, pki().key);
  ASSERT_NE(sockInit(), 0);
  sslSetHandshakeTimeout(kShortLimitMs);
  const int listener = sockListen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  const int port = GetSockControl(listener)->port;
  SSL_CTX* tls11 = peerContext(false, "", "", TLS1_1_VERSION);
  SSL_CTX* client = peerContext(false, "", "", 0);
  struct Case {
    const char* what;
    std::function<void(int)> act;  // the client, on a connection to the listener
    int error;                     // sockLastError after the refusal
  } cases[] = {
      {"silent", silent, 10060},
      {"TLS 1.1 only",
       [tls11](int fd) {
         SSL* ssl = SSL_new(tls11);
         SSL_set_fd(ssl, fd);
         SSL_connect(ssl);
         SSL_free(ssl);
         ::close(fd);
       },
       ZV_SOCK_PROTOCOL},
      {"garbage", garbage, ZV_SOCK_HANDSHAKE},
  };
  for (const Case& c : cases) {
    std::thread peer([&] { c.act(connectTo(port)); });
    sockSetLastError(0);
    EXPECT_EQ(doAccept(port, 1), -1) << c.what;
    EXPECT_EQ(sockLastError(), c.error) << c.what;
    peer.join();
    // The next client is served.
    int served = 0;
    std::thread next([&] { served = peerConnects(client, port); });
    const int s = doAccept(port, 1);
    EXPECT_GE(s, 0) << c.what;
    char buf[2];
    EXPECT_EQ(sockRecv(s, buf, sizeof buf), 2);
    EXPECT_EQ(sockSend(s, buf, sizeof buf), 2);
    next.join();
    EXPECT_EQ(served, 1) << c.what;
    sockClose(s);
  }
  SSL_CTX_free(tls11);
  SSL_CTX_free(client);
}

TEST(Ssl, ReadsWithLimitsBehaveAsOnAPlainConnection) {
  settings("", "");
  ASSERT_NE(sockInit(), 0);
  SSL_CTX* ctx = peerContext(true, pki().cert, pki().key, 0);
  ZVSOCKGLOB* g = sockThreadGlobals();
  {
    Peer peer(tlsEcho(ctx));
    const int s = doConnect("127.0.0.1", peer.port(), 1);
    ASSERT_GE(s, 0);
    g->firstReadTimeoutMs = 10000;
    // One record of ten bytes read in two parts, as the network driver reads a header
    // and then the body: the second part is already decrypted and must not wait.
    ASSERT_EQ(sockSend(s, "0123456789", 10), 10);
    char buf[10];
    EXPECT_EQ(sockRecv(s, buf, 4), 4);
    EXPECT_EQ(sockRecv(s, buf + 4, 6), 6);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // Nothing comes (the server has sent only what ends its handshake): the read gives up
    // at its limit with nothing read, as on a plain connection.
    g->firstReadTimeoutMs = 200;
    EXPECT_EQ(sockRecv(s, buf, 4), 0);
    g->firstReadTimeoutMs = 0;
    EXPECT_EQ(roundTrip(s, "still there"), "still there");
    // A send with a limit goes through the secure layer as well.
    ASSERT_EQ(sockSendWithin(s, "limited", 7, 10000), 7);
    EXPECT_EQ(sockRecv(s, buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), "limited");
    sockClose(s);
  }
  // A peer that closes gives -2 with or without the TLS close message, whether or not the
  // read waits with a limit.
  struct Case {
    const char* what;
    std::function<void(int)> serve;
    int firstReadTimeoutMs;
  } cases[] = {
      {"close message", tlsEcho(ctx, true), 0},
      {"close message, limit", tlsEcho(ctx, true), 10000},
      {"no close message", dropsAfterHandshake(ctx), 0},
      {"no close message, limit", dropsAfterHandshake(ctx), 10000},
  };
  for (const Case& c : cases) {
    Peer peer(c.serve);
    g->firstReadTimeoutMs = c.firstReadTimeoutMs;
    const int s = doConnect("127.0.0.1", peer.port(), 1);
    ASSERT_GE(s, 0) << c.what;
    char buf[4];
    EXPECT_EQ(sockRecv(s, buf, sizeof buf), ZV_SOCK_LOST) << c.what;
    sockClose(s);
  }
  g->firstReadTimeoutMs = 0;
  SSL_CTX_free(ctx);
}

}  // namespace
