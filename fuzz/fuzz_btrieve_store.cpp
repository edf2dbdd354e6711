// libFuzzer target of the stand-in Btrieve record manager's files: every input is written
// out as a file and opened as one of the store's (an SQLite database), read as it stands
// by a read-only open, then opened for writing and used as fuzz_btrieve.h says (strictly
// when SQLite's integrity check finds the database consistent). The seeds
// are small files the store made, and some edited through SQLite to hold what the store
// never writes (a long key column, a position past four bytes, two records of one key and
// serial, a view in place of the records), and one as an earlier build made it, its two
// keys with duplicates in one order.
//
// Build and run: scripts/fuzz.sh SECONDS 1 btrieve_store (see README.md).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_btrieve.h"
#include "fuzz_scratch.h"

namespace {

std::string g_file;

void removeAll() {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) unlink((g_file + side).c_str());
}

// Whether the database at `path` is consistent as SQLite sees it (read as it stands).
bool consistent(const std::string& path) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(s, 0);
            ok = text != nullptr && std::string(reinterpret_cast<const char*>(text)) == "ok";
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = fuzzscratch::folder() + "/f.btr";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    removeAll();
    fuzzscratch::writeInput(g_file, data, size);
    const bool strict = consistent(g_file);
    fuzzbtrieve::exercise(g_file, B_MODE_READONLY, data, size, strict);
    fuzzbtrieve::exercise(g_file, B_MODE_NORMAL, data, size, strict);
    removeAll();
    return 0;
}
