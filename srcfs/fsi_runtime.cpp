// What the file service interface takes from the runtime support: settings, the runtime
// trace and host resolution, behind one seam.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "srcfs/fsi_state.h"
#include "srcfs/fsi_testing.h"
#include "zvbus/config.h"
#include "zvbus/sock.h"
#include "zvbus/trace.h"

namespace {

std::atomic<std::string (*)(const std::string&)> testResolver{nullptr};

constexpr size_t kMaxHostName = 253;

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
    char address[16] = {};  // dotted IPv4 text and its NUL
    if (sockGetHostAddress(host.c_str(), address, sizeof address) == 0) return std::string();
    return address;
}

void fsiSetResolverForTests(std::string (*resolve)(const std::string& host)) {
    testResolver.store(resolve);
}
