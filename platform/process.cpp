#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Each thread keeps its kernel id once asked, and the process its id, so that the hot
// paths (every latch and lock acquire and release) make no system call for them. A
// forked child's only thread inherits its parent's cached ids; the child handler bumps
// the generation and forgets the process id, and a thread id cached in an older
// generation is read again from the kernel.
std::atomic<std::uint32_t> forkGeneration{1};
std::atomic<std::int32_t> cachedProcessId{0};

struct CachedThreadId {
    std::uint32_t generation = 0;
    std::int32_t id = 0;
};

thread_local CachedThreadId cachedThreadId;

void forgetIdsInChild() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
    cachedProcessId.store(0, std::memory_order_relaxed);
}

void registerForkHandler() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, forgetIdsInChild);
    (void)registered;
}

}  // namespace

std::int32_t currentThreadId() {
    registerForkHandler();
    CachedThreadId& cache = cachedThreadId;
    const std::uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (cache.generation != generation) {
        cache.id = static_cast<std::int32_t>(::gettid());
        cache.generation = generation;
    }
    return cache.id;
}

std::int32_t currentProcessId() {
    registerForkHandler();
    std::int32_t pid = cachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<std::int32_t>(::getpid());
        cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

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
