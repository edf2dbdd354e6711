// The ISAM engine's programming interface: the `zi` calls.
//
// This header is the contract every other subsystem codes against (the ZOR-ISAM driver
// of the file service, the archive utility, the console utilities, tests and tools).
// The mode numbers (ZI_OPEN_NEW ... ZI_SEQLOAD) and the handle record are declared in
// isam_handle.h, the error numbers, `zierrno` and `zierrmsg` in zi_errors.h; both are
// included here so that a caller needs this header only.
//
// Calling convention
//   * A thread calls `ziinit` once before its first engine call and `ziexit` after its
//     last. Every other call is made by an attached thread.
//   * Unless stated otherwise a call returns 0 (or a handle, or a count) on success and
//     stores 0 in the calling thread's `zierrno`; on failure it returns -1 and leaves
//     the reason in `zierrno`. The exceptions: `ziinit` returns its error number and
//     leaves `zierrno` alone; `zikeylen` and `zireclen` return -1 for a bad handle
//     without touching `zierrno`; `ziexit` has no result.
//   * A handle is an i32 index into the calling thread's own table. It may be used only
//     by the thread that opened it: in any other thread the same number names that
//     thread's record of the number, and a number it has not opened gives 134.
//   * Paths are byte strings, used as given (no case folding, no conversion).
//   * Keys are the first key-length bytes of a record and compare as unsigned bytes.
//
// Read loops
//   A scan reads with ZI_GE from a start key (or ZI_NEXT from a fresh handle), then
//   ZI_NEXT, and ends at the first result not above 0. `zierrno` then tells the end
//   from a failure: 110 after ZI_NEXT (end of file), 108 when the first keyed search
//   found nothing. On an empty file a first ZI_NEXT gives 108 and a first ZI_PREV 110.
//   A failed read keeps the cursor where it stopped, so ZI_NEXT after 110 gives 110
//   again and ZI_PREV then returns the last record.
//
// Buffers
//   Keyed reads take the search key from the first key-length bytes of the buffer, and
//   every read overwrites the buffer with the record (min(record length, buffer length)
//   bytes), so a read buffer must hold at least the key length. ZI_NEXT and ZI_PREV on
//   a handle without a current record first fill the buffer's first key-length bytes
//   with 0x00 (next) or 0xFF (previous) and then search from there.
//
// Failed writes
//   Every answer holds for the file as its next open finds it, whatever write to the disk
//   fails: a write or delete that answers 0 is in the file, one that answers -1 left the
//   file's records as they were (a change it could not finish is taken back). When the
//   disk fails even the writes that would finish or take back a change, the file holds
//   what its next open needs to settle the change as the call answered, and it is marked
//   damaged: every later call on it, in any process, answers 107, and its close writes
//   nothing and answers 107, until its last close everywhere. The next open (by a user
//   who may write the file) then settles it.
//
// Record locks
//   ZI_LOCK added to a read mode locks the record read for the handle (one locked key
//   per handle). Locks are advisory: they refuse other threads' locking reads (114),
//   not their plain reads, writes or deletes. Every read first gives up the handle's
//   previous lock; a successful write or delete releases it; `ziunlok` releases it.
#pragma once

#include <cstdint>

#include "isam/isam_handle.h"
#include "isam/zi_errors.h"

namespace zorvik::isam {

// --- threads -------------------------------------------------------------------------

// Attaches the calling thread: starts the engine in this process when needed and claims
// a user slot with its table of USERFILES handle records. 0; 137 when the start-up or
// the handle area failed; 130 when every user slot of the process is taken. A thread
// that is already attached keeps its slot and gets 0; its attachments nest, and only
// the matching outermost `ziexit` detaches it.
[[nodiscard]] int ziinit();

// Detaches the calling thread: closes the files of the handles it still has open (their
// catalog references, cursors and locks), then gives up its user slot. A thread that
// ends while attached is detached the same way.
void ziexit();

// --- files ---------------------------------------------------------------------------

// Opens a data file. mode is 0 or a sum of ZI_OPEN_NEW, ZI_OPEN_TRUNC, ZI_OPEN_EXCL.
// A handle >= 0 with no current record, or -1: 132 no free handle (or thread not
// attached), 143 catalog full, 148 file or path not found, 116 file in use (an exclusive
// open of a file open anywhere, or any open of a file held exclusively), 101 not a data
// file or a damaged header, 100, 110, 130, 131, 150 system failures, 119 shared heap full.
[[nodiscard]] int ziopen(const char* path, int32_t mode);

// Closes a handle: its cursor and lock are released and the file's pages written; the
// last close of a file in any process cuts the file back to its pages and frees its
// catalog entry. 0, or -1: 134 bad handle, 142 catalog entry not open, 111 a lock of the
// engine could not be had (the handle stays allocated then); or, with the handle closed
// all the same, 104 (or another write reason) when a write of the close failed (what it
// could not write, page 0's header fields or the cut, is settled by the file's next
// open), or 107 for a file marked damaged (see "Failed writes").
int ziclose(int32_t handle);

// Creates (or, when it exists and is open nowhere, empties) a data file with the given
// key length (1 to 250) and maximum record length, and opens it in mode 0. An existing
// file must be a data file (else 101, untouched) or hold 0 bytes. The page size is the
// smallest multiple of 512 that holds two records of min(maxRecordLength, 16000) bytes
// plus 11 (512 to 32256), and room for two index entries in the root. The file is
// created with the read and write bits of permission, less the process's umask; its
// owner always keeps read and write access, which the call itself needs to open the
// file (so 0 gives 0600, and 0666 under umask 022 gives 0644). A handle, or -1: 123 key
// length above 250, 112 key length below 1, 116 file open somewhere, the open's
// reasons, a system error number of the creation (below 100; 150 for larger ones), or
// the reason the empty tree could not be written (the file, emptied or new, is then
// deleted).
[[nodiscard]] int zicreat(const char* path, int32_t permission, int32_t keyLength, int32_t maxRecordLength);

// Empties a data file that is open nowhere, keeping its key length and page size.
// 0, or -1 with the open's reasons (116 when it is open) or the write's.
[[nodiscard]] int ziclear(const char* path);

// Deletes a data file that is open nowhere. The file is held exclusively while it is
// deleted, and it is never emptied first: when the system refuses the deletion the file
// stays as it was. 0, or -1 with the open's reasons (116 when it is open, 148 when it
// does not exist, 101 when it is not a data file) or the system's error number of the
// deletion (below 100; 150 for larger ones).
[[nodiscard]] int ziunlink(const char* path);

// --- records -------------------------------------------------------------------------

// Reads a record into buffer. mode is one of ZI_CURR, ZI_NEXT, ZI_PREV, ZI_EQ, ZI_GT,
// ZI_LT, ZI_GE, ZI_LE, optionally + ZI_LOCK. length is the buffer's size: at least the
// file's key length (else 112); a size above 32767 is used as 32767. The number of bytes
// copied (> 0), or -1: 134 bad handle, 108 no record for a keyed search, 110 end of file
// (ZI_NEXT, ZI_PREV, ZI_CURR past the end, or a move before the first record), 113
// ZI_CURR without a current record, 114 the record is locked by another thread (locking
// reads only), 112 unknown mode, 111, 107, 119, 126 and page-read reasons.
[[nodiscard]] int ziread(int32_t handle, void* buffer, int32_t length, int32_t mode);

// Writes a record; its key is its first key-length bytes. mode is ZI_WRITE (insert or
// replace), ZI_INSERT or ZI_REWRITE, optionally + ZI_SEQLOAD (any of the bits 0xC0: the
// sequential-load hint for this write, which packs split pages full for ascending
// loads). 0, or -1: 134 bad handle, 115 length above (page size - 11) / 2, 112 length
// below the key length or unknown mode, 109 ZI_INSERT of an existing key, 108
// ZI_REWRITE of an absent key, 141 no room, 147 file at its size limit, 118, 107 and
// page-write reasons. A failed write leaves the file's records as they were (see
// "Failed writes").
[[nodiscard]] int ziwrite(int32_t handle, const void* record, int32_t length, int32_t mode);

// Deletes the record whose key is the first key-length bytes of key. The handle's
// cursor then stands before the record that followed the deleted one. 0, or -1: 134 bad
// handle, 108 no such record, 107 and page reasons.
[[nodiscard]] int zidelet(int32_t handle, const void* key);

// Releases the handle's record lock: 0 when one was held, or -1: 108 none held, 134 bad
// handle, 126 the handle has no record access block.
int ziunlok(int32_t handle);

// The file's key length, or -1 for a bad handle (`zierrno` untouched).
int zikeylen(int32_t handle);

// The file's maximum record length, min((page size - 11) / 2, 16000), or -1 for a bad
// handle (`zierrno` untouched). `ziwrite` accepts up to (page size - 11) / 2 bytes.
int zireclen(int32_t handle);

// --- texts ---------------------------------------------------------------------------

// The engine's build date, "Jan 25, 2007".
const char* zidate();
// The engine's version, "14.02.23.00".
const char* ziversion();

// --- engine-internal -----------------------------------------------------------------

// The slot and table half of `ziinit` and `ziexit`: 0, 137 or 130; detach has no result.
int attachIsamThread();
void detachIsamThread();
// The bodies of `ziopen` and `ziclose`, returning 0 or an engine error number.
int openIsamHandle(const char* path, int32_t mode, int32_t* handle);
int closeIsamHandle(int32_t handle);

// Test seam: the call that deletes a file for `ziunlink` and the clean-up of `zicreat`
// (unlink by default; it returns 0 or -1 with errno set). Null restores the default.
using RemoveFileCall = int (*)(const char* path);
void setRemoveFileCall(RemoveFileCall call);

// Largest maximum record length `zireclen` reports and `zicreat` sizes pages for.
inline constexpr int kMaxRecordLength = 16000;

}  // namespace zorvik::isam
