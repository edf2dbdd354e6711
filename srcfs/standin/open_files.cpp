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

int16_t oneName(const struct stat& st) {
    return st.st_nlink > 1 ? B_ACCESS_DENIED : B_OK;
}

int16_t takesChanges(const FileState* f) {
    struct stat st {};
    if (stat(f->path.c_str(), &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino)
        return B_IO_ERROR;
    return oneName(st);
}

void releaseFile(FileState* f) {
    if (--f->users > 0) return;
    g_files.erase({f->dev, f->ino});
    // The connection goes first: no lock of SQLite's stays for a close to drop.
    f->shared.close();
    for (int fd : f->retired) close(fd);
    delete f;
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

int16_t openShared(FileState* f) {
    if (faccessat(AT_FDCWD, f->path.c_str(), W_OK, AT_EACCESS) == 0) {
        const int16_t status = connect(&f->shared, f->path, Access::Writer);
        if (status != B_ACCESS_DENIED) return status;
    }
    return connect(&f->shared, f->path, Access::Reader);
}

// The connection a change of the file by the client goes through, in a write transaction
// (the client's own one in a Btrieve transaction, else a transaction of the change alone).
int16_t changeConnection(const std::string& id, Client& client, FileState* f, Connection** out) {
    const int16_t takes = takesChanges(f);
    if (takes != B_OK) return takes;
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
        if (status == B_OK) status = takesChanges(f);  // the name may have moved meanwhile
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
// it, or another file copied over it (whose pages the journal of this one must never mix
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
        if (share.connection) {
            // The commit is the write itself: it answers 0 exactly when the records are in
            // the file.
            const int16_t closed = endWrite(*share.connection, !abort && share.lost == B_OK);
            if (ended == B_OK) ended = closed;
            share.connection.reset();
            if (f->writer == id) f->writer.clear();
            releaseFile(f);
        }
        if (abort && share.lost != B_OK) ended = B_OK;  // nothing of it stays: as asked
        if (status == B_OK) status = ended;
    }
    client.files.clear();
    client.inTransaction = false;
    client.waitingFor = nullptr;
    releaseClientLocks(id);
    return status;
}

void closeCursor(uint32_t id) {
    auto it = g_cursors.find(id);
    if (it == g_cursors.end()) return;
    FileState* f = it->second.file;
    retire(f, it->second.fd);
    g_cursors.erase(it);
    releaseFile(f);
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
