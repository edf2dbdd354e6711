// The files, position blocks and clients of the stand-in record manager in this process:
// their record locks, open modes and writers (open_files.cpp).
//
// Record locks and open modes are OFD locks of a description of the file per position
// block, which the system drops with a process that ends. Closing any descriptor of a
// file drops the process's POSIX locks on it, SQLite's among them: so a block's description
// is kept until no connection of the process has the file open, and given to the next
// block. The bytes of a file that are locked, all of them:
//   0                 kConvertLockByte: held alone while a file of an earlier layout is
//                     carried over
//   1                 kOpenLockByte: each open block, exclusive for mode -4, else shared
//   0x40000000 + 512  SQLite's own locks (POSIX), its file's reads and writes
//   2^40 + position   kLockBase: a record's multiple-record lock
//   2^61              kOwnerMarkByte: held alone by the process that builds a file beside
//                     its place, for the file's whole life (the tools' clean-up of dead
//                     runs' files looks for it)
//
// A Btrieve transaction is an SQLite write transaction of a connection of its client,
// begun at the client's first change of the file; a change outside a transaction is a
// transaction of its own. One writer at a time: another user's change waits while a
// transaction runs; a wait among this process's own clients that could never end answers
// 78 at once. Everything here is used under g_mutex.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "srcfs/btrv_api.h"
#include "srcfs/standin/store.h"

namespace qelmar {

constexpr off_t kConvertLockByte = 0;
constexpr off_t kOpenLockByte = 1;
constexpr off_t kLockBase = off_t{1} << 40;  // record locks: kLockBase + position
constexpr off_t kOwnerMarkByte = off_t{1} << 61;
constexpr char kBlockMagic[4] = {'Z', 'Q', 'P', 'B'};
constexpr int16_t kBusy = -1;       // internal: a lock is held by another block
// Internal: another user is writing the file, or the name leads to another file than the
// one just opened by it (it is opened again).
constexpr int16_t kWriteBusy = -2;

struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    int users = 0;               // blocks open on it, and transactions that changed it
    std::vector<int> retired;    // descriptions of closed blocks, kept while it is open
    std::string spec;
    Layout layout;
    uint32_t identity = 0;       // the header's identity of the file when it was opened
    Connection shared;           // reads, and changes outside a transaction
    bool snapshot = false;       // a file of an earlier layout, read from a copy in memory
    std::string writer;          // the client whose transaction writes it in this process
};

// A file a client's transaction changes: its own connection, in a write transaction.
struct Share {
    std::unique_ptr<Connection> connection;
    int16_t lost = B_OK;  // the transaction ended by a failure: what END answers
};

struct Client {
    bool inTransaction = false;
    std::map<FileState*, Share> files;
    FileState* waitingFor = nullptr;  // a file another client of this process writes
};

struct Cursor {
    std::string client;
    FileState* file = nullptr;
    int fd = -1;  // the block's own description: its record and open locks
    bool readOnly = false;
    bool positioned = false;  // a position on a key path (or a physical one) exists
    int keyNumber = -1;       // key path of the position; -1 physical
    std::string keyBytes;     // the position on that path
    int64_t serial = 0;
    int64_t position = 0;     // the current record
    bool current = false;     // the current record exists
    std::set<int64_t> locks;
    std::string spec;         // the file's descriptions when the block opened it
};

extern std::mutex g_mutex;
extern std::map<uint32_t, Cursor> g_cursors;
extern std::map<std::pair<dev_t, ino_t>, FileState*> g_files;
extern std::map<std::string, Client> g_clients;
extern uint32_t g_nextCursor;

// Drops a use of the file; the last one closes it.
void releaseFile(FileState* f);
// Gives up a block's description: its locks go now, the description with the file.
void retire(FileState* f, int fd);
// The open block of a position block, or null.
Cursor* cursorOf(const void* block);
// The connection through which the client sees the file: its transaction's, once that
// has changed the file, else the one of every reader.
Connection& connectionFor(const Client& client, FileState* f);
// Takes the record lock of `position` for the block: 0, or kBusy when another block holds
// it and the caller waits, else 84.
int16_t lockRecord(Cursor* c, int64_t position, bool wait);
void unlockRecord(Cursor* c, int64_t position);
// Whether a file with the status `st` may be written: B_OK, or 46 when it has more than one
// name. SQLite finds a file's journal by the name its writer opened the file under: a
// journal a writer killed through one name would not be found through another, and could
// be played back later over changes made through the other.
int16_t oneName(const struct stat& st);
// Whether the file takes a change: B_OK; B_IO_ERROR when its name leads to another file
// now (renamed over, or removed: a journal by its name would lie beside the other file,
// and SQLite refuses it as well); else as oneName.
int16_t takesChanges(const FileState* f);
// Opens the file's shared connection: a writer's when this user may write the file, else
// a reader's (store.h).
int16_t openShared(FileState* f);
// The connection a change of the file by the client goes through, in a write transaction.
int16_t changeConnection(const std::string& id, Client& client, FileState* f, Connection** out);
// Whether the file still has the layout the block opened it with.
int16_t sameLayout(const Cursor* c, Connection& conn);
// Ends a change (see open_files.cpp).
int16_t finishChange(Client& client, FileState* f, Connection* c, int16_t status);
// Commits or rolls back the client's transaction, file by file.
int16_t endTransaction(Client& client, const std::string& id, bool abort);
// Closes a block.
void closeCursor(uint32_t id);
// Whether a transaction of an earlier build still holds the file's old journal.
bool legacyJournalHeld(const std::string& path);

}  // namespace qelmar
