// Whole-file write locks on open file descriptions.
#include "platform/file_lock.h"

#include <fcntl.h>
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

}  // namespace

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
    struct flock lock = wholeFile(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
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
