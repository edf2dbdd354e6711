#include "platform/process.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {

std::int32_t currentThreadId() {
    // Not cached: a forked child's thread must not report its parent's id.
    return static_cast<std::int32_t>(::gettid());
}

std::int32_t currentProcessId() { return static_cast<std::int32_t>(::getpid()); }

std::string ipcNamespace() {
    const char* env = std::getenv("ZORVIK_IPC_NAMESPACE");
    if (!env || !*env) return "zorvik";
    std::size_t len = std::strlen(env);
    if (len > 64) return "";
    for (std::size_t i = 0; i < len; ++i) {
        char c = env[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return "";
    }
    return std::string(env, len);
}

}  // namespace platform
