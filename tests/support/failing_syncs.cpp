/*
 * While failSyncsWith is nonzero, every fsync sets errno to it and returns -1; otherwise the next
 * fsync in lookup order runs.
 */
#include "failing_syncs.h"

#include <dlfcn.h>

#include <cerrno>

namespace testenv {
int failSyncsWith = 0;
}  // namespace testenv

extern "C" int fsync(int fd) {
    if (testenv::failSyncsWith != 0) {
        errno = testenv::failSyncsWith;
        return -1;
    }
    using Real = int (*)(int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
