// The statuses of the failures of the calls the stand-in record manager makes: SQLite's
// results and the system's reasons.
#include "srcfs/standin/statuses.h"

#include <cerrno>

#include "srcfs/btrv_api.h"
#include "srcfs/standin/store.h"

namespace qelmar {

int16_t storeFailure(sqlite3* db, int rc) {
    int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    // A user who may only read meets a journal a killed writer left: a writer plays it
    // back at its next read, and the file is busy till then.
    if (rc == SQLITE_READONLY_ROLLBACK) return kNeedsWriter;
    // A file renamed over or removed takes no change: its journal would be another file's.
    if (rc == SQLITE_READONLY_DBMOVED) return B_IO_ERROR;
    if ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN) err = t_failedErrno;
    switch (rc & 0xff) {
        case SQLITE_FULL: return B_DISK_FULL;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return B_RECORD_LOCKED;
        case SQLITE_READONLY:
        case SQLITE_PERM: return B_ACCESS_DENIED;
        // A statement through a view or trigger (guardStatements).
        case SQLITE_AUTH: return kDamaged;
        case SQLITE_NOMEM: return kOutOfMemory;
        case SQLITE_CONSTRAINT: return B_DUPLICATE_KEY;
        case SQLITE_NOTADB: return B_NOT_A_BTRIEVE_FILE;
        case SQLITE_CORRUPT: return B_IO_ERROR;
        default: break;
    }
    return systemFailure(err);
}

int16_t systemFailure(int err) {
    if (err == ENOSPC || err == EFBIG || err == EDQUOT) return B_DISK_FULL;
    if (err == EACCES || err == EPERM || err == EROFS) return B_ACCESS_DENIED;
    if (err == EMFILE || err == ENFILE) return kFileTableFull;
    return B_IO_ERROR;
}

int16_t openFailure() {
    if (errno == ENOENT || errno == ENOTDIR) return B_FILE_NOT_FOUND;
    return systemFailure(errno);
}

}  // namespace qelmar
