// What the file service interface takes from the runtime support: settings, the runtime
// trace and host resolution, behind one seam.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"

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
    const char* value = getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

void fsiRuntimeTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    (void)line;
}

std::string fsiResolveHost(const std::string& host) {
    if (host.size() > kMaxHostName) return std::string();
    if (auto resolve = testResolver.load()) return resolve(host);
    return resolveIpv4(host);
}

void fsiSetResolverForTests(std::string (*resolve)(const std::string& host)) {
    testResolver.store(resolve);
}
