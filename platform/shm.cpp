// Named mappings, lock files and the namespace lifetime on /dev/shm. See shm.h.
#include "platform/shm.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace platform {

namespace {

constexpr const char* kShmDir = "/dev/shm";
constexpr mode_t kObjectMode = 0660;
constexpr const char* kLockSuffix = ".lock";

// Accepts 1 to 128 characters without '/' or NUL, so each object is a single entry directly inside
// /dev/shm.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

// "<namespace>.<name>", or "" when either is not valid.
std::string objectName(std::string_view name) {
    // An empty namespace makes every name invalid. Lock names are checked with ".lock" already
    // appended, so they have 5 fewer characters to spend.
    std::string ns = ipcNamespace();
    if (ns.empty() || !validName(name)) return "";
    return ns + "." + std::string(name);
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An object we may use: a regular file that grants nothing to others.
int checkObject(int fd, struct stat& st) {
    // Refuses anything but a regular file, and any file with a permission bit for others, with
    // EACCES.
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0007) != 0) return EACCES;
    return 0;
}

// Closes the descriptor on every early return; release hands ownership to the caller.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Every object is opened with openat on this descriptor, so names resolve inside /dev/shm only.
int openShmDir() { return ::open(kShmDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int mapWhole(int fd, std::size_t size, SharedMapping& out) {
    // A shared read-write view from offset 0; out is set only on success.
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return errno;
    out.view = view;
    out.size = size;
    return 0;
}

// A lock file of the namespace, opened (created when missing) once per process.
int openLockFile(std::string_view name, int& fd) {
    // Uses O_CREAT without O_EXCL so that concurrent openers share one file, and O_NOFOLLOW to
    // refuse a final symbolic link.
    std::string object = objectName(std::string(name) + kLockSuffix);
    if (object.empty()) return EINVAL;
    Fd dir(openShmDir());
    if (dir.get() < 0) return errno;
    int f = ::openat(dir.get(), object.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     kObjectMode);
    if (f < 0) return errno;
    Fd file(f);
    struct stat st;
    if (::fstat(f, &st) != 0) return errno;
    // Only a file this user owns has its mode reset, and the result is not checked; checkObject
    // then judges the mode whoever made the file.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != kObjectMode)
        ::fchmod(f, kObjectMode);  // undo the umask on a file we created
    if (int err = checkObject(f, st)) return err;
    fd = file.release();
    return 0;
}

// Restarts a lock wait interrupted by a signal; any other failure returns errno.
int flockRetry(int fd, int op) {
    while (::flock(fd, op) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::mutex g_startupMutex;  // the threads of this process
int g_startupFd = -1;       // guarded by g_startupMutex

std::mutex g_aliveMutex;
int g_aliveFd = -1;  // guarded by g_aliveMutex
// Read and written only under g_aliveMutex, like g_aliveFd.
bool g_aliveHeld = false;

// Together with the process id, this makes temporary names unique across threads and processes.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

// Each call opens a new descriptor, unlike the cached start-up and liveness files.
int openNamespaceLockFile(std::string_view name, int& fd) { return openLockFile(name, fd); }

std::string sharedObjectPath(std::string_view name) {
    std::string object = objectName(name);
    return object.empty() ? object : std::string(kShmDir) + "/" + object;
}

int openSharedMapping(std::string_view name, SharedMapping& out, std::size_t expectedSize) {
    std::string object = objectName(name);
    if (object.empty()) return EINVAL;
    Fd dir(openShmDir());
    if (dir.get() < 0) return errno;
    // Without O_CREAT a missing object gives ENOENT. The ELOOP that O_NOFOLLOW gives for a
    // symbolic link is reported as EACCES.
    int f = ::openat(dir.get(), object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return errno == ELOOP ? EACCES : errno;
    Fd file(f);
    struct stat st;
    if (int err = checkObject(f, st)) return err;
    if (st.st_size <= 0 || (expectedSize != 0 && static_cast<std::size_t>(st.st_size) != expectedSize))
        return EPROTO;
    return mapWhole(f, static_cast<std::size_t>(st.st_size), out);
}

int createSharedMapping(std::string_view name, std::size_t size, SharedMapping& out,
                        const std::function<void(void*)>& init) {
    std::string object = objectName(name);
    if (object.empty() || size == 0) return EINVAL;
    Fd dir(openShmDir());
    if (dir.get() < 0) return errno;

    // Made under a private name and linked to its real name once complete.
    std::string temp = object + ".new." + std::to_string(currentProcessId()) + "." +
                       std::to_string(g_tempCounter++);
    // O_EXCL makes the private name this call's own.
    int f = ::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kObjectMode);
    if (f < 0) return errno;
    Fd file(f);
    SharedMapping made;
    int err = 0;
    // fchmod undoes the umask. posix_fallocate returns its error number instead of setting errno,
    // so err takes its result directly.
    if (::fchmod(f, kObjectMode) != 0 || ::ftruncate(f, static_cast<off_t>(size)) != 0)
        err = errno;
    if (!err) err = ::posix_fallocate(f, 0, static_cast<off_t>(size));
    if (!err) err = mapWhole(f, size, made);
    // init runs before any other process can open the object.
    if (!err && init) init(made.view);
    // linkat fails with EEXIST when the name exists, so the first creator wins and the existing
    // object stays untouched. The private name is unlinked in every case.
    if (!err && ::linkat(dir.get(), temp.c_str(), dir.get(), object.c_str(), 0) != 0) err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    if (err) {
        unmapSharedMapping(made);
        return err;
    }
    out = made;
    return 0;
}

// Resets the mapping, so a second call does nothing.
void unmapSharedMapping(SharedMapping& mapping) {
    if (mapping.view) ::munmap(mapping.view, mapping.size);
    mapping = SharedMapping{};
}

int removeNamespaceObjects(bool includeLockFiles) {
    std::string ns = ipcNamespace();
    if (ns.empty()) return EINVAL;
    std::string prefix = ns + ".";
    Fd dir(openShmDir());
    if (dir.get() < 0) return errno;
    // fdopendir takes ownership of listFd and closedir closes it, while dir must stay open for
    // unlinkat.
    int listFd = ::dup(dir.get());
    if (listFd < 0) return errno;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        int err = errno;
        ::close(listFd);
        return err;
    }
    int result = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        // The prefix also catches the private ".new." names of unfinished creations.
        if (n.substr(0, prefix.size()) != prefix) continue;
        if (!includeLockFiles && endsWith(n, kLockSuffix)) continue;
        // Entries already removed by another process are ignored. Removal continues after an
        // error, and the first errno is reported.
        if (::unlinkat(dir.get(), e->d_name, 0) != 0 && errno != ENOENT && result == 0)
            result = errno;
    }
    ::closedir(d);
    return result;
}

// On success the mutex stays locked past the return, and releaseStartupLock unlocks it. On failure
// it is unlocked here. The lock file is opened once and kept for the process.
int acquireStartupLock() {
    g_startupMutex.lock();
    int err = 0;
    if (g_startupFd < 0) err = openLockFile("ZI_ConfigEvent", g_startupFd);
    if (!err) err = flockRetry(g_startupFd, LOCK_EX);
    if (err) g_startupMutex.unlock();
    return err;
}

void releaseStartupLock() {
    ::flock(g_startupFd, LOCK_UN);
    g_startupMutex.unlock();
}

int probeNamespaceEmpty(bool& empty) {
    std::lock_guard<std::mutex> guard(g_aliveMutex);
    empty = false;
    // flock on the same descriptor would convert this process's own shared lock instead of
    // failing, so a held liveness lock returns early as not empty.
    if (g_aliveHeld) return 0;
    if (g_aliveFd < 0)
        if (int err = openLockFile("alive", g_aliveFd)) return err;
    // EWOULDBLOCK means another process holds the shared lock, so the namespace is alive and the
    // call succeeds with empty false.
    if (::flock(g_aliveFd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? 0 : errno;
    int err = removeNamespaceObjects(false);
    ::flock(g_aliveFd, LOCK_UN);
    if (err) return err;
    empty = true;
    return 0;
}

int holdLiveness() {
    std::lock_guard<std::mutex> guard(g_aliveMutex);
    if (g_aliveHeld) return 0;
    if (g_aliveFd < 0)
        if (int err = openLockFile("alive", g_aliveFd)) return err;
    // Blocks while another process holds the lock exclusively inside probeNamespaceEmpty.
    if (int err = flockRetry(g_aliveFd, LOCK_SH)) return err;
    g_aliveHeld = true;
    return 0;
}

void dropLiveness() {
    std::lock_guard<std::mutex> guard(g_aliveMutex);
    if (!g_aliveHeld) return;
    ::flock(g_aliveFd, LOCK_UN);
    g_aliveHeld = false;
}

}  // namespace platform

namespace platform {

void leaveNamespace() {
    {
        std::lock_guard<std::mutex> guard(g_aliveMutex);
        if (!g_aliveHeld) return;
    }
    // The own lock must go first, or the probe would return early without looking.
    dropLiveness();
    // When the start-up lock cannot be taken, the objects stay. The probe's result and errors are
    // not used.
    if (acquireStartupLock() != 0) return;
    bool empty = false;
    probeNamespaceEmpty(empty);  // removes the objects when nobody is left
    releaseStartupLock();
}

}  // namespace platform
