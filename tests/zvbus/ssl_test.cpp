// The secure socket layer over loopback, with a CA and certificates made for the test:
// which handshakes succeed and which must fail, the server's certificate settings, a
// second switch-on, reuse of an entry, and a peer that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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
// names in `altNames`, signed by the issuer.
X509* makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
               const char* altNames) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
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
// server's key locked with a passphrase.
struct Pki {
  std::string ca, cert, key, rogueCert, rogueKey, lockedKey;
};

const Pki& pki() {
  static const Pki files = [] {
    const std::string dir = testenv::makeDir("pki");
    Pki p{dir + "/ca.pem",     dir + "/server.pem", dir + "/server.key",
          dir + "/rogue.pem",  dir + "/rogue.key",  dir + "/locked.key"};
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
    for (X509* x : {ca, rogueCa, cert, rogueCert}) X509_free(x);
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

// A context of the test's peer. `tls10Only`: it speaks TLS 1.0 and nothing else.
SSL_CTX* peerContext(bool server, const std::string& cert, const std::string& key,
                     bool tls10Only) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (server) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_client_hello_cb(ctx, countHello, nullptr);
  }
  if (tls10Only) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
  }
  return ctx;
}

// Serves each connection with TLS on `ctx`, echoing what it reads until the client
// closes; with `hangUp`, closes the connection right after the handshake.
std::function<void(int)> tlsEcho(SSL_CTX* ctx, bool hangUp = false) {
  return [ctx, hangUp](int fd) {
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
  SSL_CTX* good = peerContext(true, pki().cert, pki().key, false);
  SSL_CTX* rogue = peerContext(true, pki().rogueCert, pki().rogueKey, false);
  SSL_CTX* old = peerContext(true, pki().cert, pki().key, true);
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
  SSL_CTX* oldClient = peerContext(false, "", "", true);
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
  SSL_CTX* oldClient = peerContext(false, "", "", true);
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
  SSL_CTX* ctx = peerContext(true, pki().cert, pki().key, false);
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
  SSL_CTX* ctx = peerContext(true, pki().cert, pki().key, false);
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

}  // namespace
