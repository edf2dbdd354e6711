// The OS file table: this process's open file descriptors of the catalog's files.
//
// Descriptors are per process, so each process keeps one slot per catalog entry (slot i
// serves entry i). A process opens a file in its slot when the first of its threads
// opens it, counts further opens as references, and does every page read and write
// through the slot. Each slot's lock is a machine-wide mutex (number n + 3 + slot) that
// serialises opening and closing the slot; page reads and writes take no lock (the page
// latches keep transfers of one page apart), and the last close waits for the
// transfers still under way.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace zorvik::isam {

// The system calls the table makes; tests replace them to inject failures and short
// transfers. Each returns what the system call returns and leaves errno set.
struct OsFileIo {
  int (*open)(const char* path, int flags);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  int64_t (*size)(int fd);  // -1 on failure
  int (*close)(int fd);
  int (*truncate)(int fd, off_t size);
};

// The calls in use; setOsFileIo(nullptr) restores the system's.
const OsFileIo& osFileIo();
void setOsFileIo(const OsFileIo* io);

// Start-up step: allocates this process's table of `MAXFILES` slots (130 when memory is
// short), creates mutexes n + 3 .. 2n + 2 and binds slot i's lock to n + 3 + i; every
// slot starts closed. 0, or -1 when MAXFILES is not above 0 or the mutexes cannot be
// created. A repeated call (a retried start-up) rebuilds the table.
int initOsFileTable();

// Closes every descriptor and forgets the table (a failed start-up).
void resetOsFileTable();

// Opens the file of `path` in `slot` (an existing file only, read and write; truncated
// when mode has ZI_OPEN_TRUNC), or counts one more reference when the slot is open.
// 0, 112 for a bad slot, or the engine error of the system's failure. The open never
// waits (for a FIFO's other end, a device): a path that names anything but a regular
// file is refused with 131, as a folder is.
int osFileOpen(int slot, const char* path, int mode);
// When the read-write open is refused for permission (EACCES, EPERM) or a read-only
// file system (EROFS), a file opened without ZI_OPEN_NEW and ZI_OPEN_TRUNC is opened for
// reading only: osFileReadOnly then tells so, and writes and truncations through the
// slot give 131.
bool osFileReadOnly(int slot);
// Drops one reference; the last one closes the descriptor.
void osFileClose(int slot);
// The file's size in bytes, or -1 when the slot is out of range or closed.
int64_t osFileSize(int slot);
// Whole transfers at a byte offset: 0; 112 bad slot; 102 slot not open; 105 bad
// offset; 103 (read) or 104 (write) when the transfer fails or is short.
int osFileRead(int slot, int64_t offset, void* buffer, int32_t count);
// A write's `written` (when given) gets the bytes that reached the file, also on failure.
int osFileWrite(int slot, int64_t offset, const void* buffer, int32_t count,
                int32_t* written = nullptr);
// This process's reference count of a slot (0 when closed or out of range).
int32_t osFileRefs(int slot);
// Cuts or extends the file to `size` bytes: 0, 112, 102, or 104.
int osFileTruncate(int slot, int64_t size);
// The device and inode of the slot's file: 0, or -1 when the slot is not open.
int osFileIdentity(int slot, uint64_t* device, uint64_t* inode);

// While a process has a slot open it holds a shared lock of the kernel on the slot's
// byte of a lock file of the engine's namespace, which the kernel drops when the process
// ends, however it ends. osFileOpenElsewhere tells whether any other process holds it
// now: when none does, every open that the catalog counts for another process is an
// open of a process that no longer exists. The mark is the slot's, not the file's: it
// answers for a file renamed over or removed while open too, and needs no open of it.
bool osFileOpenElsewhere(int slot);

// Engine error of a system error number (errno): 148 not found, 100 too many files,
// 131 no access, 130 no memory, 116 locked, 150 anything else.
int mapSystemError(int code);

}  // namespace zorvik::isam
