// Whole-file write locks that one program takes on a file it keeps open for writing,
// so that others can tell the file is in use and leave it alone.
//
// The lock belongs to the open file description (not to the process): it lasts until
// that description is closed, or its process ends however it ends, and it conflicts
// with a lock of any other description, in this process or another. The descriptor is
// made close-on-exec, so a program started meanwhile never inherits the lock.
#pragma once

namespace platform {

enum class WriteLock {
    Taken,    // this description now holds the lock
    InUse,    // another description holds a lock on the file
    NoLocks,  // the file system keeps no such locks: others may write
    Replaced, // the path no longer names the file locked: open it again
};

// Takes the lock on the whole file open (for writing) at fd, without waiting.
[[nodiscard]] WriteLock lockForWriting(int fd);

// Takes the lock as lockForWriting does on fd, which was opened from path, and then checks
// that path still names the file locked (the same device and inode): another program
// (dranit putting a new archive in place) may have replaced or removed the file between
// the open and the lock, and whatever is written to the old one is lost with it. Replaced
// then (also where the file system keeps no locks); the caller closes fd and opens path
// again.
[[nodiscard]] WriteLock lockForWritingAt(int fd, const char* path);

// Whether path names the file open at fd (the same device and inode).
bool namesFile(const char* path, int fd);

// Runs hook(path) in lockForWritingAt between the open and the lock, where another
// program may replace the file; nullptr for none. For tests.
void setBeforeWriteLockForTests(void (*hook)(const char* path));

// Whether another program holds a write lock on the file at path (false when the file
// cannot be opened or its file system keeps no locks).
bool isLockedForWriting(const char* path);

// The mark of a file's owner: a write lock on one byte far past any data, which no other
// lock of the system's programs takes, so that it never stands in the way of the locks a
// driver takes on the same file. Taken on fd (open for writing), it lasts as long as that
// description; a process in another PID namespace, or one /proc does not show, still
// holds it.
[[nodiscard]] WriteLock markOwner(int fd);

// Whether any program holds any lock on the file open at fd: a byte-range lock (of a
// process or an open file description) or a flock() lock, shared or exclusive; true when
// it cannot tell. When none is held, fd's description is left holding an exclusive
// flock() lock until it is closed, so that nobody takes one while the caller acts on the
// answer.
bool isLockedAnywhere(int fd);

}  // namespace platform
