// The files, position blocks and clients of this process: record locks, open modes, the
// writers of files and the transactions of clients.
#include "srcfs/standin/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "srcfs/standin/legacy_layout.h"

namespace qelmar {

std::mutex g_mutex;
std::map<uint32_t, Cursor> g_cursors;
std::map<std::pair<dev_t, ino_t>, FileState*> g_files;
std::map<std::string, Client> g_clients;
uint32_t g_nextCursor = 1;

int16_t openFailure() {
    if (errno == EMFILE || errno == ENFILE) return kFileTableFull;
    if (errno == ENOENT || errno == ENOTDIR) return B_FILE_NOT_FOUND;
    if (errno == EACCES || errno == EPERM || errno == EROFS) return B_ACCESS_DENIED;
    return B_IO_ERROR;
}

bool stillNamed(const FileState* f) {
    struct stat st {};
    return stat(f->path.c_str(), &st) == 0 && st.st_dev == f->dev && st.st_ino == f->ino;
}

int16_t releaseFile(FileState* f) {
    if (--f->users > 0) return B_OK;
    g_files.erase({f->dev, f->ino});
    // A file renamed over or removed meanwhile: the log of its name may be another file's
    // now, and nothing of this one goes into it.
    const bool named = stillNamed(f);
    const bool writer = f->shared.db != nullptr && f->shared.access == Access::Writer;
    const bool last = f->lockFd >= 0 && !heldElsewhere(f->lockFd, F_WRLCK, kOpenLockByte) &&
                      !readersWithoutLog(f->lockFd);
    // The connection goes first: no lock of SQLite's stays for a close to drop.
    t_failedErrno = 0;
    f->shared.close(named, true);
    int16_t status = B_OK;
    // The last user's close copies the log into the file and removes it. When it was the
    // last and the log still holds something, a write or a truncate failed.
    if (writer && named && last && t_failedErrno != 0) {
        struct stat log {};
        if (stat((f->path + "-wal").c_str(), &log) == 0 && log.st_size > 0)
            status = systemFailure(t_failedErrno);
    }
    for (int fd : f->retired) close(fd);
    if (f->lockFd >= 0) close(f->lockFd);
    delete f;
    return status;
}

// Gives up a block's description: its locks go now, the description with the file.
void retire(FileState* f, int fd) {
    byteLock(fd, F_UNLCK, 0, 0, false);
    f->retired.push_back(fd);
}

Cursor* cursorOf(const void* block) {
    if (block == nullptr) return nullptr;
    const char* b = static_cast<const char*>(block);
    if (memcmp(b, kBlockMagic, sizeof kBlockMagic) != 0) return nullptr;
    if (static_cast<pid_t>(btrvGet32(b + 8)) != getpid()) return nullptr;
    auto it = g_cursors.find(btrvGet32(b + 4));
    return it == g_cursors.end() ? nullptr : &it->second;
}

// The connection through which the client sees the file: its transaction's, once that
// has changed the file, else the one of every reader.
Connection& connectionFor(const Client& client, FileState* f) {
    auto it = client.files.find(f);
    return it != client.files.end() && it->second.connection ? *it->second.connection
                                                             : f->shared;
}

// Takes the record lock of `position` for the block: 0, or kBusy when another block holds
// it and the caller waits, else 84. A block opened for reading takes a read lock, the lock
// its description allows; it keeps the writers' locks out all the same.
int16_t lockRecord(Cursor* c, int64_t position, bool wait) {
    if (c->locks.count(position)) return B_OK;
    if (byteLock(c->fd, c->readOnly ? F_RDLCK : F_WRLCK, kLockBase + position, 1, false) != 0) {
        if (errno != EAGAIN && errno != EACCES) return B_IO_ERROR;
        return wait ? kBusy : B_RECORD_LOCKED;
    }
    c->locks.insert(position);
    return B_OK;
}

void unlockRecord(Cursor* c, int64_t position) {
    if (c->locks.erase(position)) byteLock(c->fd, F_UNLCK, kLockBase + position, 1, false);
}

namespace {

void releaseClientLocks(const std::string& client) {
    for (auto& [id, c] : g_cursors) {
        if (c.client != client) continue;
        for (int64_t p : c.locks) byteLock(c.fd, F_UNLCK, kLockBase + p, 1, false);
        c.locks.clear();
    }
}

// Whether the client waiting for `f` waits, through other clients of this process, for a
// file it writes itself: a wait that could never end.
bool waitsForItself(const std::string& id, FileState* f) {
    std::set<std::string> seen;
    for (FileState* want = f; want != nullptr && !want->writer.empty();) {
        if (want->writer == id) return true;
        if (!seen.insert(want->writer).second) return false;
        auto holder = g_clients.find(want->writer);
        if (holder == g_clients.end()) return false;
        want = holder->second.waitingFor;
    }
    return false;
}

// Begins a write transaction on the connection: 0, kWriteBusy while another user writes,
// 78 when that wait could never end, or a status.
int16_t beginWrite(Connection& c, const std::string& id, Client& client, FileState* f) {
    c.mayWait = false;
    const int rc = exec(c.db, "BEGIN IMMEDIATE");
    c.mayWait = true;
    if (rc == SQLITE_OK) {
        client.waitingFor = nullptr;
        return B_OK;
    }
    if ((rc & 0xff) != SQLITE_BUSY) return storeFailure(c.db, rc);
    if (waitsForItself(id, f)) {
        client.waitingFor = nullptr;
        return B_DEADLOCK;
    }
    client.waitingFor = f;
    return kWriteBusy;
}

// Ends a write transaction; a failed commit is rolled back and answered.
int16_t endWrite(Connection& c, bool commit) {
    if (sqlite3_get_autocommit(c.db)) return B_OK;
    if (commit) {
        const int rc = exec(c.db, "COMMIT");
        if (rc == SQLITE_OK) return B_OK;
        const int16_t status = storeFailure(c.db, rc);
        exec(c.db, "ROLLBACK");
        return status;
    }
    const int rc = exec(c.db, "ROLLBACK");
    return rc == SQLITE_OK || sqlite3_get_autocommit(c.db) ? B_OK : storeFailure(c.db, rc);
}

}  // namespace

// Whether the file has a log to read it through: a log that holds something, or one with
// its index beside it.
bool hasLog(const std::string& path) {
    struct stat log {};
    const std::string shm = path + "-shm";
    return stat((path + "-wal").c_str(), &log) == 0 &&
           (log.st_size > 0 || access(shm.c_str(), F_OK) == 0);
}

void dropForeignLog(const FileState* f, int fd) {
    const std::string wal = f->path + "-wal";
    const std::string shm = f->path + "-shm";
    struct stat st {};
    bool foreign = false;
    for (const std::string& name : {wal, shm})
        if (lstat(name.c_str(), &st) == 0 && faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0)
            foreign = true;
    if (!foreign || heldElsewhere(fd, F_WRLCK, kOpenLockByte)) return;
    if (lstat(wal.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0)) return;
    unlink(wal.c_str());
    unlink(shm.c_str());
}

namespace {

// How often a reader looks again for a log that went before its first read.
constexpr int kLogLooks = 10;

// Whether the header of the file open as fd names the log's mode (bytes 18 and 19 are 2).
bool headerNamesLog(int fd) {
    unsigned char version[2] = {};
    return pread(fd, version, 2, 18) == 2 && version[0] == 2 && version[1] == 2;
}

// Takes kNoLogReaderByte for a reader of the file as it stands: 0, kLogBusy while a writer
// copies its log into the file, or a status.
int16_t holdReaderByte(const FileState* f) {
    if (byteLock(f->lockFd, F_RDLCK, kNoLogReaderByte, 1, false) == 0) return B_OK;
    return errno == EAGAIN || errno == EACCES ? kLogBusy : B_IO_ERROR;
}

// Reads the file as SQLite reads a database it may not change, or, when its header names
// the log's mode and it has no log (reading it so would make one), as it stands, holding
// kNoLogReaderByte first so that no writer copies a log into it meanwhile. A reader holds
// the log from its first read on (the connection's set-up reads the schema); the last
// writer may take the log in and remove it before that, and then the reader finds no log
// to open and looks at the file again.
int16_t connectReading(FileState* f) {
    for (int looks = 1;; ++looks) {
        if (headerNamesLog(f->lockFd)) {
            const int16_t held = holdReaderByte(f);
            if (held != B_OK) return held;
            if (!hasLog(f->path) && headerNamesLog(f->lockFd))
                return connect(&f->shared, f->path, Access::Unchanged);
            byteLock(f->lockFd, F_UNLCK, kNoLogReaderByte, 1, false);
        }
        const int16_t status = connect(&f->shared, f->path, Access::Reader);
        if (status == B_OK || looks == kLogLooks || hasLog(f->path)) return status;
    }
}

}  // namespace

void endOperation(FileState* f) {
    if (f->shared.access == Access::Unchanged)
        byteLock(f->lockFd, F_UNLCK, kNoLogReaderByte, 1, false);
}

int16_t beginOperation(FileState* f) {
    // A file at rest whose name now leads to another file: SQLite would look for a log and
    // a journal by the name, and take the other file's for its own. It is read on as it
    // stands, through the process's own description of it.
    if (f->shared.access == Access::Reader && !headerNamesLog(f->lockFd) && !stillNamed(f)) {
        const std::string own = "/proc/self/fd/" + std::to_string(f->lockFd);
        int16_t status = holdReaderByte(f);
        if (status != B_OK) return status;
        status = connect(&f->shared, own, Access::Unchanged);
        if (status == B_OK && prepareStatements(&f->shared, f->layout) != SQLITE_OK)
            status = B_IO_ERROR;
        if (status != B_OK) f->shared.close(false);
        return status;
    }
    if (f->shared.access != Access::Unchanged) return B_OK;
    const int16_t held = holdReaderByte(f);
    if (held != B_OK) return held;
    // A file whose name now leads to another one is read on as it stands.
    if (!stillNamed(f)) return B_OK;
    const int16_t status = reopenShared(f, false);
    // A writer may have put the file at rest meanwhile: read now as SQLite reads it, the
    // byte is not this reader's to hold any more.
    if (f->shared.access != Access::Unchanged)
        byteLock(f->lockFd, F_UNLCK, kNoLogReaderByte, 1, false);
    if (status == B_OK || f->shared.db != nullptr) return B_OK;
    return status;
}

int16_t openShared(FileState* f, bool change) {
    const bool hotJournal = access((f->path + "-journal").c_str(), F_OK) == 0;
    if (f->mayWrite && (change || hasLog(f->path) || hotJournal)) {
        byteLock(f->lockFd, F_UNLCK, kNoLogReaderByte, 1, false);
        const int16_t status = connect(&f->shared, f->path, Access::Writer);
        f->shared.guardFd = f->lockFd;
        // A log that can be neither opened nor made here: the file is read, as below.
        if (status != B_ACCESS_DENIED) return status;
    }
    return connectReading(f);
}

int16_t reopenShared(FileState* f, bool change) {
    int16_t status = openShared(f, change);
    if (status == B_OK && prepareStatements(&f->shared, f->layout) != SQLITE_OK)
        status = B_NOT_A_BTRIEVE_FILE;
    if (status == B_OK) return B_OK;
    if (openShared(f, false) == B_OK && prepareStatements(&f->shared, f->layout) != SQLITE_OK)
        f->shared.close(false);
    return status;
}

// The connection a change of the file by the client goes through, in a write transaction
// (the client's own one in a Btrieve transaction, else a transaction of the change alone).
int16_t changeConnection(const std::string& id, Client& client, FileState* f, Connection** out) {
    // A file read as it stands is written through its log, which this writer makes; and a
    // process that writes a file reads it through the log too, or its own checkpoints would
    // change the file under its reads.
    // Its name must still lead to it: the log of the name may be another file's now.
    if (f->mayWrite && f->shared.access != Access::Writer) {
        if (!stillNamed(f)) return B_IO_ERROR;
        const int16_t opened = reopenShared(f, true);
        if (opened != B_OK) return opened;
        if (!stillNamed(f)) {
            f->shared.close(false);
            return B_IO_ERROR;
        }
    }
    if (!client.inTransaction) {
        const int16_t begun = beginWrite(f->shared, id, client, f);
        if (begun != B_OK) return begun;
        *out = &f->shared;
        return B_OK;
    }
    Share& share = client.files[f];
    if (share.lost != B_OK) return share.lost;
    if (!share.connection) {
        auto c = std::make_unique<Connection>();
        int16_t status = connect(c.get(), f->path, Access::Writer);
        c->guardFd = f->lockFd;
        if (status == B_OK && !stillNamed(f))
            status = B_IO_ERROR;  // the name moved to another file meanwhile
        if (status == B_OK && prepareStatements(c.get(), f->layout) != SQLITE_OK)
            status = B_NOT_A_BTRIEVE_FILE;
        if (status != B_OK) {
            client.files.erase(f);
            return status;
        }
        share.connection = std::move(c);
        ++f->users;
    }
    if (sqlite3_get_autocommit(share.connection->db)) {
        const int16_t begun = beginWrite(*share.connection, id, client, f);
        if (begun != B_OK) return begun;
        f->writer = id;
    }
    *out = share.connection.get();
    return B_OK;
}

// Whether the file still has the layout the block opened it with: a file made anew behind
// it, or another file copied over it (whose pages the log of this one must never mix
// with), is not the file it opened.
int16_t sameLayout(const Cursor* c, Connection& conn) {
    if (c->file->snapshot) return B_OK;
    if (identityOf(c->fd) != c->file->identity) return B_IO_ERROR;
    std::string spec;
    const int16_t read = readSpec(&conn, &spec);
    if (read != B_OK) return read == B_NOT_A_BTRIEVE_FILE ? B_IO_ERROR : read;
    return spec == c->spec ? B_OK : B_IO_ERROR;
}

// Ends a change: outside a transaction it is committed now; inside one a failure that
// ended SQLite's transaction ends the client's use of the file until END or ABORT.
int16_t finishChange(Client& client, FileState* f, Connection* c, int16_t status) {
    if (!client.inTransaction) {
        const int16_t ended = endWrite(*c, status == B_OK);
        return status != B_OK ? status : ended;
    }
    if (status != B_OK && sqlite3_get_autocommit(c->db)) {
        client.files[f].lost = status;
        f->writer.clear();
    }
    return status;
}

// Commits or rolls back the client's transaction, file by file; the first failure is
// answered, and a file that could not commit is rolled back.
int16_t endTransaction(Client& client, const std::string& id, bool abort) {
    int16_t status = B_OK;
    for (auto& [f, share] : client.files) {
        int16_t ended = share.lost;
        int16_t released = B_OK;
        if (share.connection) {
            const int16_t closed = endWrite(*share.connection, !abort && share.lost == B_OK);
            if (ended == B_OK) ended = closed;
            share.connection.reset();
            if (f->writer == id) f->writer.clear();
            // The transaction may hold the file's last use: a log its release could not
            // take in is answered, as a close answers it.
            released = releaseFile(f);
        }
        if (abort && share.lost != B_OK) ended = B_OK;  // nothing of it stays: as asked
        if (ended == B_OK) ended = released;
        if (status == B_OK) status = ended;
    }
    client.files.clear();
    client.inTransaction = false;
    client.waitingFor = nullptr;
    releaseClientLocks(id);
    return status;
}

int16_t closeCursor(uint32_t id) {
    auto it = g_cursors.find(id);
    if (it == g_cursors.end()) return B_OK;
    FileState* f = it->second.file;
    retire(f, it->second.fd);
    g_cursors.erase(it);
    return releaseFile(f);
}

// Whether a transaction of an earlier build still holds the file's old journal.
bool legacyJournalHeld(const std::string& path) {
    const int jfd = open(qelmar::legacyJournalPath(path).c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (jfd < 0) return false;
    const bool held = heldElsewhere(jfd, F_WRLCK, kLockBase, 256);
    close(jfd);
    return held;
}

}  // namespace qelmar
