// A file server for the network driver's tests, on loopback addresses only.
//
// It speaks the network file service protocol over plain sockets (not the library's
// socket layer) and serves every request through the local drivers: each connection gets
// a thread of its own, which calls fsiInit, sets up each driver a request names, and
// passes the request to fs_serve with the file name placed under the server's folder, so
// a remote file is a real file there. Every raw request is recorded, and a script may
// answer a request with canned bytes instead (at once or a byte at a time; then close, or
// stall until the client gives up), so tests can play a broken or hostile server.
//
// Every read of the server is limited in time, and stop() ends every connection, so a
// fault of the client cannot hang a test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

using Bytes = std::vector<uint8_t>;

// The pause between the bytes of what a server trickles.
inline constexpr int kTrickleGapMs = 100;

// A canned answer to one request.
struct Scripted {
    enum class Then { Continue, Close, Stall };
    Bytes reply;                 // sent as it is (may be empty)
    Then then = Then::Continue;  // afterwards: go on serving, close, or wait for the client
    Bytes trickled{};            // sent after the reply, a byte every kTrickleGapMs
};

// Looks at a request (the whole message): a canned answer, or none to serve it.
using Script = std::function<std::optional<Scripted>(const Bytes& request)>;

// How the server answers the handshake (Trickle: the proper banner, a byte every
// kTrickleGapMs).
enum class Greeting { Proper, Wrong, Short, Close, Silent, Trickle };

struct Options {
    std::vector<std::string> addresses{"127.0.0.1"};  // each must lie in 127.0.0.0/8
    int port = 0;                                     // 0: a free port
    std::string folder;  // files are served relative to it; names may not leave it
    int idleLimitMs = 60000;  // a connection that stays silent this long is closed
};

class Server {
public:
    Server() = default;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on every address at one port: the port, or -1 (nothing left listening).
    int start(const Options& options);
    // Ends every connection and the listeners; waits for their threads.
    void stop();

    void setScript(Script script);
    void setGreeting(Greeting greeting);

    // Every request received so far, in order, and those of one service.
    std::vector<Bytes> requests() const;
    std::vector<Bytes> requestsOf(uint16_t service) const;
    // Connections accepted so far on a local address ("" for all), and those still open.
    int accepted(const std::string& address = "") const;
    int open(const std::string& address = "") const;
    // Waits (bounded) until `count` connections are open on the address; the final count.
    int waitOpen(int count, const std::string& address = "") const;

private:
    struct Listener {
        int fd;
        std::string address;
    };
    void acceptLoop(Listener listener);
    void serveConnection(int fd, std::string address);
    void closed(const std::string& address);
    Bytes serveRequest(const Bytes& request, std::map<std::string, bool>& setUp);
    bool readExactly(int fd, uint8_t* out, size_t count) const;
    bool stall(int fd) const;
    bool trickle(int fd, const uint8_t* bytes, size_t count) const;

    Options options_;
    std::vector<Listener> listeners_;
    std::vector<std::thread> threads_;
    std::vector<int> connections_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    Greeting greeting_ = Greeting::Proper;
    std::vector<Bytes> requests_;
    std::map<std::string, int> accepted_;
    std::map<std::string, int> open_;
};

}  // namespace loopback
