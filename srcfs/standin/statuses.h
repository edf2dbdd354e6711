// The statuses of the stand-in record manager beyond those the driver knows by name
// (srcfs/btrv_api.h), and the statuses of the failures of the calls it makes (statuses.cpp).
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace qelmar {

constexpr int16_t kOutOfMemory = 101;
constexpr int16_t kFileTableFull = 86;
constexpr int16_t kModifiableKey = 10;
// Internal: the file needs a writer first (a journal a killed writer left, or the log an
// earlier build left, which a user who may only read cannot take in); the operation is
// tried again (outside the library's lock) until it is done.
constexpr int16_t kNeedsWriter = -3;
// A file's values that this store never writes (a key column that is not its record's key,
// a record of a length the file does not take, a position or serial out of range, a
// statement that would run through a view or trigger) answer what a file that is none of
// this store's does.
constexpr int16_t kDamaged = 30;

// The status of an SQLite result on the connection `db` (null when it did not open); for
// a failure of the system's, the reason the file layer kept (store_vfs.cpp).
int16_t storeFailure(sqlite3* db, int rc);
// The status of a failure the system gave as `err`: 18 for a full disk (or a size limit,
// a quota), 46 for a refusal, 86 for a full file table, else 2.
int16_t systemFailure(int err);
// The status of an open() of a file that failed, from errno: 12 when there is no such
// file, else as systemFailure.
int16_t openFailure();

}  // namespace qelmar
