// bench_standin: inserts without transactions (each one committed on its own, as the
// Btrieve driver makes them outside SET_BTRV=TP), or with -t all in one transaction (as
// under SET_BTRV=TP), through the stand-in record manager's bridge, next to other builds
// of the bridge named on the command line (an earlier build, say), and next to SQLite
// alone inserting the same rows with a log kept beside the file (journal_mode=WAL) and
// with a rollback journal removed at each commit (journal_mode=DELETE) or kept, its header
// cleared (journal_mode=PERSIST, as the stand-in keeps it), all with synchronous=OFF, as
// the stand-in runs.
//
//   bench_standin [-t] [-n RECORDS] [-r ROUNDS] [BRIDGE...]
//       (default 20000 records, 3 rounds, the bridge this build made)
//
// Records are 80 bytes with a unique 8-byte key at their start, inserted in a scattered
// order into a new file in $TMPDIR (else /tmp). Each bridge runs in a child process of
// its own (two builds of one library must not meet); the best of the rounds counts.
// Ratios are each one's time per insert over the first bridge's: above 1 means slower.
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "srcfs/btrv_api.h"

namespace {

using Entry = int16_t (*)(uint16_t, void*, void*, uint16_t*, void*, int16_t, const uint8_t*);

constexpr int kRecordLength = 80;

// Record i: its key (scattered over the records), then filler.
std::string record(int i, int count) {
    char key[16];
    std::snprintf(key, sizeof key, "%08d", int((int64_t(i) * 7919) % count));
    std::string r = std::string(key) + " record " + std::to_string(i);
    r.resize(kRecordLength, '.');
    return r;
}

void removeFiles(const std::string& path) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) unlink((path + side).c_str());
}

double seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Microseconds per insert through the bridge at `library`, all in one transaction when
// `oneTransaction`; negative on failure.
double throughBridge(const std::string& library, const std::string& path, int count,
                     bool oneTransaction) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "bench_standin: %s\n", dlerror());
        return -1;
    }
    const Entry call = reinterpret_cast<Entry>(dlsym(handle, "ZORBTRVID"));
    if (call == nullptr) return -1;
    removeFiles(path);
    std::string spec(kBtrvSpecSize * 2, '\0');
    btrvPut16(spec.data() + kBtrvSpecRecordLength, kRecordLength);
    btrvPut16(spec.data() + kBtrvSpecPageSize, 4096);
    spec[kBtrvSpecKeys] = 1;
    btrvPut16(spec.data() + kBtrvSpecSize + kBtrvSegPosition, 1);
    btrvPut16(spec.data() + kBtrvSpecSize + kBtrvSegLength, 8);
    const uint8_t client[kBtrvClientIdSize] = {'b', 'e', 'n', 'c', 'h'};
    unsigned char block[kBtrvPositionBlockSize] = {};
    std::string name = path;
    uint16_t length = static_cast<uint16_t>(spec.size());
    if (call(B_CREATE, block, spec.data(), &length, name.data(), 0, client) != B_OK) return -1;
    length = 0;
    if (call(B_OPEN, block, nullptr, &length, name.data(), B_MODE_NORMAL, client) != B_OK)
        return -1;
    char key[kBtrvMaxKey + 1];
    const double start = seconds();
    length = 0;
    if (oneTransaction && call(B_BEGIN_TRAN, block, nullptr, &length, nullptr, 0, client) != B_OK)
        return -1;
    for (int i = 0; i < count; ++i) {
        std::string r = record(i, count);
        length = kRecordLength;
        if (call(B_INSERT, block, r.data(), &length, key, 0, client) != B_OK) return -1;
    }
    length = 0;
    if (oneTransaction && call(B_END_TRAN, block, nullptr, &length, nullptr, 0, client) != B_OK)
        return -1;
    const double took = seconds() - start;
    length = 0;
    call(B_STOP, block, nullptr, &length, nullptr, 0, client);
    removeFiles(path);
    return took * 1e6 / count;
}

// Microseconds per insert into SQLite alone, one commit each (or one for all), with the
// journal mode given.
double throughSqlite(const char* journalMode, const std::string& path, int count,
                     bool oneTransaction) {
    removeFiles(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -1;
    const std::string setup = std::string("PRAGMA journal_mode = ") + journalMode +
                              "; PRAGMA synchronous = OFF;"
                              "CREATE TABLE r(pos INTEGER PRIMARY KEY, data BLOB NOT NULL, "
                              "k0 BLOB NOT NULL); CREATE UNIQUE INDEX r_k0 ON r(k0);";
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO r(data, k0) VALUES(?1, ?2)", -1, &insert,
                           nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    const double start = seconds();
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        const std::string r = record(i, count);
        if (!oneTransaction || i == 0)
            ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_bind_blob(insert, 1, r.data(), int(r.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, r.data(), 8, SQLITE_STATIC);
        ok = ok && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        if (!oneTransaction || i == count - 1)
            ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    const double took = seconds() - start;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    removeFiles(path);
    return ok ? took * 1e6 / count : -1;
}

// Runs `measure` in a child process; its result, or -1.
template <typename F>
double inChild(F measure) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        const double v = measure();
        const ssize_t written = write(pipeFds[1], &v, sizeof v);
        _exit(written == sizeof v ? 0 : 1);
    }
    close(pipeFds[1]);
    double v = -1;
    if (read(pipeFds[0], &v, sizeof v) != sizeof v) v = -1;
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 20000;
    int rounds = 3;
    bool oneTransaction = false;
    std::vector<std::string> bridges;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-t") == 0) {
            oneTransaction = true;
        } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: bench_standin [-t] [-n RECORDS] [-r ROUNDS] [BRIDGE...]\n");
            return 2;
        } else {
            bridges.push_back(argv[i]);
        }
    }
    if (count < 1 || rounds < 1) return 2;
    if (bridges.empty()) bridges.push_back(STANDIN_BRIDGE);
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/bench_standin-" +
                             std::to_string(getpid()) + ".btr";

    struct Row {
        std::string name;
        double best = -1;
    };
    std::vector<Row> rows;
    for (const std::string& b : bridges) rows.push_back({b});
    rows.push_back({"SQLite alone, journal_mode=WAL"});
    rows.push_back({"SQLite alone, journal_mode=DELETE"});
    rows.push_back({"SQLite alone, journal_mode=PERSIST"});
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < rows.size(); ++i) {
            double v;
            if (i < bridges.size())
                v = inChild([&] { return throughBridge(bridges[i], path, count, oneTransaction); });
            else
                v = inChild([&] {
                    const char* modes[] = {"WAL", "DELETE", "PERSIST"};
                    return throughSqlite(modes[i - bridges.size()], path, count, oneTransaction);
                });
            if (v < 0) {
                std::fprintf(stderr, "bench_standin: %s failed\n", rows[i].name.c_str());
                return 1;
            }
            if (rows[i].best < 0 || v < rows[i].best) rows[i].best = v;
        }
    }
    std::printf("%d inserts %s, best of %d rounds\n\n", count,
                oneTransaction ? "in one transaction" : "without transactions", rounds);
    std::printf("%-60s %12s %8s\n", "", "us/insert", "ratio");
    for (const Row& r : rows)
        std::printf("%-60s %12.1f %8.2f\n", r.name.c_str(), r.best, r.best / rows[0].best);
    return 0;
}
