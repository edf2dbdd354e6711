// Writes of the sequential file through a seam that fails the nth one (counted from 1, 0
// for none) with `error`, and counts them all; cuts of the file likewise, counted apart:
// setSeqFileIo(&kFailingWrites).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "toolcore/seq_file.h"

struct FailingWrites {
    static inline int failAt = 0;
    static inline int error = ENOSPC;
    static inline int calls = 0;
    static bool fails() { return ++calls == failAt; }
    static ssize_t write(int fd, const void* data, std::size_t count) {
        if (fails()) return errno = error, -1;
        return ::write(fd, data, count);
    }
    static ssize_t pwrite(int fd, const void* data, std::size_t count, off_t at) {
        if (fails()) return errno = error, -1;
        return ::pwrite(fd, data, count, at);
    }
    // The cuts of the file are counted apart: the nth (from 1, 0 for none) fails with EIO.
    static inline int failCutAt = 0;
    static inline int cuts = 0;
    static int ftruncate(int fd, off_t length) {
        if (++cuts == failCutAt) return errno = EIO, -1;
        return ::ftruncate(fd, length);
    }
};
inline const SeqFileIo kFailingWrites{FailingWrites::write, FailingWrites::pwrite,
                                      FailingWrites::ftruncate};
