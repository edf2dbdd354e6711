// What the file service interface takes from the runtime support: settings, the runtime
// trace and host resolution, behind one seam.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"
#include "zvbus/config.h"
#include "zvbus/trace.h"

namespace {

std::atomic<std::string (*)(const std::string&)> testResolver{nullptr};

constexpr size_t kMaxHostName = 253;

std::string resolveIpv4(const std::string& host) {
    in_addr addr{};
    if (inet_aton(host.c_str(), &addr) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
            return std::string();
        addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return std::string();
    return text;
}

}  // namespace

const char* fsiSetting(const char* name) {
    return getprofile(name);
}

void fsiRuntimeTrace(const char* format, ...) {
    constexpr int kCode = 98;  // area 6 (file service interface), level 2
    if (traceLevels.level[kCode / 16].load() < kCode % 16) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    tr_printf(kCode, "%s", line.c_str());
}

std::string fsiResolveHost(const std::string& host) {
    if (host.size() > kMaxHostName) return std::string();
    if (auto resolve = testResolver.load()) return resolve(host);
    return resolveIpv4(host);
}

void fsiSetResolverForTests(std::string (*resolve)(const std::string& host)) {
    testResolver.store(resolve);
}
