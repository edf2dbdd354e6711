// Whole-file write locks on open file descriptions.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Beyond the bytes that the engine and the drivers lock (the lowest, 2^40 onwards, 2^62).
constexpr off_t kOwnerMarkByte = off_t(1) << 61;

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    lock.l_pid = 0;  // required for open-file-description locks
    return lock;
}

void (*g_beforeWriteLock)(const char* path) = nullptr;

}  // namespace

void setBeforeWriteLockForTests(void (*hook)(const char* path)) { g_beforeWriteLock = hook; }

bool namesFile(const char* path, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

WriteLock lockForWritingAt(int fd, const char* path) {
    if (g_beforeWriteLock != nullptr) g_beforeWriteLock(path);
    const WriteLock lock = lockForWriting(fd);
    if (lock != WriteLock::InUse && !namesFile(path, fd)) return WriteLock::Replaced;
    return lock;
}

WriteLock lockForWriting(int fd) {
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags >= 0) ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
    struct flock lock = wholeFile(F_WRLCK);
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? WriteLock::InUse : WriteLock::NoLocks;
    }
    return WriteLock::Taken;
}

WriteLock markOwner(int fd) {
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags >= 0) ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
    struct flock lock = wholeFile(F_WRLCK);
    lock.l_start = kOwnerMarkByte;
    lock.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? WriteLock::InUse : WriteLock::NoLocks;
    }
    return WriteLock::Taken;
}

bool isLockedAnywhere(int fd) {
    // Open-file-description and process locks (of any process, in any PID namespace).
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK) return true;
    // Locks taken with flock() do not show there. A try for an exclusive one, without
    // waiting, fails while anyone holds one, shared or exclusive, and leaves the holder's
    // lock alone. (/proc/locks lists them too, but without those of processes in PID
    // namespaces this one cannot see.) When nobody holds one, the try takes it for this
    // description, which keeps other takers off the file until fd is closed.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
        if (errno != EINTR) return true;  // held, or no way to tell
    }
}

bool isLockedForWriting(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct flock lock = wholeFile(F_WRLCK);
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

}  // namespace platform
