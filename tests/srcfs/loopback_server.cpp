// The loopback file server for the network driver's tests (see loopback_server.h).
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "srcfs/fs_wire.h"
#include "srcfs/fsi.h"

namespace loopback {

namespace {

// A length field above this value ends the connection before any body is read.
constexpr size_t kLargestRequest = 70000;  // beyond any request the driver can send
// Keeps each accept thread waking at least this often, so it notices stopping_ without a
// connection arriving.
constexpr int kAcceptPollMs = 100;
// Extra room added to each key and record buffer, so a driver may use more than the bytes the
// client sent.
constexpr size_t kScratch = 4096;  // room around keys and records for the local drivers

// The items of a request, read by service (the count field is not what peers parse by).
struct Items {
    // The items of the request, in wire order.
    std::vector<Bytes> list;
    // False when an item's length runs past the end of the message. The list is then empty.
    bool ok = true;
};

// Gives the number of length-prefixed items that follow the header for each service. FS_DELETE
// carries a second key only when its masked mode is FS_RANGE. Services with no items return 0.
size_t itemsFor(uint16_t service, uint16_t mode) {
    switch (service) {
        case FS_INQUIRE:
        case FS_READ: return 1;
        case FS_ACCESS:
        case FS_INFO:
        case FS_CLEAR:
        case FS_REMOVE:
        case FS_WRITE: return 2;
        case FS_CREATE:
        case FS_ATTACH: return 4;
        case FS_DELETE: return (mode & FS_MODEMASK) == FS_RANGE ? 2 : 1;
        default: return 0;
    }
}

// Reads count items from the end of the header, each a 4-byte length followed by that many bytes.
// For example, "abc" takes 7 bytes, and the next item starts 7 bytes later. The checks subtract
// from m.size(), which needs m to hold at least a header; serveConnection ensures that.
Items readItems(const Bytes& m, size_t count) {
    Items items;
    size_t at = kWireHeaderSize;
    for (size_t i = 0; i < count; ++i) {
        if (m.size() - at < 4) return Items{{}, false};
        const size_t length = wireGet32(m.data() + at);
        at += 4;
        if (m.size() - at < length) return Items{{}, false};
        items.list.emplace_back(m.begin() + long(at), m.begin() + long(at + length));
        at += length;
    }
    return items;
}

// Offset 0 is left at zero, for finishReply to fill in. Offset 12 carries a value that depends on
// the service: the handle for FS_ATTACH, the record length for FS_READ, and 0 otherwise.
Bytes replyHeader(uint16_t service, uint16_t code, uint16_t at12) {
    Bytes reply(kWireHeaderSize, 0);
    wirePut16(reply.data() + 4, service);
    wirePut16(reply.data() + 6, code);
    wirePut16(reply.data() + 12, at12);
    return reply;
}

void finishReply(Bytes& reply) {
    // Writes the total size at offset 0. It must be called only after all of the payload has been
    // appended.
    wirePut32(reply.data(), static_cast<uint32_t>(reply.size()));
}

// Always appends the full file-info and key-description image. When key is null, the key part
// stays all zeros, so the payload length does not depend on the service's result.
void appendDescription(Bytes& reply, const FsFileInfo& info, const FsKeyDesc* key) {
    uint8_t image[kWireFileInfoSize + kWireKeyDescSize] = {};
    wireEncodeFileInfo(info, image);
    if (key != nullptr) wireEncodeKeyDesc(*key, image + kWireFileInfoSize);
    reply.insert(reply.end(), image, image + sizeof image);
}

// Returns the item up to its first NUL, or the whole item when it has none.
std::string text(const Bytes& item) {
    std::string s(item.begin(), item.end());
    const size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

// A name the server serves: relative, without "..", without a server prefix.
bool servable(const std::string& name) {
    // Rejects an empty or absolute name, and any name with a backslash or a colon anywhere in it.
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
        name.find(':') != std::string::npos)
        return false;
    size_t at = 0;
    // Checks each part between slashes and rejects a part that is exactly "..". For example,
    // "a/../b" fails, while "a..b" and "a/..b" pass. The test `at <= name.size()` also covers the
    // empty part after a trailing slash, and the loop ends once at reaches size + 1.
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(at, slash - at, "..") == 0 && slash - at == 2) return false;
        at = slash + 1;
    }
    return true;
}

bool isLoopback(const std::string& address, in_addr* out) {
    // Accepts only a dotted IPv4 address whose first octet is 127.
    return inet_pton(AF_INET, address.c_str(), out) == 1 && (ntohl(out->s_addr) >> 24) == 127;
}

bool sendAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error rather than raise SIGPIPE. An
        // interrupted send is retried, and an error or a zero-byte send gives false.
        const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

}  // namespace

Server::~Server() {
    // Stops the server, which joins every thread before the members they use are destroyed.
    stop();
}

// Binds every address before any accept thread starts. Any address that is not loopback, or any
// socket, bind or listen failure, undoes the earlier listeners through stop() and returns -1. On
// success it returns the listening port.
int Server::start(const Options& options) {
    options_ = options;
    stopping_ = false;
    int port = options.port;
    for (const std::string& address : options.addresses) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (!isLoopback(address, &sa.sin_addr)) {
            stop();
            return -1;
        }
        sa.sin_port = htons(static_cast<uint16_t>(port));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        // SO_REUSEADDR lets a port that is still in TIME_WAIT be bound again by a later test.
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 16) != 0) {
            if (fd >= 0) ::close(fd);
            stop();
            return -1;
        }
        socklen_t length = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
        // The port actually bound becomes the port for the next address. With port 0 in the
        // options, the first address gets a free port and every later address shares it.
        port = ntohs(sa.sin_port);
        listeners_.push_back(Listener{fd, address});
    }
    // Each thread gets its own copy of the Listener.
    for (const Listener& l : listeners_) threads_.emplace_back([this, l] { acceptLoop(l); });
    return port;
}

void Server::stop() {
    // Shutting connections down wakes their threads from poll and recv, so the joins below can
    // finish.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // Threads that accept may add connection threads until they see the flag.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (std::thread& t : threads) t.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // Listeners are closed only after every accept thread has been joined, so no thread is still
    // polling a closed descriptor.
    for (const Listener& l : listeners_) ::close(l.fd);
    listeners_.clear();
}

void Server::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests read after this use the new script.
    script_ = std::move(script);
}

void Server::setGreeting(Greeting greeting) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only connections accepted later use the new greeting, because each connection copies it once
    // at its start.
    greeting_ = greeting;
}

std::vector<Bytes> Server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy of every request received, including the ones the script answered, in arrival
    // order.
    return requests_;
}

std::vector<Bytes> Server::requestsOf(uint16_t service) const {
    std::vector<Bytes> found;
    for (const Bytes& r : requests())
        if (r.size() >= kWireHeaderSize && wireGet16(r.data() + 4) == service) found.push_back(r);
    return found;
}

namespace {

// An empty address sums the counts of all addresses. An address with no entry counts as 0.
int countOf(const std::map<std::string, int>& counts, const std::string& address) {
    if (!address.empty()) {
        auto it = counts.find(address);
        return it == counts.end() ? 0 : it->second;
    }
    int sum = 0;
    for (const auto& [a, n] : counts) sum += n;
    return sum;
}

}  // namespace

int Server::accepted(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countOf(accepted_, address);
}

int Server::open(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countOf(open_, address);
}

// Waits at most 10 seconds for the open count to equal count. It returns the count found at the
// end, so the caller must compare it with what it asked for.
int Server::waitOpen(int count, const std::string& address) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return countOf(open_, address) == count; });
    return countOf(open_, address);
}

void Server::acceptLoop(Listener listener) {
    while (!stopping_) {
        pollfd p{listener.fd, POLLIN, 0};
        // A poll timeout or error simply goes round the loop again to check stopping_.
        if (::poll(&p, 1, kAcceptPollMs) <= 0) continue;
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock. Once stop has begun, a new socket is closed rather than
        // served.
        if (stopping_) {
            ::close(fd);
            break;
        }
        connections_.push_back(fd);
        ++accepted_[listener.address];
        ++open_[listener.address];
        changed_.notify_all();
        // The address is copied into the thread, since listener is local to this loop.
        threads_.emplace_back([this, fd, a = listener.address] { serveConnection(fd, a); });
    }
}

void Server::closed(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes waitOpen, which waits on this count.
    --open_[address];
    changed_.notify_all();
}

// Each wait for data is bounded by idleLimitMs. A timeout, a poll or recv error, or the peer
// closing gives false, and some bytes may already have been consumed by then.
bool Server::readExactly(int fd, uint8_t* out, size_t count) const {
    while (count > 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, options_.idleLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, out, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        count -= size_t(n);
    }
    return true;
}

// Waits until the client closes (or the limit or stop() ends the wait).
bool Server::stall(int fd) const {
    // Discards one byte at a time until a read fails. It always returns false, so the caller ends
    // the connection.
    uint8_t sink[256];
    while (readExactly(fd, sink, 1)) {
    }
    return false;
}

// Sends one byte at a time, kTrickleGapMs apart, until the client or stop() ends it.
bool Server::trickle(int fd, const uint8_t* bytes, size_t count) const {
    // Sleeps before every byte except the first. It stops early when stop() begins or a send
    // fails.
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kTrickleGapMs));
        if (stopping_ || !sendAll(fd, bytes + i, 1)) return false;
    }
    return true;
}

void Server::serveConnection(int fd, std::string address) {
    Greeting greeting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied once, so a greeting change does not affect a connection already under way.
        greeting = greeting_;
    }
    uint8_t hello[kWireClientHelloSize];
    // The client's hello must match byte for byte, or the connection closes without a reply.
    bool ok = readExactly(fd, hello, sizeof hello) &&
              std::memcmp(hello, kWireClientHello, sizeof hello) == 0;
    if (ok) {
        switch (greeting) {
            case Greeting::Proper:
                ok = sendAll(fd, reinterpret_cast<const uint8_t*>(kWireServerHello),
                             kWireServerHelloSize);
                break;
            case Greeting::Wrong:
                // Wrong and Short send a bad or cut-off hello, and Close sends nothing. All three
                // end the connection, whatever the send returned.
                sendAll(fd, reinterpret_cast<const uint8_t*>("ZORFSI-S-REFUSED!!"), 19);
                ok = false;
                break;
            case Greeting::Short:
                sendAll(fd, reinterpret_cast<const uint8_t*>(kWireServerHello), 10);
                ok = false;
                break;
            case Greeting::Close: ok = false; break;
            case Greeting::Silent: ok = stall(fd); break;
            case Greeting::Trickle:
                ok = trickle(fd, reinterpret_cast<const uint8_t*>(kWireServerHello),
                             kWireServerHelloSize);
                break;
        }
    }
    if (ok) {
        // Each connection thread runs its own interface state from fsiInit to fsQuit. The setUp
        // map is kept per connection.
        fsiInit();
        std::map<std::string, bool> setUp;
        Bytes request;
        for (;;) {
            uint8_t header[kWireHeaderSize];
            if (!readExactly(fd, header, sizeof header)) break;
            const size_t total = wireGet32(header);
            // The length field counts the header too. Anything shorter than a header, or longer
            // than kLargestRequest, ends the connection.
            if (total < kWireHeaderSize || total > kLargestRequest) break;
            request.assign(header, header + kWireHeaderSize);
            request.resize(total);
            if (!readExactly(fd, request.data() + kWireHeaderSize, total - kWireHeaderSize))
                break;
            // The request is recorded, and the script copied, under the lock. The script then runs
            // outside the lock, so it may call back into the server.
            Script script;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                script = script_;
            }
            // With no script, or when the script returns nullopt, the request is served by the
            // local drivers.
            std::optional<Scripted> canned = script ? script(request) : std::nullopt;
            if (!canned) {
                const Bytes reply = serveRequest(request, setUp);
                if (!sendAll(fd, reply.data(), reply.size())) break;
                continue;
            }
            // A scripted answer sends its reply bytes first, then its trickled bytes, and then
            // closes, stalls or goes on as its Then says.
            if (!canned->reply.empty() && !sendAll(fd, canned->reply.data(), canned->reply.size()))
                break;
            if (!trickle(fd, canned->trickled.data(), canned->trickled.size())) break;
            if (canned->then == Scripted::Then::Close) break;
            if (canned->then == Scripted::Then::Stall) {
                stall(fd);
                break;
            }
        }
        // Quits the thread's interface state, which detaches any files the client left attached.
        fsQuit();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor is removed before close(), so stop() cannot shut down a number the system
        // has already reused for another socket.
        for (auto it = connections_.begin(); it != connections_.end(); ++it)
            if (*it == fd) {
                connections_.erase(it);
                break;
            }
    }
    ::close(fd);
    closed(address);
}

Bytes Server::serveRequest(const Bytes& m, std::map<std::string, bool>& setUp) {
    // The header's fields are at offsets 4 to 10. The second field is also the mode that decides
    // how many items an FS_DELETE carries.
    const uint16_t service = wireGet16(m.data() + 4);
    const uint16_t first = wireGet16(m.data() + 6);
    const uint16_t second = wireGet16(m.data() + 8);
    const uint16_t third = wireGet16(m.data() + 10);
    Items items = readItems(m, itemsFor(service, second));
    // A message whose items are cut short gets FS_EARGUMENT with no payload.
    Bytes reply = replyHeader(service, FS_EARGUMENT, 0);
    if (!items.ok) {
        finishReply(reply);
        return reply;
    }
    auto& it = items.list;
    FsRequest rq{};
    FsCode code = 0;

    // Name services: the driver item is the last one; the name comes before it.
    std::string driver;
    // The driver item is always last, and the name is the item before it.
    std::string path;
    const bool named = service == FS_INQUIRE || service == FS_ACCESS || service == FS_INFO ||
                       service == FS_CREATE || service == FS_CLEAR || service == FS_REMOVE ||
                       service == FS_ATTACH;
    if (named) {
        driver = text(it.back());
        // A failed setup is not recorded as done, so it is tried again on the next named request,
        // and its code skips this request's call. A setup that succeeded is not repeated for this
        // connection.
        if (!setUp[driver]) {
            FsRequest setup{};
            setup.driver = driver.c_str();
            code = fsSetup(0, &setup);
            setUp[driver] = code == 0;
        }
        if (service != FS_INQUIRE) {
            const std::string name(it[it.size() - 2].begin(), it[it.size() - 2].end());
            // The path is still built when the name is refused; FS_EPERMISSION alone stops the
            // call. The path is relative to options_.folder when one is set.
            if (!servable(name)) code = FS_EPERMISSION;
            path = options_.folder.empty() ? name : options_.folder + "/" + name;
        }
        rq.driver = driver.c_str();
        rq.buffer = path.data();
    }
    // FS_INQUIRE has no path, so its name length is 0.
    const uint16_t nameLen = static_cast<uint16_t>(path.size());

    FsFileInfo info{};
    FsKeyDesc given{};
    FsKeyDesc* keys[kFsMaxKeys] = {};
    if (service == FS_CREATE || service == FS_ATTACH) {
        // Both items must have their exact wire sizes, and the key description must decode.
        // keys[0] points at the decoded key either way, but it is used only when code stays 0.
        if (it[0].size() != kWireFileInfoSize || it[1].size() != kWireKeyDescSize ||
            !wireDecodeKeyDesc(it[1].data(), &given))
            code = FS_EARGUMENT;
        else
            info = wireDecodeFileInfo(it[0].data());
        keys[0] = &given;
    }

    // Keys and records get room around them, as a local caller's buffers would have.
    size_t largest = 0;
    // Every buffer is sized from the largest item. For example, a read with third = 512 and a
    // 10-byte key gets a 4106-byte key buffer and a 4618-byte record buffer.
    for (const Bytes& item : it) largest = std::max(largest, item.size());
    std::vector<char> key(kScratch + largest, 0);
    std::vector<char> key2(key.size(), 0);
    std::vector<char> buffer(kScratch + third + largest, 0);
    uint16_t at12 = 0;
    Bytes payload;
    if (code == 0) {
        switch (service) {
            case FS_INQUIRE: {
                char answer[256] = {};
                // The inquiry's answer is not sent back; only its code reaches the reply.
                code = fsInquire(first, &rq, answer);
                break;
            }
            case FS_ACCESS:
            case FS_CLEAR:
            case FS_REMOVE: code = fs_serve(service, first, nameLen, &rq); break;
            case FS_INFO:
                code = fsInfo(nameLen, &rq, &info, keys);
                if (code == 0) appendDescription(payload, info, keys[0]);
                break;
            case FS_CREATE: {
                // Passed to fsCreate as its argument, the same value the state tests use.
                int createArgument = 48;
                code = fsCreate(nameLen, &rq, &createArgument, &info, keys);
                break;
            }
            case FS_ATTACH: {
                uint16_t handle = 0;
                code = fsAttach(first, nameLen, &rq, &handle, &info, keys);
                if (code == 0) {
                    at12 = handle;
                    appendDescription(payload, info, keys[0]);
                }
                break;
            }
            case FS_READ: {
                std::memcpy(key.data(), it[0].data(), it[0].size());
                rq.key = key.data();
                rq.buffer = buffer.data();
                uint16_t size = third;
                uint16_t length = 0;
                code = fsRead(first, second, &rq, &size, &length);
                if (code == 0) {
                    // The reply carries the key, at the length the client sent, followed by length
                    // bytes of record. Offset 12 holds that length.
                    at12 = length;
                    payload.insert(payload.end(), key.begin(), key.begin() + long(it[0].size()));
                    payload.insert(payload.end(), buffer.begin(), buffer.begin() + length);
                }
                break;
            }
            case FS_WRITE: {
                std::memcpy(buffer.data(), it[0].data(), it[0].size());
                std::memcpy(key.data(), it[1].data(), it[1].size());
                rq.buffer = buffer.data();
                rq.key = key.data();
                // The record length comes from the header's third field.
                uint16_t length = third;
                code = fsWrite(first, second, &rq, &length);
                break;
            }
            case FS_DELETE:
                std::memcpy(key.data(), it[0].data(), it[0].size());
                // With a single item, the second key stays all zeros.
                if (it.size() > 1) std::memcpy(key2.data(), it[1].data(), it[1].size());
                rq.key = key.data();
                rq.key2 = key2.data();
                code = fsDelete(first, second, &rq);
                break;
            case FS_DETACH: code = fsDetach(first); break;
            case FS_UNLOCK: code = fs_serve(FS_UNLOCK, first); break;
            case FS_COMMIT: code = fsCommit(); break;
            case FS_ROLL: code = fsRoll(); break;
            default: code = FS_EARGUMENT; break;
        }
    }
    // The reply is rebuilt with the final code. Its payload is non-empty only after a successful
    // FS_INFO, FS_ATTACH or FS_READ.
    reply = replyHeader(service, code, at12);
    reply.insert(reply.end(), payload.begin(), payload.end());
    finishReply(reply);
    return reply;
}

}  // namespace loopback
