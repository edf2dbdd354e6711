#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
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

// The fork handler is in place before an id is first cached: only a cached id needs it.
std::int32_t currentThreadId() {
    CachedThreadId& cache = cachedThreadId;
    const std::uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (cache.generation != generation) {
        registerForkHandler();
        cache.id = static_cast<std::int32_t>(::gettid());
        cache.generation = generation;
    }
    return cache.id;
}

std::int32_t currentProcessId() {
    std::int32_t pid = cachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        registerForkHandler();
        pid = static_cast<std::int32_t>(::getpid());
        cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

namespace {

// The state letter and the start time (field 22) of /proc/PID/stat; false when the
// process does not exist.
bool readProcStat(std::int32_t pid, char* state, unsigned long long* start) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ') return false;
    p += 2;
    *state = *p;
    // Field 3 is the state; the start time is field 22, 19 fields further on.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (!p) return false;
        ++p;
    }
    *start = std::strtoull(p, nullptr, 10);
    return true;
}

std::atomic<std::uint64_t> cachedStartTag{0};  // pid << 32 | 1 << 16 | tag once read

// The tag of a start time: its low 16 bits, where 0 (meaning "unknown") becomes 1.
std::uint16_t tagOf(unsigned long long start) {
    const auto tag = static_cast<std::uint16_t>(start & 0xFFFF);
    return tag ? tag : 1;
}

}  // namespace

std::uint16_t processStartTag(std::int32_t pid) {
    char state = 0;
    unsigned long long start = 0;
    if (pid <= 0 || !readProcStat(pid, &state, &start)) return 0;
    return tagOf(start);
}

std::uint16_t currentProcessStartTag() {
    registerForkHandler();
    const std::int32_t pid = currentProcessId();
    const std::uint64_t cached = cachedStartTag.load(std::memory_order_relaxed);
    if ((cached & 0x10000u) && static_cast<std::int32_t>(cached >> 32) == pid)
        return static_cast<std::uint16_t>(cached);
    const std::uint16_t tag = processStartTag(pid);
    cachedStartTag.store((static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) |
                             0x10000u | tag,
                         std::memory_order_relaxed);
    return tag;
}

bool processAlive(std::int32_t pid, std::uint16_t startTag) {
    if (pid <= 0) return false;
    char state = 0;
    unsigned long long start = 0;
    if (!readProcStat(pid, &state, &start)) return false;
    if (state == 'Z' || state == 'X') return false;
    return startTag == 0 || tagOf(start) == startTag;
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
