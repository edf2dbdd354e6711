// The stand-in record manager's store, called directly: a process killed at any write of a
// change, a full disk in a commit and in a roll-back, two clients that wait for each
// other, and files of the earlier layouts with a journal a killed transaction left.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "srcfs/btrv_api.h"
#include "failing_syncs.h"
#include "test_env.h"

extern "C" int16_t ZORBTRVID(uint16_t, void*, void*, uint16_t*, void*, int16_t, const uint8_t*);

namespace {
int failBuildRenamesWith = 0;  // an errno for renames of a file built beside its place
}  // namespace

extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    if (failBuildRenamesWith != 0 && std::strstr(from, "/.qelmar-") != nullptr) {
        errno = failBuildRenamesWith;
        return -1;
    }
    return real(from, to);
}

namespace {

// --- a client of the record manager ------------------------------------------------------

// Variable-length records of 4 to 4000 bytes whose first 4 bytes are a unique key.
std::string plainSpec() {
    std::string spec(32, '\0');
    btrvPut16(spec.data() + kBtrvSpecRecordLength, 4);
    btrvPut16(spec.data() + kBtrvSpecPageSize, 4096);
    spec[kBtrvSpecKeys] = 1;
    btrvPut16(spec.data() + kBtrvSpecFlags, B_FILE_VARIABLE);
    btrvPut16(spec.data() + 16 + kBtrvSegPosition, 1);
    btrvPut16(spec.data() + 16 + kBtrvSegLength, 4);
    btrvPut16(spec.data() + 16 + kBtrvSegFlags, B_KEY_MODIFIABLE);
    return spec;
}

class Client {
public:
    explicit Client(const char* id) { strncpy(reinterpret_cast<char*>(id_), id, sizeof id_); }
    ~Client() { call(B_STOP, nullptr, nullptr); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int16_t create(const std::string& path, const std::string& given = plainSpec()) {
        std::string spec = given;
        std::string name = path;
        uint16_t length = static_cast<uint16_t>(spec.size());
        return ZORBTRVID(B_CREATE, block_, spec.data(), &length, name.data(), 0, id_);
    }
    int16_t open(const std::string& path, int16_t mode = B_MODE_NORMAL) {
        std::string name = path;
        uint16_t length = 0;
        return ZORBTRVID(B_OPEN, block_, nullptr, &length, name.data(), mode, id_);
    }
    int16_t call(uint16_t operation, std::string* data, std::string* key,
                 int16_t keyNumber = 0) {
        uint16_t length = data != nullptr ? static_cast<uint16_t>(data->size()) : 0;
        const int16_t status = ZORBTRVID(operation, block_, data ? data->data() : nullptr,
                                         &length, key ? key->data() : nullptr, keyNumber, id_);
        if (data != nullptr && status == B_OK) data->resize(length);
        return status;
    }
    int16_t insert(const std::string& record) {
        std::string data = record;
        std::string key(kBtrvMaxKey + 1, '\0');
        return call(B_INSERT, &data, &key);
    }
    // Makes the record of the key current; its bytes when found.
    int16_t find(const std::string& key4, std::string* record = nullptr) {
        std::string data(4096, '\0');
        std::string key = key4;
        key.resize(kBtrvMaxKey + 1, '\0');
        const int16_t status = call(B_GET_EQUAL, &data, &key);
        if (record != nullptr) *record = data;
        return status;
    }
    int16_t update(const std::string& record) {
        const int16_t found = find(record.substr(0, 4));
        if (found != B_OK) return found;
        std::string data = record;
        std::string key(kBtrvMaxKey + 1, '\0');
        return call(B_UPDATE, &data, &key, -1);
    }
    int16_t erase(const std::string& key4) {
        const int16_t found = find(key4);
        if (found != B_OK) return found;
        return call(B_DELETE, nullptr, nullptr);
    }
    int16_t begin() { return call(B_BEGIN_TRAN, nullptr, nullptr); }
    int16_t end() { return call(B_END_TRAN, nullptr, nullptr); }
    int16_t abort() { return call(B_ABORT_TRAN, nullptr, nullptr); }
    int16_t stop() { return call(B_STOP, nullptr, nullptr); }
    // Every record in key order, or "<status>" when a read fails.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        std::string key(kBtrvMaxKey + 1, '\0');
        for (uint16_t op = B_GET_FIRST;; op = B_GET_NEXT) {
            std::string data(4096, '\0');
            const int16_t status = call(op, &data, &key);
            if (status == B_END_OF_FILE) return out;
            if (status != B_OK) return {"<" + std::to_string(status) + ">"};
            out.push_back(data);
        }
    }

private:
    uint8_t id_[kBtrvClientIdSize] = {};
    unsigned char block_[kBtrvPositionBlockSize] = {};
};

// The records of a file as a fresh client finds them, or "<status>" when it cannot open it.
std::vector<std::string> contents(const std::string& path) {
    Client c("reader");
    const int16_t opened = c.open(path);
    if (opened != B_OK) return {"<open " + std::to_string(opened) + ">"};
    return c.records();
}

// --- a write seam: SQLite's files, killed at their Nth write -------------------------------

std::atomic<int> g_writes{0};
int g_killAt = 0;        // 0: never
bool g_halfWrite = false;  // the write that is cut writes its first half (at most 4 KiB)
bool g_fileWritesOnly = false;  // only the writes of the database file itself count
sqlite3_vfs* g_real = nullptr;

struct SeamFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool counted;  // its writes count
};

void crashPoint() {
    if (g_killAt != 0 && ++g_writes == g_killAt) raise(SIGKILL);
}

sqlite3_file* realOf(sqlite3_file* f) {
    return reinterpret_cast<SeamFile*>(f)->real;
}

int seamClose(sqlite3_file* f) {
    sqlite3_file* real = realOf(f);
    const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    sqlite3_free(real);
    return rc;
}
int seamRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return realOf(f)->pMethods->xRead(realOf(f), p, n, at);
}
int seamWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    sqlite3_file* real = realOf(f);
    if (!reinterpret_cast<SeamFile*>(f)->counted) return real->pMethods->xWrite(real, p, n, at);
    if (g_killAt != 0 && g_writes + 1 == g_killAt && g_halfWrite && n > 1)
        real->pMethods->xWrite(real, p, std::min(n / 2, 4096), at);
    crashPoint();
    return real->pMethods->xWrite(real, p, n, at);
}
int seamTruncate(sqlite3_file* f, sqlite3_int64 size) {
    if (reinterpret_cast<SeamFile*>(f)->counted) crashPoint();
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int seamSync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int seamSize(sqlite3_file* f, sqlite3_int64* size) {
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int seamLock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int seamUnlock(sqlite3_file* f, int level) {
    return realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int seamReserved(sqlite3_file* f, int* out) {
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int seamControl(sqlite3_file* f, int op, void* arg) {
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int seamSector(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int seamTraits(sqlite3_file* f) {
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}

int seamShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
int seamShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void seamShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int seamShmUnmap(sqlite3_file* f, int remove) {
    return realOf(f)->pMethods->xShmUnmap(realOf(f), remove);
}

const sqlite3_io_methods kSeamMethods = {
    2, seamClose, seamRead, seamWrite, seamTruncate, seamSync, seamSize, seamLock, seamUnlock,
    seamReserved, seamControl, seamSector, seamTraits, seamShmMap, seamShmLock,
    seamShmBarrier, seamShmUnmap, nullptr, nullptr};

// Called before the seam opens a file (its name and SQLite's flags), when set.
std::function<void(sqlite3_filename, int)> g_beforeOpen;

int seamOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    if (g_beforeOpen) g_beforeOpen(name, flags);
    SeamFile* s = reinterpret_cast<SeamFile*>(f);
    s->base.pMethods = nullptr;
    s->counted = !g_fileWritesOnly || (flags & SQLITE_OPEN_MAIN_DB) != 0;
    s->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
    if (s->real == nullptr) return SQLITE_NOMEM;
    memset(s->real, 0, g_real->szOsFile);
    const int rc = g_real->xOpen(g_real, name, s->real, flags, out);
    if (rc != SQLITE_OK) {
        if (s->real->pMethods) s->real->pMethods->xClose(s->real);
        sqlite3_free(s->real);
        return rc;
    }
    s->base.pMethods = &kSeamMethods;
    return SQLITE_OK;
}
int seamDelete(sqlite3_vfs*, const char* name, int syncDir) {
    if (!g_fileWritesOnly) crashPoint();
    return g_real->xDelete(g_real, name, syncDir);
}

// Makes the seam SQLite's default: every file the record manager opens from now on. With
// `fileWritesOnly` only the writes of database files count, not those of their journals.
void installSeam(int killAt, bool halfWrite, bool fileWritesOnly = false) {
    static sqlite3_vfs seam;
    g_real = sqlite3_vfs_find(nullptr);
    seam = *g_real;
    seam.iVersion = 1;
    seam.szOsFile = sizeof(SeamFile);
    seam.zName = "zq-seam";
    seam.xOpen = seamOpen;
    seam.xDelete = seamDelete;
    g_writes = 0;
    g_killAt = killAt;
    g_halfWrite = halfWrite;
    g_fileWritesOnly = fileWritesOnly;
    sqlite3_vfs_register(&seam, 1);
}

// Runs `work` in a child process; its exit status, or -signal when killed.
int inChild(const std::function<int()>& work) {
    const pid_t pid = fork();
    if (pid == 0) _exit(work());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

std::string join(const std::vector<std::string>& records) {
    std::string out;
    for (const std::string& r : records) out += (out.empty() ? "" : " ") + r.substr(0, 12) +
                                                 "/" + std::to_string(r.size());
    return out;
}

// The names in a folder, sorted, blank-separated.
std::string namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// Runs `work` in a child process; what it returns, or "<killed>" / "<exit N>".
std::string reportFromChild(const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return "<pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = work();
        const ssize_t n = write(fds[1], text.data(), text.size());
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "<killed>";
    if (WEXITSTATUS(status) != 0) return "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
    return text;
}

class BtrieveStore : public ::testing::Test {
protected:
    void fill(const std::vector<std::string>& records) {
        unlink(path_.c_str());
        Client c("filler");
        ASSERT_EQ(c.create(path_), 0);
        ASSERT_EQ(c.open(path_), 0);
        for (const std::string& r : records) ASSERT_EQ(c.insert(r), 0) << r;
    }
    std::string dir_ = testenv::makeDir("btstore");
    std::string path_ = dir_ + "/t.btr";
};

}  // namespace

// A change killed at each of its writes (and in the middle of each): the file opens and
// holds the records as they were before the change or as it left them, never a mixture.
TEST_F(BtrieveStore, AChangeKilledAtAnyWriteLeavesTheRecordsBeforeOrAfterIt) {
    const std::string longer = "K002" + std::string(3000, 'g');
    const std::vector<std::string> before = {"K001-one", "K002-two", "K003" + std::string(2500, 's')};
    struct Case {
        const char* name;
        bool transaction;
        std::function<int(Client&)> change;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"grow", false, [&](Client& c) { return c.update(longer); },
         {before[0], longer, before[2]}},
        {"shrink", false, [&](Client& c) { return c.update("K003-short"); },
         {before[0], before[1], "K003-short"}},
        {"delete", false, [&](Client& c) { return c.erase("K002"); }, {before[0], before[2]}},
        {"insert", false, [&](Client& c) { return c.insert("K004" + std::string(2000, 'i')); },
         {before[0], before[1], before[2], "K004" + std::string(2000, 'i')}},
        {"grow and shrink in a transaction", true,
         [&](Client& c) { return c.update(longer) | c.update("K003-short"); },
         {before[0], longer, "K003-short"}},
        {"delete and insert in a transaction", true,
         [&](Client& c) { return c.erase("K001") | c.insert("K000" + std::string(3500, 'n')); },
         {"K000" + std::string(3500, 'n'), before[1], before[2]}},
    };
    for (const Case& k : cases) {
        for (const bool half : {false, true}) {
            int completedAt = 0;
            for (int n = 1; n < 200 && completedAt == 0; ++n) {
                fill(before);
                const int status = inChild([&] {
                    installSeam(n, half);
                    Client c("changer");
                    if (c.open(path_) != B_OK) return 3;
                    if (k.transaction && c.begin() != B_OK) return 4;
                    if (k.change(c) != B_OK) return 5;
                    if (k.transaction && c.end() != B_OK) return 6;
                    return 0;
                });
                ASSERT_TRUE(status == 0 || status == -SIGKILL)
                    << k.name << " write " << n << " status " << status;
                const std::vector<std::string> now = contents(path_);
                EXPECT_TRUE(now == before || now == k.after)
                    << k.name << (half ? ", half" : "") << ", killed at write " << n << ": "
                    << join(now);
                if (status == 0) {
                    EXPECT_EQ(join(now), join(k.after)) << k.name;
                    completedAt = n;
                }
            }
            EXPECT_GT(completedAt, 1) << k.name << ": no write was ever cut";
        }
    }
}

// A disk that fills in a commit, and under a transaction that is then rolled back: the
// failing step answers "disk full", and the records are as they were.
TEST_F(BtrieveStore, AFullDiskInACommitOrARollBackLeavesTheRecordsAsTheyWere) {
    const std::vector<std::string> before = {"K001-one", "K002-two"};
    for (const bool rollBack : {false, true}) {
        fill(before);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        const int status = inChild([&] {
            signal(SIGXFSZ, SIG_IGN);
            Client c("filler");
            if (c.open(path_) != B_OK) return 3;
            // Room for the journal and a few pages, none for many more pages.
            const rlim_t room = std::max<rlim_t>(static_cast<rlim_t>(st.st_size) + 8192, 65536);
            rlimit limit{room, room};
            setrlimit(RLIMIT_FSIZE, &limit);
            if (c.begin() != B_OK) return 4;
            if (c.update("K001-changed") != B_OK) return 5;
            int16_t status = B_OK;
            for (int i = 0; i < 40 && status == B_OK; ++i) {
                char key[5];
                snprintf(key, sizeof key, "N%03d", i);
                status = c.insert(key + std::string(3000, 'x'));
            }
            if (rollBack) return c.abort() == B_OK ? 0 : 7;
            if (status != B_OK) return status == B_DISK_FULL ? 8 : 9;
            status = c.end();
            return status == B_DISK_FULL ? 10 : 100 + status;
        });
        EXPECT_EQ(status, rollBack ? 0 : 10) << rollBack;
        EXPECT_EQ(join(contents(path_)), join(before)) << rollBack;
        // The file takes changes again once there is room.
        Client c("after");
        ASSERT_EQ(c.open(path_), 0);
        EXPECT_EQ(c.insert("K003-three"), 0);
    }
}

// Two clients of one process whose transactions each wait for a file the other writes: the
// wait that closes the circle could never end and answers "deadlock" at once; once that
// client rolls back, the other one's wait ends and its transaction goes on.
TEST_F(BtrieveStore, TransactionsWaitingForEachOtherAnswerDeadlockNotAHang) {
    const std::string other = dir_ + "/u.btr";
    fill({"K001-one"});
    {
        Client c("filler");
        ASSERT_EQ(c.create(other), 0);
    }
    Client a("a");
    Client a2("a");  // a's block of the other file
    Client b("b");
    Client b2("b");
    ASSERT_EQ(a.open(path_), 0);
    ASSERT_EQ(a2.open(other), 0);
    ASSERT_EQ(b.open(path_), 0);
    ASSERT_EQ(b2.open(other), 0);
    ASSERT_EQ(a.begin(), 0);
    ASSERT_EQ(b.begin(), 0);
    ASSERT_EQ(a.insert("A001-a"), 0);
    ASSERT_EQ(b2.insert("B001-b"), 0);
    constexpr int16_t kWaiting = -100;
    std::atomic<int16_t> aGot{kWaiting};
    std::atomic<int16_t> bGot{kWaiting};
    std::thread ta([&] { aGot = a2.insert("A002-a"); });
    std::thread tb([&] { bGot = b.insert("B002-b"); });
    for (int i = 0; i < 1000 && aGot == kWaiting && bGot == kWaiting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool aLost = aGot == B_DEADLOCK;
    ASSERT_TRUE(aLost || bGot == B_DEADLOCK) << aGot << " " << bGot;
    EXPECT_EQ(aLost ? a.abort() : b.abort(), 0);
    ta.join();
    tb.join();
    EXPECT_EQ(aLost ? bGot.load() : aGot.load(), 0);
    EXPECT_EQ(aLost ? b.end() : a.end(), 0);
    EXPECT_EQ(join(contents(path_)), aLost ? "B002-b/6 K001-one/8" : "A001-a/6 K001-one/8");
    EXPECT_EQ(join(contents(other)), aLost ? "B001-b/6" : "A002-a/6");
}

namespace {

// A file of an earlier layout with the description of plainSpec() (or another of records
// of up to 4096 bytes): records in slots of 8 + 4096 bytes ("ZQBTRV01"), or chained in
// slots of 12 + 116 bytes ("ZQBTRV02"; the records here fit one slot). A slot: (serial,
// record; empty for a free slot).
std::string legacyFile(bool chained, const std::vector<std::pair<uint32_t, std::string>>& slots,
                       const std::string& spec = plainSpec()) {
    std::string header(4096, '\0');
    memcpy(header.data(), chained ? "ZQBTRV02" : "ZQBTRV01", 8);
    header[8] = 1;
    btrvPut32(header.data() + 16, static_cast<uint32_t>(slots.size()) + 1);
    btrvPut32(header.data() + 20, static_cast<uint32_t>(slots.size()));
    btrvPut16(header.data() + 24, static_cast<uint16_t>(spec.size()));
    header[26] = 1;  // the journal holds before-images
    header.replace(32, spec.size(), spec);
    const size_t head = chained ? 12 : 8;
    std::string bytes = header;
    for (const auto& [serial, record] : slots) {
        std::string slot(head + (chained ? 116 : 4096), '\0');
        if (!record.empty()) {
            slot[0] = 1;
            btrvPut16(slot.data() + 2, static_cast<uint16_t>(record.size()));
            btrvPut32(slot.data() + 4, serial);
            slot.replace(head, record.size(), record);
        }
        bytes += slot;
    }
    return bytes;
}

// A journal holding one transaction's before-images, not committed: entries as long as
// their images ("ZQBTRVJ2") or each as long as the longest record ("ZQBTRVJ1"). An image:
// (slot, record as it was; empty for a slot that was free).
std::string journalOf(bool packed, const std::vector<std::pair<uint32_t, std::string>>& images) {
    std::string entries;
    for (const auto& [slot, record] : images) {
        std::string e(16 + 8, '\0');
        e[0] = 1;  // live, transaction 0
        btrvPut32(e.data() + 4, slot);
        if (!record.empty()) {
            e[16] = 1;
            btrvPut16(e.data() + 18, static_cast<uint16_t>(record.size()));
            btrvPut32(e.data() + 20, slot + 1);
        }
        e += record;
        if (!packed) e.resize(16 + 8 + 4096, '\0');
        entries += e;
    }
    std::string header(512, '\0');
    memcpy(header.data(), packed ? "ZQBTRVJ2" : "ZQBTRVJ1", 8);
    header[8] = 1;
    btrvPut32(header.data() + 16, static_cast<uint32_t>(images.size()));
    if (packed)
        platform::putLe64(reinterpret_cast<uint8_t*>(header.data()) + 24, 512 + entries.size());
    return header + entries;
}

}  // namespace

// A transaction of an earlier build was killed after it changed K001, deleted K002 and
// added K004: its journal is rolled back first. A read-only open leaves the file as it
// is; while a transaction of an earlier build still runs, an open for writing is refused;
// else it carries the file over into the store, positions unchanged.
TEST_F(BtrieveStore, AFileOfAnEarlierLayoutIsRolledBackAndCarriedOver) {
    for (const bool chained : {false, true}) {
        SCOPED_TRACE(chained ? "ZQBTRV02" : "ZQBTRV01");
        const std::string file = legacyFile(
            chained, {{1, "K001-changed"}, {0, ""}, {3, "K003-three"}, {4, "K004-added"}});
        const std::string journal =
            journalOf(chained, {{0, "K001-one"}, {1, "K002-two"}, {3, ""}});
        ASSERT_TRUE(testenv::writeFile(path_, file));
        ASSERT_TRUE(testenv::writeFile(path_ + ".zqj", journal));
        const std::string kept = "K001-one/8 K002-two/8 K003-three/10";
        {
            Client c("reader");
            ASSERT_EQ(c.open(path_, B_MODE_READONLY), 0);
            EXPECT_EQ(join(c.records()), kept);
            EXPECT_EQ(c.insert("K005-five"), B_ACCESS_DENIED);
        }
        {
            // An earlier build's running transaction holds its number in the journal.
            const int held = open((path_ + ".zqj").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = off_t{1} << 40;
            fl.l_len = 1;
            ASSERT_EQ(fcntl(held, F_OFD_SETLK, &fl), 0);
            Client c("early");
            EXPECT_EQ(c.open(path_), B_FILE_LOCKED);
            close(held);
        }
        EXPECT_EQ(testenv::readFile(path_), file);
        EXPECT_EQ(testenv::readFile(path_ + ".zqj"), journal);

        Client c("writer");
        ASSERT_EQ(c.open(path_), 0);
        EXPECT_EQ(testenv::readFile(path_).substr(0, 15), "SQLite format 3");
        struct stat st {};
        EXPECT_NE(stat((path_ + ".zqj").c_str(), &st), 0) << "the old journal goes";
        EXPECT_EQ(join(c.records()), kept);
        std::string data(4, '\0');
        ASSERT_EQ(c.find("K003"), 0);
        ASSERT_EQ(c.call(B_GET_POSITION, &data, nullptr), 0);
        EXPECT_EQ(btrvGet32(data.data()), 3u) << "positions stay";
        EXPECT_EQ(c.insert("K005-five"), 0);
        EXPECT_EQ(join(contents(path_)), kept + " K005-five/9");
    }
}

// The first open for writing of a file of an earlier layout, killed at each write of the
// new database: the file is the old one, or the new one whole.
TEST_F(BtrieveStore, AConversionKilledAtAnyWriteLeavesTheOldFile) {
    const std::string file = legacyFile(true, {{1, "K001-one"}, {2, "K002-two"}});
    int completedAt = 0;
    for (int n = 1; n < 200 && completedAt == 0; ++n) {
        ASSERT_TRUE(testenv::writeFile(path_, file));
        const int status = inChild([&] {
            installSeam(n, false);
            Client c("converter");
            return c.open(path_) == B_OK ? 0 : 3;
        });
        ASSERT_TRUE(status == 0 || status == -SIGKILL) << n << " " << status;
        const std::string head = testenv::readFile(path_).substr(0, 8);
        EXPECT_TRUE(head == "ZQBTRV02" || head == "SQLite f") << "killed at write " << n;
        EXPECT_EQ(join(contents(path_)), "K001-one/8 K002-two/8") << n;
        if (status == 0) completedAt = n;
    }
    EXPECT_GT(completedAt, 1);
}

// Files that are not sound databases of this store answer a status, never records.
TEST_F(BtrieveStore, ADamagedOrForeignFileAnswersAStatus) {
    fill({"K001-one", "K002-" + std::string(3000, 't'), "K003-three"});
    const std::string sound = testenv::readFile(path_);
    ASSERT_GT(sound.size(), 3u * 4096);
    std::string damaged = sound;
    for (size_t at = 4096; at < damaged.size(); at += 4096) damaged.replace(at, 16, 16, '\xee');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"damaged pages", damaged},
        {"not a database", std::string(8192, 'x')},
        {"empty", ""},
        {"a cut database", sound.substr(0, 100)},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(testenv::writeFile(path_, k.bytes));
        Client c("reader");
        const int16_t opened = c.open(path_);
        if (opened != B_OK) {
            EXPECT_TRUE(opened == B_NOT_A_BTRIEVE_FILE || opened == B_IO_ERROR)
                << k.name << " " << opened;
            continue;
        }
        const std::vector<std::string> read = c.records();
        ASSERT_EQ(read.size(), 1u) << k.name;
        EXPECT_TRUE(read[0] == "<" + std::to_string(B_IO_ERROR) + ">" ||
                    read[0] == "<" + std::to_string(B_NOT_A_BTRIEVE_FILE) + ">")
            << k.name << " " << read[0];
    }
}

namespace {

// plainSpec() with records of 6 bytes or more and a second key: key 1 the 2 bytes after
// key 0, with duplicates.
// `spec` with one more key, `key`: the 2 bytes at `position` (1-based), with duplicates,
// in records of `recordLength` bytes or more.
std::string withDuplicatesKey(std::string spec, int key, int position, int recordLength) {
    const size_t at = 16 + 16 * size_t(key);
    spec.resize(at + 16, '\0');
    btrvPut16(spec.data() + kBtrvSpecRecordLength, uint16_t(recordLength));
    spec[kBtrvSpecKeys] = char(key + 1);
    btrvPut16(spec.data() + at + kBtrvSegPosition, uint16_t(position));
    btrvPut16(spec.data() + at + kBtrvSegLength, 2);
    btrvPut16(spec.data() + at + kBtrvSegFlags, B_KEY_MODIFIABLE | B_KEY_DUPLICATES);
    spec[at + kBtrvSegKeyNumber] = char(key);  // as the store keeps it
    return spec;
}

std::string twoKeySpec() { return withDuplicatesKey(plainSpec(), 1, 5, 6); }

// What a client finds in a file: the description's record count and length from STAT,
// the records along key path `path`, GET_GE of "K002" on key 0, and an insert; a record
// as "<bytes>", a failure as "<status>". Every key buffer is the driver's 256 bytes.
std::string survey(const std::string& path, int16_t mode, int keyPath,
                   const std::function<void()>& whileOpen) {
    struct Probe {
        uint8_t id[kBtrvClientIdSize] = {'s', 'u', 'r', 'v', 'e', 'y'};
        unsigned char block[kBtrvPositionBlockSize] = {};
        int16_t call(uint16_t op, std::string* data, std::string* key, int16_t keyNumber) {
            uint16_t length = data ? static_cast<uint16_t>(data->size()) : 0;
            const int16_t status = ZORBTRVID(op, block, data ? data->data() : nullptr, &length,
                                             key ? key->data() : nullptr, keyNumber, id);
            if (data != nullptr && status == B_OK) data->resize(length);
            return status;
        }
        ~Probe() { ZORBTRVID(B_STOP, nullptr, nullptr, nullptr, nullptr, 0, id); }
    } p;
    auto fail = [](int16_t status) { return "<" + std::to_string(status) + ">"; };
    std::string name = path;
    uint16_t zero = 0;
    const int16_t opened = ZORBTRVID(B_OPEN, p.block, nullptr, &zero, name.data(), mode, p.id);
    if (opened != B_OK) return "open " + std::to_string(opened);
    if (whileOpen) whileOpen();
    std::string key(kBtrvMaxKey + 1, '\0');
    std::string data(kBtrvSpecBufferSize, '\0');
    int16_t status = p.call(B_STAT, &data, &key, 0);
    std::string out = "stat " + (status != B_OK ? fail(status)
                                                : std::to_string(btrvGet32(data.data() + 6)) +
                                                      "/" + std::to_string(data.size()));
    out += " scan";
    for (uint16_t op = B_GET_FIRST;; op = B_GET_NEXT) {
        data.assign(4096, '\0');
        status = p.call(op, &data, &key, static_cast<int16_t>(keyPath));
        if (status == B_END_OF_FILE) break;
        out += " " + (status == B_OK ? data : fail(status));
        if (status != B_OK) break;
    }
    key.assign("K002");
    key.resize(kBtrvMaxKey + 1, '\0');
    data.assign(4096, '\0');
    status = p.call(B_GET_GE, &data, &key, 0);
    out += " ge " + (status == B_OK ? data : fail(status));
    data = "K009-a";
    key.assign(kBtrvMaxKey + 1, '\0');
    out += " insert " + std::to_string(p.call(B_INSERT, &data, &key, 0));
    return out;
}

}  // namespace

// Files whose database is sound but holds what this store never writes, edited through
// SQLite from one it made (or files of an earlier layout): each is refused as no file of
// the store's, at the open or at the call that meets the value, or read soundly; never a
// record in place of another, a write past the caller's buffers, a call without end, or an
// overflow. Some are edited while a client has the file open.
TEST_F(BtrieveStore, AFileHoldingWhatTheStoreNeverWritesIsRefusedOrReadSoundly) {
    const std::string all = "K001-a K002-a K003-a";
    const std::string longKey = "K002" + std::string(596, 'x');
    std::string longSpec = twoKeySpec() + std::string(3000, '\0');
    const std::string view =
        "DROP TABLE zq_records;"
        "CREATE VIEW zq_records(pos, serial, data, k0, k1) AS WITH RECURSIVE r(n) AS "
        "(SELECT 1 UNION ALL SELECT n + 1 FROM r) "
        "SELECT n, 0, X'4B3030312D61', X'4B303031', X'2D61' FROM r;"
        "CREATE TRIGGER v1 INSTEAD OF INSERT ON zq_records BEGIN SELECT 1; END;"
        "CREATE TRIGGER v2 INSTEAD OF UPDATE ON zq_records BEGIN SELECT 1; END;"
        "CREATE TRIGGER v3 INSTEAD OF DELETE ON zq_records BEGIN SELECT 1; END;";
    const std::string tooFar = "UPDATE zq_records SET pos = 4294967298 WHERE pos = 2";
    std::string legacySpec = twoKeySpec();
    legacySpec.resize(4096 - 32, '\0');  // all the header holds
    struct Case {
        const char* name;
        std::string sql;   // run on the file the store made, ?1 bound to `blob`
        std::string blob;
        bool whileOpen;    // while the client has it open (else before it opens it)
        std::string legacy;  // instead: a file of an earlier layout
        int16_t mode;
        int keyPath;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"as made", "", "", false, "", B_MODE_NORMAL, 1,
         "stat 3/48 scan K001-a K002-a K003-a ge K002-a insert 0"},
        {"a key column longer than its path", "UPDATE zq_records SET k0 = ?1 WHERE pos = 2",
         longKey, false, "", B_MODE_NORMAL, 0, "stat 3/48 scan K001-a <30> ge <30> insert 0"},
        {"a key column of another key", "UPDATE zq_records SET k0 = ?1 WHERE pos = 2", "K000",
         false, "", B_MODE_NORMAL, 0, "stat 3/48 scan <30> ge K003-a insert 0"},
        {"a record shorter than the file's", "UPDATE zq_records SET data = ?1 WHERE pos = 2",
         "K002", false, "", B_MODE_NORMAL, 0, "stat 3/48 scan K001-a <30> ge <30> insert 0"},
        {"a view in place of the records", view, "", false, "", B_MODE_NORMAL, 0, "open 30"},
        {"a view in place of the records, while open", view, "", true, "", B_MODE_NORMAL, 0,
         "stat <30> scan <30> ge <30> insert 30"},
        {"a position past four bytes", tooFar, "", false, "", B_MODE_NORMAL, 0, "open 30"},
        {"a position near 2^63",
         "UPDATE zq_records SET pos = 9223372036854775806 WHERE pos = 2", "", false, "",
         B_MODE_NORMAL, 0, "open 30"},
        {"a position past four bytes, while open", tooFar, "", true, "", B_MODE_NORMAL, 0,
         "stat 3/48 scan K001-a <30> ge <30> insert 18"},
        {"two records of one key and serial", "UPDATE zq_records SET serial = 2 WHERE pos = 3",
         "", false, "", B_MODE_NORMAL, 1, "stat 3/48 scan K001-a K002-a <30> ge K002-a insert 0"},
        {"the greatest serial",
         "UPDATE zq_records SET serial = 9223372036854775807 WHERE pos = 3", "", false, "",
         B_MODE_NORMAL, 1, "stat 3/48 scan K001-a K002-a <30> ge K002-a insert 30"},
        {"a description longer than the driver's buffer", "UPDATE zq_file SET spec = ?1",
         longSpec, false, "", B_MODE_NORMAL, 0, "open 30"},
        {"an earlier layout's long description, read", "", "", false, legacySpec,
         B_MODE_READONLY, 1, "stat 3/48 scan " + all + " ge K002-a insert 46"},
        {"an earlier layout's long description, carried over", "", "", false, legacySpec,
         B_MODE_NORMAL, 1, "stat 3/48 scan " + all + " ge K002-a insert 0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.legacy.empty()) {
            unlink(path_.c_str());
            Client c("filler");
            ASSERT_EQ(c.create(path_, twoKeySpec()), 0);
            ASSERT_EQ(c.open(path_), 0);
            for (const char* r : {"K001-a", "K002-a", "K003-a"}) ASSERT_EQ(c.insert(r), 0);
        } else {
            // Serials tied too: they are numbered afresh.
            const std::string file =
                legacyFile(false, {{7, "K001-a"}, {7, "K002-a"}, {7, "K003-a"}}, k.legacy);
            ASSERT_TRUE(testenv::writeFile(path_, file));
        }
        sqlite3* db = nullptr;
        auto edit = [&] {
            ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
            if (k.blob.empty()) {
                ASSERT_EQ(sqlite3_exec(db, k.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
                return;
            }
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, k.sql.c_str(), -1, &st, nullptr), SQLITE_OK);
            sqlite3_bind_blob(st, 1, k.blob.data(), static_cast<int>(k.blob.size()), SQLITE_STATIC);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        };
        if (!k.sql.empty() && !k.whileOpen) {
            edit();
            if (HasFatalFailure()) return;
            sqlite3_close(db);  // before the client opens the file
            db = nullptr;
        }
        // An edit while open is made through a connection kept until the client is done.
        const std::string found = survey(path_, k.mode, k.keyPath,
                                         k.whileOpen ? std::function<void()>(edit) : nullptr);
        if (db != nullptr) sqlite3_close(db);
        EXPECT_EQ(found, k.expected);
    }
}

// A file removed while a user's transaction still changes it, and made anew under its
// name, whose own writer's transaction runs too: the old transaction's commit leaves the
// new file's journal alone, and each file keeps its own records.
TEST_F(BtrieveStore, ClosingAFileRemovedMeanwhileLeavesTheNewFilesJournalAlone) {
    fill({"K001-old"});
    Client old("old");
    ASSERT_EQ(old.open(path_), 0);
    ASSERT_EQ(old.begin(), 0);
    ASSERT_EQ(old.insert("K002-old"), 0);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    Client made("new");
    ASSERT_EQ(made.create(path_), 0);
    ASSERT_EQ(made.open(path_), 0);
    ASSERT_EQ(made.begin(), 0);
    ASSERT_EQ(made.insert("N001-new"), 0);
    struct stat journal {};
    ASSERT_EQ(stat((path_ + "-journal").c_str(), &journal), 0);
    EXPECT_EQ(old.end(), 0);
    EXPECT_EQ(old.stop(), 0);
    struct stat st {};
    ASSERT_EQ(stat((path_ + "-journal").c_str(), &st), 0) << "the new file's journal";
    EXPECT_EQ(st.st_ino, journal.st_ino);
    EXPECT_EQ(made.end(), 0);
    EXPECT_EQ(join(made.records()), "N001-new/8");
    EXPECT_EQ(made.stop(), 0);
    EXPECT_EQ(join(contents(path_)), "N001-new/8");
    EXPECT_EQ(namesIn(dir_), "t.btr");
}

// A file renamed over, or removed and made anew, while a user has it open at rest: that
// user goes on reading its own file, never the records of the new one through the new
// one's log, and a change it makes answers an error and leaves the new file alone.
TEST_F(BtrieveStore, AFileReplacedUnderItsNameIsNeverTakenForTheNewOne) {
    const std::string other = dir_ + "/other.btr";
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed over" : "removed and made anew");
        fill({"K001-old", "K002-old", "K003-old"});
        Client old("old");
        ASSERT_EQ(old.open(path_), 0);
        ASSERT_EQ(old.find("K002"), 0);  // its current record, at the second position
        const std::string made = renamed ? other : path_;
        if (!renamed) {
            ASSERT_EQ(unlink(path_.c_str()), 0);
        }
        {
            Client c("maker");
            ASSERT_EQ(c.create(made), 0);
            ASSERT_EQ(c.open(made), 0);
            for (const char* r : {"N001-new", "N002-new", "N003-new"}) ASSERT_EQ(c.insert(r), 0);
        }
        if (renamed) {
            ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
        }
        Client writer("writer");  // the new file's journal is beside it
        ASSERT_EQ(writer.open(path_), 0);
        ASSERT_EQ(writer.insert("N004-new"), 0);
        std::string data = "K002-changed";
        std::string key(kBtrvMaxKey + 1, '\0');
        EXPECT_EQ(old.call(B_UPDATE, &data, &key, -1), B_IO_ERROR);
        std::string record;
        const int16_t found = old.find("K003", &record);
        EXPECT_EQ(found == B_OK ? record : "<" + std::to_string(found) + ">", "K003-old");
        EXPECT_EQ(join(writer.records()), "N001-new/8 N002-new/8 N003-new/8 N004-new/8");
        EXPECT_EQ(old.stop(), 0);
        EXPECT_EQ(writer.stop(), 0);
        EXPECT_EQ(join(contents(path_)), "N001-new/8 N002-new/8 N003-new/8 N004-new/8");
    }
}

namespace {

// A small disk of `bytes` at `dir` in this (child) process: a tmpfs mounted in a mount
// namespace of its own, which goes with the process. False when that cannot be had.
bool mountSmallDisk(const std::string& dir, size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string size = "size=" + std::to_string((bytes + 4095) / 4096 * 4) + "k";
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// In place of a small disk: no file of this process grows past `bytes`.
void limitFileSize(size_t bytes) {
    rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Gives the small disk room again, for reading what is left on it.
void roomAgain(const std::string& dir, bool mounted) {
    if (mounted) {
        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=65536k");
    } else {
        rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
}

std::vector<std::pair<uint32_t, std::string>> manySlots(int count) {
    std::vector<std::pair<uint32_t, std::string>> slots;
    for (int i = 0; i < count; ++i) {
        char key[8];
        snprintf(key, sizeof key, "K%03d", i % 1000);
        key[0] = static_cast<char>('A' + i / 1000);
        slots.push_back({static_cast<uint32_t>(i + 1), key + std::string("-record ") + std::to_string(i) +
                                                           std::string(40, '.')});
    }
    return slots;
}

}  // namespace

// A file made beside its place on a disk that runs out of room, over a ladder of free
// room that spans the point where the build no longer fits: the first open for writing
// of a file of an earlier layout, a create of a new file, and a create over a file with
// records. Each size leaves the old file as it was (or no file) with nothing beside it,
// or the whole new one; a failure answers "disk full".
TEST_F(BtrieveStore, ABuildThatRunsOutOfRoomLeavesTheOldFileOrTheWholeNewOne) {
    const auto slots = manySlots(1500);
    const std::string legacy = legacyFile(true, slots);
    std::string legacyRecords;
    for (const auto& s : slots) legacyRecords += (legacyRecords.empty() ? "" : " ") + s.second.substr(0, 12) + "/" + std::to_string(s.second.size());
    fill({"K001-one", "K002-two", "K003-three"});
    const std::string existing = testenv::readFile(path_);
    for (const char* side : {"-wal", "-shm"}) unlink((path_ + side).c_str());
    const std::string disk = dir_ + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    const std::string file = disk + "/t.btr";
    struct Case {
        const char* name;
        const std::string* before;  // the file there before, or none
        std::string beforeRecords;
        std::string newRecords;
        std::function<int16_t()> make;
    };
    const Case cases[] = {
        {"conversion", &legacy, legacyRecords, legacyRecords,
         [&] { Client c("converter"); return c.open(file); }},
        {"create", nullptr, "", "", [&] { Client c("creator"); return c.create(file); }},
        {"create over a file", &existing, "K001-one/8 K002-two/8 K003-three/10", "",
         [&] { Client c("creator"); return c.create(file); }},
    };
    for (const Case& k : cases) {
        bool failed = false;
        bool made = false;
        bool mounted = false;
        const size_t preload = k.before != nullptr ? k.before->size() : 0;
        for (size_t room = 0; room <= 640 * 1024 && !(failed && made); room += 8 * 1024) {
            const std::string report = reportFromChild([&] {
                signal(SIGXFSZ, SIG_IGN);
                mounted = mountSmallDisk(disk, preload + room);
                if (k.before != nullptr && !testenv::writeFile(file, *k.before)) return std::string("<preload>");
                if (!mounted) limitFileSize(room);
                const int16_t status = k.make();
                const std::string left = namesIn(disk);
                roomAgain(disk, mounted);
                const bool same = k.before != nullptr && testenv::readFile(file) == *k.before;
                return std::to_string(status) + "|" + left + "|" + (same ? "same" : "new") + "|" +
                       join(contents(file)) + "|" + (mounted ? "tmpfs" : "limit");
            });
            SCOPED_TRACE(std::string(k.name) + ", room " + std::to_string(room / 1024) + "k: " + report);
            mounted = report.size() > 5 && report.substr(report.size() - 5) == "tmpfs";
            const std::string head = report.substr(0, report.find('|'));
            const bool oldFile = report.find("|t.btr|same|" + k.beforeRecords + "|") != std::string::npos;
            const bool noFile = k.before == nullptr && report.find("||new|<open 12>/9|") != std::string::npos;
            const bool newFile = report.find("|t.btr|new|" + k.newRecords + "|") != std::string::npos;
            EXPECT_TRUE(oldFile || noFile || newFile);
            if (head == "0") {
                EXPECT_TRUE(newFile);
                made = true;
            } else {
                EXPECT_EQ(head, std::to_string(B_DISK_FULL));
                failed = failed || oldFile || noFile;
            }
            if (!mounted) unlink(file.c_str());  // a limit leaves the files behind
            for (const char* side : {"-wal", "-shm"}) if (!mounted) unlink((file + side).c_str());
        }
        EXPECT_TRUE(failed) << k.name << ": the disk never ran out";
        EXPECT_TRUE(made) << k.name << ": the build never fitted";
    }
}

// A create over a file whose writer was killed, after a change it committed or in the middle
// of a transaction (its journal beside the file): a create that fails at the sync or the
// rename of the file built beside leaves the old file with every committed record, and
// nothing beside it of the build.
TEST_F(BtrieveStore, ACreateThatFailsOverAFileAKilledWriterLeftKeepsEveryRecord) {
    const struct {
        const char* name;
        int* failing;
    } ways[] = {{"sync", &testenv::failSyncsWith}, {"rename", &failBuildRenamesWith}};
    const struct {
        const char* name;
        bool transaction;
        const char* records;
    } writers[] = {{"committed", false, "K001-one/8 K002-two/8 K003-three/10"},
                   {"in a transaction", true, "K001-one/8 K002-two/8"}};
    for (const auto& w : ways) {
        for (const auto& k : writers) {
            SCOPED_TRACE(std::string(w.name) + ", " + k.name);
            fill({"K001-one", "K002-two"});
            const int killed = inChild([&] {
                Client c("writer");
                if (c.open(path_) != B_OK || (k.transaction && c.begin() != B_OK) ||
                    c.insert("K003-three") != B_OK)
                    return 1;
                _exit(0);  // no close, no end
            });
            ASSERT_EQ(killed, 0);
            struct stat st {};
            if (k.transaction) {
                EXPECT_EQ(stat((path_ + "-journal").c_str(), &st), 0);
            }
            *w.failing = EIO;
            int16_t created = B_OK;
            {
                Client c("creator");
                created = c.create(path_);
            }
            *w.failing = 0;
            EXPECT_NE(created, B_OK);
            EXPECT_EQ(join(contents(path_)), k.records);
            EXPECT_EQ(namesIn(dir_).find(".qelmar-"), std::string::npos) << namesIn(dir_);
        }
    }
}

// A file whose tables, indexes, triggers or views are not those this store makes for its
// description is refused as no file of the store's: a trigger that deletes each record
// inserted, a unique key's index dropped, a view or a table more.
TEST_F(BtrieveStore, AFileWithASchemaTheStoreDidNotMakeIsRefused) {
    const struct {
        const char* name;
        const char* sql;
    } cases[] = {
        {"trigger", "CREATE TRIGGER gone AFTER INSERT ON zq_records BEGIN "
                    "DELETE FROM zq_records WHERE pos = new.pos; END;"},
        {"index dropped", "DROP INDEX zq_key0;"},
        {"index made plain", "DROP INDEX zq_key0; CREATE INDEX zq_key0 ON zq_records(k0);"},
        {"view", "CREATE VIEW v AS SELECT pos FROM zq_records;"},
        {"table", "CREATE TABLE more(x);"},
        {"column", "ALTER TABLE zq_records ADD COLUMN x;"},
        {"nothing", ""},
    };
    for (const auto& k : cases) {
        fill({"K001-one"});
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, k.sql, nullptr, nullptr, nullptr), SQLITE_OK) << k.name;
        sqlite3_close(db);
        Client c("user");
        const int16_t opened = c.open(path_);
        if (std::string(k.name) == "nothing") {
            ASSERT_EQ(opened, B_OK);
            EXPECT_EQ(c.insert("K001-again"), B_DUPLICATE_KEY);
            EXPECT_EQ(c.insert("K002-two"), B_OK);
            EXPECT_EQ(join(c.records()), "K001-one/8 K002-two/8");
        } else {
            EXPECT_EQ(opened, B_NOT_A_BTRIEVE_FILE) << k.name;
            EXPECT_EQ(c.open(path_, B_MODE_READONLY), B_NOT_A_BTRIEVE_FILE) << k.name;
        }
    }
}

namespace {

// twoKeySpec() with records of 8 bytes or more and a third key: key 2 the last 2 bytes,
// with duplicates too.
std::string threeKeySpec() { return withDuplicatesKey(twoKeySpec(), 2, 7, 8); }

// The first 4 bytes of each record along key path k, "<status>" for a read that fails.
std::string along(Client& c, int16_t k) {
    std::string out;
    std::string key(kBtrvMaxKey + 1, '\0');
    for (uint16_t op = B_GET_FIRST;; op = B_GET_NEXT) {
        std::string data(4096, '\0');
        const int16_t status = c.call(op, &data, &key, k);
        if (status == B_END_OF_FILE) return out;
        if (status != B_OK) return out + "<" + std::to_string(status) + ">";
        out += data.substr(0, 4) + " ";
    }
}

}  // namespace

// A file an earlier build made, whose two keys with duplicates share one serial: a user who
// may only read reads it as it stands; the first open for writing gives each key its own
// serial in one transaction (a kill at any write leaves it readable the same), the orders
// unchanged; an update of one key then keeps the record's place along the other, for a
// reader who opened it before as well.
TEST_F(BtrieveStore, AFileWhoseKeysShareOneSerialIsReadThenGivenOneSerialPerKey) {
    unlink(path_.c_str());
    {
        Client c("maker");
        ASSERT_EQ(c.create(path_, threeKeySpec()), 0);
    }
    // The records table as the earlier build made it, with serials out of position order.
    const char* earlier =
        "DROP TABLE zq_records;"
        "CREATE TABLE zq_records(pos INTEGER PRIMARY KEY, serial INTEGER NOT NULL, "
        "data BLOB NOT NULL, k0 BLOB NOT NULL, k1 BLOB NOT NULL, k2 BLOB NOT NULL);"
        "CREATE UNIQUE INDEX zq_key0 ON zq_records(k0);"
        "CREATE INDEX zq_key1 ON zq_records(k1, serial);"
        "CREATE INDEX zq_key2 ON zq_records(k2, serial);"
        "INSERT INTO zq_records VALUES"
        "(1, 5, CAST('A001BBxx' AS BLOB), CAST('A001' AS BLOB), CAST('BB' AS BLOB), CAST('xx' AS BLOB)),"
        "(2, 2, CAST('A002BBxx' AS BLOB), CAST('A002' AS BLOB), CAST('BB' AS BLOB), CAST('xx' AS BLOB)),"
        "(3, 7, CAST('A003AAxx' AS BLOB), CAST('A003' AS BLOB), CAST('AA' AS BLOB), CAST('xx' AS BLOB));";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, earlier, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const std::string old = testenv::readFile(path_);
    auto converted = [this] {
        return testenv::readFile(path_).find("serial_k2") != std::string::npos;
    };
    const std::string by1 = "A003 A002 A001 ";
    const std::string by2 = "A002 A001 A003 ";

    // Killed at each write of its first open for writing: the file reads the same.
    int completedAt = 0;
    for (int n = 1; n < 100 && completedAt == 0; ++n) {
        ASSERT_TRUE(testenv::writeFile(path_, old));
        unlink((path_ + "-journal").c_str());
        const int status = inChild([&] {
            installSeam(n, n % 2 == 0);
            Client c("converter");
            return c.open(path_) == B_OK ? 0 : 3;
        });
        ASSERT_TRUE(status == 0 || status == -SIGKILL) << n << " " << status;
        Client c("user");
        ASSERT_EQ(c.open(path_), 0) << n;
        EXPECT_EQ(along(c, 1), by1) << n;
        EXPECT_EQ(along(c, 2), by2) << n;
        if (status == 0) completedAt = n;
    }
    EXPECT_GT(completedAt, 1);

    ASSERT_TRUE(testenv::writeFile(path_, old));
    Client reader("reader");
    ASSERT_EQ(reader.open(path_, B_MODE_READONLY), 0);
    EXPECT_EQ(along(reader, 1), by1);
    EXPECT_EQ(along(reader, 2), by2);
    EXPECT_FALSE(converted()) << "a user who may only read changes nothing";

    Client writer("writer");
    ASSERT_EQ(writer.open(path_), 0);
    EXPECT_TRUE(converted());
    EXPECT_EQ(along(writer, 1), by1);
    EXPECT_EQ(along(writer, 2), by2);
    // Along key 1 after A003; along key 2, whose value stays, before A001 as it was.
    ASSERT_EQ(writer.update("A002AAxx"), 0);
    ASSERT_EQ(writer.insert("A004BBxx"), 0);
    for (Client* c : {&writer, &reader}) {
        EXPECT_EQ(along(*c, 1), "A003 A002 A001 A004 ");
        EXPECT_EQ(along(*c, 2), "A002 A001 A003 A004 ");
    }
}

// A change, and a transaction's commit, whose writes of the file fail (its pages past a
// size limit cannot be written): each answers 0 exactly when what it changed is in the file
// as the next open finds it, and the limit is answered as "disk full".
TEST_F(BtrieveStore, AChangeOrCommitWhoseWritesFailAnswersWhatTheFileHolds) {
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "transaction" : "single changes");
        std::vector<std::string> before;
        for (int i = 0; i < 60; ++i) {
            char key[8];
            snprintf(key, sizeof key, "K%03d", i);
            before.push_back(key + std::string(3000, 'r'));
        }
        fill(before);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        const std::string report = reportFromChild([&] {
            Client c("writer");
            if (c.open(path_) != B_OK || (inTransaction && c.begin() != B_OK)) return std::string("<open>");
            signal(SIGXFSZ, SIG_IGN);
            // The journal may grow, the file's pages at its end may not be written.
            rlimit limit{static_cast<rlim_t>(st.st_size) / 2, static_cast<rlim_t>(st.st_size) / 2};
            setrlimit(RLIMIT_FSIZE, &limit);
            const int16_t inserted = c.insert("N001-new");
            const int16_t updated = c.update("K059-changed");
            const int16_t closed = c.call(B_CLOSE, nullptr, nullptr);
            const int16_t ended = inTransaction ? c.end() : 0;
            return std::to_string(inserted) + " " + std::to_string(updated) + " " +
                   std::to_string(closed) + " " + std::to_string(ended);
        });
        int inserted = -1, updated = -1, closed = -1, ended = -1;
        ASSERT_EQ(sscanf(report.c_str(), "%d %d %d %d", &inserted, &updated, &closed, &ended), 4)
            << report;
        EXPECT_EQ(closed, 0);
        std::vector<std::string> after = before;
        const bool changed = inTransaction ? ended == 0 : updated == 0;
        const bool added = inTransaction ? ended == 0 : inserted == 0;
        if (changed) after.back() = "K059-changed";
        if (added) after.push_back("N001-new");
        EXPECT_EQ(join(contents(path_)), join(after)) << report;
        EXPECT_TRUE(inserted == B_DISK_FULL || updated == B_DISK_FULL || ended == B_DISK_FULL)
            << "the limit never bit: " << report;
        EXPECT_EQ(namesIn(dir_), "t.btr");
    }
}

// A change, alone or in a transaction, on a disk with no room even for its journal's header
// (no file may grow at all): it answers "disk full" and leaves the file as it was, and once
// the writer has closed the file, nothing lies beside it (an empty journal went unremoved).
TEST_F(BtrieveStore, AChangeWhoseJournalCannotBeWrittenLeavesNothingBesideTheFile) {
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "transaction" : "single change");
        fill({"K001-one", "K002-two"});
        const std::string report = reportFromChild([&] {
            Client c("writer");
            if (c.open(path_) != B_OK || (inTransaction && c.begin() != B_OK)) return std::string("<open>");
            signal(SIGXFSZ, SIG_IGN);
            limitFileSize(0);
            const int16_t inserted = c.insert("N001-new");
            const int16_t ended = inTransaction ? c.abort() : 0;
            const int16_t closed = c.call(B_CLOSE, nullptr, nullptr);
            return std::to_string(inserted) + " " + std::to_string(ended) + " " + std::to_string(closed);
        });
        EXPECT_EQ(report, std::to_string(B_DISK_FULL) + " 0 0");
        EXPECT_EQ(namesIn(dir_), "t.btr");
        EXPECT_EQ(join(contents(path_)), "K001-one/8 K002-two/8");
    }
}

namespace {

constexpr uid_t kOwner = 65533;
constexpr off_t kLogBound = 4 << 20;  // what earlier builds kept of a log after a checkpoint
constexpr uid_t kReader = 65534;

// Takes the user `uid` in this (child) process; false when that cannot be had.
bool becomeUser(uid_t uid) {
    umask(022);
    if (uid == geteuid()) return true;
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// Runs `work` as user `uid` in a child process: its result, or -1 when the user cannot be had.
int asUser(uid_t uid, const std::function<int()>& work) {
    return inChild([&] { return becomeUser(uid) ? work() : -1; });
}

// The files beside `path` and their owners ("name:uid"), sorted.
std::string filesAndOwners(const std::string& dir) {
    std::vector<std::string> rows;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        rows.push_back(e.path().filename().string() + ":" + std::to_string(st.st_uid));
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const std::string& r : rows) out += (out.empty() ? "" : " ") + r;
    return out;
}

// A reader in a process of its own, as another user: it opens the file for reading (or,
// given a record, for writing, and inserts that), and reads its records (as "count:<n>"
// or "<status>") each time it is asked.
class Reader {
public:
    Reader(uid_t uid, const std::string& path, const std::string& record = "") {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(in[1]);
            close(out[0]);
            const bool ok = becomeUser(uid);
            Client c("reader");
            int16_t opened = ok ? c.open(path, record.empty() ? B_MODE_READONLY : B_MODE_NORMAL) : -1;
            if (opened == B_OK && !record.empty()) opened = c.insert(record);
            std::string answer = "open " + std::to_string(opened);
            char command;
            while (::write(out[1], answer.data(), answer.size()) > 0 && ::read(in[0], &command, 1) == 1) {
                const std::vector<std::string> all = c.records();
                answer = all.size() == 1 && all[0][0] == '<' ? all[0]
                                                              : "count:" + std::to_string(all.size());
            }
            c.stop();
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        opened_ = next();
    }
    ~Reader() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    const std::string& opened() const { return opened_; }
    std::string read() {
        if (::write(to_, "r", 1) != 1) return "<gone>";
        return next();
    }

private:
    std::string next() {
        char buffer[64];
        const ssize_t n = ::read(from_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, n) : "<gone>";
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string opened_;
};

}  // namespace

// A file of one user that another user may only read, in a folder both may write: the
// reader opens it first (at rest, or while its owner has it open) and holds it open; its
// owner writes it meanwhile and after the reader closed, and the reader reads what the
// owner committed. Nothing beside the file is ever the reader's; and a copy, in a folder
// the reader may not write, is read.
TEST_F(BtrieveStore, AUserWhoMayOnlyReadAFileNeverStopsItsOwnerWritingIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    const testenv::ReadOnlyUser opened(dir_);  // the folders on the way are opened to others
    ASSERT_EQ(opened.problem(), "");
    const std::string shared = dir_ + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string file = shared + "/f.btr";
    const int made = asUser(kOwner, [&] {
        Client c("owner");
        return c.create(file) | c.open(file) | c.insert("K001-one");
    });
    if (made == -1) {
        GTEST_SKIP() << "cannot take another user";
    }
    ASSERT_EQ(made, 0);
    auto insert = [&](const std::string& record) {
        return asUser(kOwner, [&] {
            Client c("owner");
            const int16_t opened = c.open(file);
            return opened != B_OK ? opened : c.insert(record);
        });
    };
    const std::string own = std::to_string(kOwner);
    const std::string theFile = "f.btr:" + own;
    EXPECT_EQ(filesAndOwners(shared), theFile);

    // The reader opens the file first, at rest, or while its owner has it open after a
    // change: nothing lies beside it either way.
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "the owner writes the file" : "the file is at rest");
        std::unique_ptr<Reader> holder;
        if (owned) holder = std::make_unique<Reader>(kOwner, file, "K006-six");
        const size_t count = contents(file).size();
        {
            Reader reader(kReader, file);
            ASSERT_EQ(reader.opened(), "open 0");
            EXPECT_EQ(reader.read(), "count:" + std::to_string(count));
            EXPECT_EQ(filesAndOwners(shared), theFile);
            EXPECT_EQ(insert(owned ? "K004-four" : "K002-two"), B_OK);
            EXPECT_EQ(reader.read(), "count:" + std::to_string(count + 1));
            EXPECT_EQ(filesAndOwners(shared).find(":" + std::to_string(kReader)), std::string::npos);
        }
        holder.reset();
        EXPECT_EQ(insert(owned ? "K005-five" : "K003-three"), B_OK);
        EXPECT_EQ(filesAndOwners(shared), theFile);
        EXPECT_EQ(contents(file).size(), count + 2);
    }

    // A reader that sits idle never holds back the owner's writes.
    {
        const size_t count = contents(file).size();
        Reader reader(kReader, file);
        ASSERT_EQ(reader.opened(), "open 0");
        const int wrote = asUser(kOwner, [&] {
            Client c("owner");
            if (c.open(file) != B_OK) return 1;
            for (int i = 0; i < 1200; ++i) {
                char key[8];
                snprintf(key, sizeof key, "%c%03d", i < 1000 ? 'L' : 'M', i % 1000);
                if (c.insert(key + std::string(3000, 'l')) != B_OK) return 2;
            }
            return 0;
        });
        EXPECT_EQ(wrote, 0);
        EXPECT_EQ(filesAndOwners(shared), theFile);
        EXPECT_EQ(reader.read(), "count:" + std::to_string(count + 1200));
    }
    // A reader beside a writer: every read of the records is whole, and never goes back.
    {
        Reader reader(kReader, file);
        ASSERT_EQ(reader.opened(), "open 0");
        const int wrote = inChild([&] {
            if (!becomeUser(kOwner)) return -1;
            Client c("owner");
            if (c.open(file) != B_OK) return 1;
            for (int i = 0; i < 400; ++i) {
                char key[8];
                snprintf(key, sizeof key, "W%03d", i);
                if (c.insert(key + std::string(600, 'w')) != B_OK) return 2;
            }
            return 0;
        });
        EXPECT_EQ(wrote, 0);
        size_t last = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string read = reader.read();
            ASSERT_EQ(read.rfind("count:", 0), 0u) << read;
            const size_t n = std::stoul(read.substr(6));
            EXPECT_GE(n, last);
            last = n;
        }
        EXPECT_EQ(last, 1606u);
    }

    // A copy in a folder the reader may not write.
    EXPECT_EQ(contents(file).size(), 1606u);
    const std::string closed = dir_ + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    ASSERT_TRUE(testenv::writeFile(closed + "/f.btr", testenv::readFile(file)));
    ASSERT_EQ(chmod((closed + "/f.btr").c_str(), 0644), 0);
    {
        Reader reader(kReader, closed + "/f.btr");
        ASSERT_EQ(reader.opened(), "open 0");
        EXPECT_EQ(reader.read(), "count:1606");
    }
    EXPECT_EQ(filesAndOwners(closed), "f.btr:0");
}

namespace {

// A pipe each way between the test and a child it forks.
bool twoPipes(int toParent[2], int toChild[2]) {
    return pipe(toParent) == 0 && pipe(toChild) == 0;
}

}  // namespace

// A reader has the file open, and another reads it afresh, while a writer (a process of
// its own) is held where it opens the file, where it writes its journal and where it looks
// at one: each read answers 0 with the records committed (the writer's change once it has
// committed it), never an error.
TEST_F(BtrieveStore, AReaderReadsTheFileWhileAWriterOpensAndChangesIt) {
    fill({"K001-one", "K002-two", "K003-three"});
    const std::string committed = "K001-one/8 K002-two/8 K003-three/10";
    Reader held(geteuid(), path_);
    ASSERT_EQ(held.opened(), "open 0");
    int toParent[2];
    int toChild[2];
    ASSERT_TRUE(twoPipes(toParent, toChild));
    const pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != toParent[1] && fd != toChild[0]) close(fd);
        installSeam(0, false);
        g_beforeOpen = [&](sqlite3_filename, int flags) {
            char where = (flags & SQLITE_OPEN_MAIN_DB)        ? 'd'
                         : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? ((flags & SQLITE_OPEN_CREATE) ? 'J' : 'j')
                                                              : 0;
            if (where == 0) return;
            if (write(toParent[1], &where, 1) != 1 || read(toChild[0], &where, 1) != 1) _exit(101);
        };
        Client c("writer");
        int16_t status = c.open(path_);
        if (status == B_OK) status = c.insert("K004-four");
        if (status == B_OK) status = c.stop();
        g_beforeOpen = nullptr;
        _exit(status);
    }
    close(toParent[1]);
    close(toChild[0]);
    std::string holds;
    bool changed = false;  // the writer has written its journal: its change is committed next
    for (char where; read(toParent[0], &where, 1) == 1;) {
        holds += where;
        SCOPED_TRACE(std::string("held at ") + where);
        EXPECT_EQ(join(contents(path_)), changed ? committed + " K004-four/9" : committed);
        EXPECT_EQ(held.read(), changed ? "count:4" : "count:3");
        EXPECT_EQ(write(toChild[1], &where, 1), 1);
        changed = changed || where == 'J';
    }
    close(toParent[0]);
    close(toChild[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_NE(holds.find('d'), std::string::npos) << holds;
    EXPECT_NE(holds.find('J'), std::string::npos) << holds;
    EXPECT_EQ(held.read(), "count:4");
    EXPECT_EQ(join(contents(path_)), committed + " K004-four/9");
}

// A reader opens the file and reads it, a writer opens it and inserts, the reader reads,
// the writer closes, then the reader: the last to close is a reader, and nothing lies
// beside the file; the file copied alone holds every record.
TEST_F(BtrieveStore, AReaderThatClosesLastLeavesTheFileWholeByItself) {
    fill({"K001-one"});
    {
        Reader reader(geteuid(), path_);
        ASSERT_EQ(reader.opened(), "open 0");
        EXPECT_EQ(reader.read(), "count:1");
        {
            Reader writer(geteuid(), path_, "K002-two");
            ASSERT_EQ(writer.opened(), "open 0");
            EXPECT_EQ(reader.read(), "count:2");
        }
        EXPECT_EQ(reader.read(), "count:2");
    }
    EXPECT_EQ(namesIn(dir_), "t.btr");
    const std::string copy = dir_ + "/copy";
    ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
    ASSERT_TRUE(testenv::writeFile(copy + "/t.btr", testenv::readFile(path_)));
    EXPECT_EQ(join(contents(copy + "/t.btr")), "K001-one/8 K002-two/8");
}

// A reader (a process of its own, which may write the file) has the file open while a
// writer's transaction (open, ten inserts, close, end) is killed at each of its writes in
// turn, and in the middle of each: the reader's next read answers 0 with the records before
// the transaction, or after it (killed past its commit), as a fresh open finds them; it
// rolls a journal the killed writer left back first.
TEST_F(BtrieveStore, AReaderBesideAWriterKilledAtAnyWriteReadsOn) {
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "half writes" : "whole writes");
        fill({"K001-one", "K002-two"});
        Reader reader(geteuid(), path_);
        ASSERT_EQ(reader.opened(), "open 0");
        int completedAt = 0;
        size_t count = 2;
        for (int n = 1; n < 300 && completedAt == 0; ++n) {
            const int status = inChild([&] {
                installSeam(n, half);
                Client c("writer");
                if (c.open(path_) != B_OK || c.begin() != B_OK) return 3;
                for (int i = 0; i < 10; ++i) {
                    char key[8];
                    snprintf(key, sizeof key, "%c%c%02d", 'A' + n / 26, 'a' + n % 26, i);
                    if (c.insert(key + std::string(900, 'n')) != B_OK) return 4;
                }
                if (c.call(B_CLOSE, nullptr, nullptr) != B_OK) return 5;
                return c.end() == B_OK ? 0 : 6;
            });
            ASSERT_TRUE(status == 0 || status == -SIGKILL) << "write " << n << ": " << status;
            const std::string read = reader.read();
            const std::string before = "count:" + std::to_string(count);
            const std::string after = "count:" + std::to_string(count + 10);
            EXPECT_TRUE(read == before || read == after) << "killed at write " << n << ": " << read;
            if (status == 0) {
                EXPECT_EQ(read, after);
            }
            if (read == after) count += 10;
            EXPECT_EQ(contents(path_).size(), count) << "killed at write " << n;
            if (status == 0) completedAt = n;
        }
        EXPECT_GT(completedAt, 10) << "the writes were never cut";
        reader.read();
        EXPECT_EQ(namesIn(dir_), "t.btr");
    }
}

namespace {

// Bytes 18 and 19 of a database's header: "1/1" in the rollback journal's mode, "2/2" in
// the log's.
std::string modeOf(const std::string& path) {
    const std::string head = testenv::readFile(path).substr(0, 20);
    if (head.size() < 20) return "<short>";
    return std::to_string(head[18]) + "/" + std::to_string(head[19]);
}

// Leaves the file as earlier builds left every file at rest: its header names the log's
// mode, and nothing is beside it.
void leaveInLogMode(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(modeOf(path), "2/2");
}

}  // namespace

// A user who may only read a file, in a folder it may not write, opens it and sits idle
// while its owner makes 20,000 changes, one at a time: nothing beside the file grows past
// what earlier builds kept of a log, every change is there, and once both have closed the
// file is at rest, nothing beside it. So for a file at rest and for one an earlier build
// left in the log's mode (read as it stands).
TEST_F(BtrieveStore, AReaderThatSitsIdleNeverLetsItsOwnersLogGrow) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    const testenv::ReadOnlyUser opened(dir_);
    ASSERT_EQ(opened.problem(), "");
    const struct {
        const char* name;
        bool earlier;     // left in the log's mode
        bool putAtRest;   // and put at rest by a writer before the reader's next read
    } cases[] = {{"rest", false, false}, {"earlier", true, false}, {"earlier-then-rest", true, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const bool earlier = k.earlier;
        const std::string folder = dir_ + "/" + k.name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), kOwner, kOwner), 0);
        const std::string file = folder + "/f.btr";
        const int made = asUser(kOwner, [&] {
            Client c("owner");
            return c.create(file) | c.open(file) | c.insert("A000-first");
        });
        if (made == -1) {
            GTEST_SKIP() << "cannot take another user";
        }
        ASSERT_EQ(made, 0);
        if (earlier) leaveInLogMode(file);
        Reader reader(kReader, file);
        ASSERT_EQ(reader.opened(), "open 0");
        EXPECT_EQ(reader.read(), "count:1");
        int records = 1;
        if (k.putAtRest) {
            EXPECT_EQ(asUser(kOwner, [&] {
                          Client c("owner");
                          return c.open(file) | c.insert("A001-second") | c.stop();
                      }),
                      0);
            EXPECT_EQ(modeOf(file), "1/1");
            EXPECT_EQ(reader.read(), "count:2");
            ++records;
        }
        struct stat log {};
        off_t largest = 0;
        const int wrote = asUser(kOwner, [&] {
            Client c("owner");
            if (c.open(file) != B_OK) return 1;
            for (int i = 0; i < 20000; ++i) {
                char key[8];
                snprintf(key, sizeof key, "%c%03d", 'B' + i / 1000, i % 1000);
                if (c.insert(key + std::string(60, 'x')) != B_OK) return 2;
                if (i % 500 == 0 && stat((file + "-wal").c_str(), &log) == 0)
                    largest = std::max(largest, log.st_size);
                if (largest > 2 * kLogBound) return 3;
            }
            return c.stop() == B_OK ? 0 : 4;
        });
        EXPECT_EQ(wrote, 0) << "3: the log grew past " << 2 * kLogBound;
        EXPECT_EQ(reader.read(), "count:" + std::to_string(records + 20000));
        EXPECT_EQ(filesAndOwners(folder), "f.btr:" + std::to_string(kOwner));
        EXPECT_EQ(modeOf(file), "1/1");
    }
}

// A user who may only read a file, in a folder it may not write, has it open while
// writers open, change and close it: at each step it reads every committed record, and
// nothing beside the file is ever its own. Once all have closed, the file is at rest.
TEST_F(BtrieveStore, AReaderFollowsWritersThroughTheirLogAndBack) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    const testenv::ReadOnlyUser opened(dir_);
    ASSERT_EQ(opened.problem(), "");
    const std::string folder = dir_ + "/owned";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kOwner, kOwner), 0);
    const std::string file = folder + "/f.btr";
    auto insert = [&](const std::string& record) {
        return asUser(kOwner, [&] {
            Client c("owner");
            const int16_t status = c.open(file);
            return status != B_OK ? status : c.insert(record);
        });
    };
    const int made = asUser(kOwner, [&] {
        Client c("owner");
        return c.create(file) | c.open(file) | c.insert("A001-first");
    });
    if (made == -1) {
        GTEST_SKIP() << "cannot take another user";
    }
    ASSERT_EQ(made, 0);
    std::unique_ptr<Reader> holder;  // a writer that holds the file open after its insert
    auto reader = std::make_unique<Reader>(kReader, file);
    ASSERT_EQ(reader->opened(), "open 0");
    const struct {
        const char* step;
        std::function<void()> act;
        size_t count;
    } steps[] = {
        {"at rest", [] {}, 1},
        {"a writer opens and inserts",
         [&] { holder = std::make_unique<Reader>(kOwner, file, "H001-held"); }, 2},
        {"another writer inserts", [&] { EXPECT_EQ(insert("I001-one"), 0); }, 3},
        {"many changes", [&] {
             for (int i = 0; i < 300; ++i) {
                 char key[8];
                 snprintf(key, sizeof key, "M%03d", i);
                 ASSERT_EQ(insert(key + std::string(2000, 'm')), 0);
             }
         }, 303},
        {"the holder closes", [&] { holder.reset(); }, 303},
        {"a writer inserts after", [&] { EXPECT_EQ(insert("I002-two"), 0); }, 304},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        EXPECT_EQ(reader->read(), "count:" + std::to_string(s.count));
        EXPECT_EQ(filesAndOwners(folder).find(":" + std::to_string(kReader)), std::string::npos);
    }
    reader.reset();
    EXPECT_EQ(insert("I003-three"), 0);
    EXPECT_EQ(filesAndOwners(folder), "f.btr:" + std::to_string(kOwner));
    EXPECT_EQ(modeOf(file), "1/1");
    EXPECT_EQ(contents(file).size(), 305u);
}

// A file an earlier build left at rest in the log's mode opens, reads, takes a change, and
// is left at rest in the rollback journal's mode; a file of this build opens as an
// ordinary database and takes the log's mode as earlier builds used it.
TEST_F(BtrieveStore, AFileAnEarlierBuildLeftInTheLogsModeIsUsedAndLeftAtRest) {
    fill({"K001-one", "K002-two"});
    EXPECT_EQ(modeOf(path_), "1/1");
    EXPECT_EQ(namesIn(dir_), "t.btr");
    leaveInLogMode(path_);
    {
        Client c("user");
        ASSERT_EQ(c.open(path_, B_MODE_READONLY), 0);
        EXPECT_EQ(join(c.records()), "K001-one/8 K002-two/8");
    }
    EXPECT_EQ(modeOf(path_), "2/2") << "a reader leaves the file as it found it";
    EXPECT_EQ(namesIn(dir_), "t.btr");
    {
        Client c("user");
        ASSERT_EQ(c.open(path_), 0);
        EXPECT_EQ(c.insert("K003-three"), 0);
        EXPECT_EQ(join(c.records()), "K001-one/8 K002-two/8 K003-three/10");
    }
    EXPECT_EQ(modeOf(path_), "1/1");
    EXPECT_EQ(namesIn(dir_), "t.btr");
    EXPECT_EQ(join(contents(path_)), "K001-one/8 K002-two/8 K003-three/10");
}

namespace {

// Runs SQL on the database at `path` through SQLite itself in a child process that then
// ends without closing it, as a writer of an earlier build killed after its commit (in
// the log's mode) or in the middle of a transaction (`sql` without its COMMIT).
// A writer of the store that ends without a word in a transaction that erased `erased` and
// inserted a long record under `inserted`, its journal left beside the file: 0, else the
// step that failed.
int killedInATransaction(const std::string& path, const char* erased, const char* inserted) {
    return inChild([&] {
        Client c("writer");
        if (c.open(path) != B_OK || c.begin() != B_OK || c.erase(erased) != B_OK ||
            c.insert(inserted + std::string(3000, 'x')) != B_OK)
            return 1;
        _exit(0);
    });
}

void killedSqliteWriter(const std::string& path, const std::string& sql) {
    const int status = inChild([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
        _exit(0);
    });
    ASSERT_EQ(status, 0) << sql;
}

// The file at `path` reads as holding `records` (as join gives them), and takes `added`,
// which a fresh open then finds after them.
void expectItsOwnRecordsAndAChange(const std::string& path, const std::string& records,
                                   const std::string& added) {
    const std::string after = records + " " + join({added});
    EXPECT_EQ(join(contents(path)), records);
    {
        Client c("user");
        ASSERT_EQ(c.open(path), 0);
        EXPECT_EQ(c.insert(added), 0);
        EXPECT_EQ(join(c.records()), after);
    }
    EXPECT_EQ(join(contents(path)), after);
}

}  // namespace

// A file renamed over one that a writer's transaction changes, before the writer commits or
// is killed: the file that took the name reads as itself, with status 0, and takes changes;
// the writer's journal is never played into it, and nothing is left beside it.
TEST_F(BtrieveStore, AFileRenamedOverOneAWriterHasOpenReadsAsItself) {
    const std::string other = dir_ + "/other.btr";
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the writer is killed" : "the writer commits");
        fill({"K001-old", "K002-old"});
        {
            Client c("maker");
            ASSERT_EQ(c.create(other), 0);
            ASSERT_EQ(c.open(other), 0);
            for (const char* r : {"N001-new", "N002-new"}) ASSERT_EQ(c.insert(r), 0);
        }
        int toParent[2];
        int toChild[2];
        ASSERT_TRUE(twoPipes(toParent, toChild));
        const pid_t pid = fork();
        if (pid == 0) {
            Client c("writer");
            char go = 'g';
            if (c.open(path_) != B_OK || c.begin() != B_OK || c.erase("K001") != B_OK ||
                c.insert("K003-old" + std::string(3000, 'o')) != B_OK)
                _exit(1);
            if (write(toParent[1], &go, 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(2);
            if (killed) raise(SIGKILL);
            _exit(c.end() == B_OK && c.stop() == B_OK ? 0 : 3);
        }
        close(toParent[1]);
        close(toChild[0]);
        char go = 0;
        ASSERT_EQ(read(toParent[0], &go, 1), 1);
        struct stat journal {};
        EXPECT_EQ(stat((path_ + "-journal").c_str(), &journal), 0) << "the writer's journal";
        ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
        ASSERT_EQ(write(toChild[1], &go, 1), 1);
        close(toParent[0]);
        close(toChild[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0);
        expectItsOwnRecordsAndAChange(path_, "N001-new/8 N002-new/8", "N003-new");
        EXPECT_EQ(namesIn(dir_), "t.btr");
    }
}

// What another file left beside its own name, put beside a file at rest: a log of SQLite's
// holding the other file's last commit, a journal of this store's that a killed writer of
// the other file left, and one of SQLite's own. The file reads as itself, with status 0,
// takes changes, and keeps them; nothing of the other file is ever played into it.
TEST_F(BtrieveStore, ALogOrJournalOfAnotherFileBesideAFileAtRestIsNeverPlayedIntoIt) {
    const std::string other = dir_ + "/other.btr";
    const struct {
        const char* name;
        const char* side;
        std::function<void()> leave;  // leaves `side` beside the other file
    } cases[] = {
        {"log of SQLite's", "-wal",
         [&] { killedSqliteWriter(other, "PRAGMA journal_mode = WAL; DELETE FROM zq_records"); }},
        {"journal of this store's", "-journal",
         [&] {
             ASSERT_EQ(killedInATransaction(other, "N001", "N009"), 0);
         }},
        {"journal of SQLite's", "-journal",
         [&] { killedSqliteWriter(other, "PRAGMA cache_size = 1; BEGIN; DELETE FROM zq_records"); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fill({"K001-one", "K002-two"});
        unlink(other.c_str());
        {
            Client c("maker");
            ASSERT_EQ(c.create(other), 0);
            ASSERT_EQ(c.open(other), 0);
            for (int i = 1; i <= 3; ++i) ASSERT_EQ(c.insert("N00" + std::to_string(i) + std::string(2000, 'n')), 0);
        }
        k.leave();
        const std::string left = testenv::readFile(other + k.side);
        ASSERT_GT(left.size(), 0u);
        ASSERT_TRUE(testenv::writeFile(path_ + k.side, left));
        expectItsOwnRecordsAndAChange(path_, "K001-one/8 K002-two/8", "K003-three");
        EXPECT_EQ(modeOf(path_), "1/1");
        for (const char* side : {"-wal", "-shm", "-journal"}) {
            unlink((other + side).c_str());
            unlink((path_ + side).c_str());
        }
    }
}

// A backup copied into the place of a file whose writer was killed in a transaction, its
// journal beside it: the copy holds the file's identity and, on many file systems, gets
// the removed file's inode back; the journal holds pages of the file grown since. The journal is the removed file's, and is never played
// into the copy: it reads as the backup, with status 0, and takes a change.
TEST_F(BtrieveStore, ABackupPutInThePlaceOfAFileAKilledWriterLeftNeverTakesItsJournal) {
    fill({"K001-one", "K002-two"});
    const std::string backup = testenv::readFile(path_);
    {
        // Committed after the backup: the journal holds pages of the file as it is now.
        Client c("grower");
        ASSERT_EQ(c.open(path_), 0);
        for (int i = 3; i <= 8; ++i)
            ASSERT_EQ(c.insert("K00" + std::to_string(i) + std::string(2000, 'g')), 0);
    }
    ASSERT_EQ(killedInATransaction(path_, "K001", "K009"), 0);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    ASSERT_GT(testenv::readFile(path_ + "-journal").size(), 0u);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_TRUE(testenv::writeFile(path_, backup));
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    if (after.st_ino != before.st_ino) GTEST_SKIP() << "the copy got another inode";
    expectItsOwnRecordsAndAChange(path_, "K001-one/8 K002-two/8", "K003-three");
}

namespace {

// The records of the restores: a key of 'K' and three digits, 300 bytes each.
std::string restoreRecord(int key) {
    char head[8];
    snprintf(head, sizeof head, "K%03d", key);
    return head + std::string(296, static_cast<char>('a' + key % 26));
}

// What SQLite alone finds of the database at `path` (it plays back a journal it takes for
// the file's): "ok" from its integrity check, else what it answered.
std::string sqliteIntegrity(const std::string& path) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(db, "PRAGMA integrity_check", [](void* to, int, char** values, char**) {
            *static_cast<std::string*>(to) += values[0] != nullptr ? values[0] : "<null>";
            return 0;
        }, &answer, nullptr);
    }
    if (answer.empty()) answer = sqlite3_errmsg(db);
    sqlite3_close(db);
    return answer;
}

// Whether a journal beside the file at `path` would be played back by SQLite alone: there,
// and its header not cleared.
bool hotJournalBeside(const std::string& path) {
    const std::string journal = testenv::readFile(path + "-journal");
    return !journal.empty() && journal[0] != 0;
}

}  // namespace

// A file of 20 records was copied to a backup, then took 200 more; a writer's transaction
// of ten inserts was killed at its 2nd and at its 3rd write into the file, its journal
// beside it. Then the file is restored as users do: copied or archived with its journal,
// into another folder or beside it, a backup copied over it or put in its place as a new
// file, or given a second name. Each reads as every record of the last commit (the file
// and what was taken with its journal) or of the backup, passes SQLite's own integrity
// check, and takes a change (none while it has a second name); once a writer has opened and
// closed it, nothing lies beside it, and no other program finds a journal to play back.
TEST_F(BtrieveStore, AFileRestoredAfterAWriterKilledInATransactionReadsAsItsLastCommitOrBackup) {
    std::vector<std::string> backup;
    std::vector<std::string> committed;
    for (int i = 0; i < 220; ++i) (i < 20 ? backup : committed).push_back(restoreRecord(4 * i));
    committed.insert(committed.begin(), backup.begin(), backup.end());
    std::sort(backup.begin(), backup.end());
    std::sort(committed.begin(), committed.end());
    const struct {
        const char* name;
        const char* restore;  // run in the file's folder
        const char* file;     // what is read afterwards
        const std::vector<std::string>* records;
        const char* other;  // a second name, through which no change is taken
    } cases[] = {
        {"left as it is", "true", "c.btr", &committed, nullptr},
        {"cp -a into another folder", "mkdir o && cp -a c.btr c.btr-journal o/", "o/c.btr",
         &committed, nullptr},
        {"tar into another folder",
         "mkdir o && tar -cf t.tar c.btr c.btr-journal && tar -xf t.tar -C o && rm t.tar",
         "o/c.btr", &committed, nullptr},
        {"cp -a beside it under another name",
         "cp -a c.btr d.btr && cp -a c.btr-journal d.btr-journal", "d.btr", &committed, nullptr},
        {"a backup copied over it", "cp backup.btr c.btr", "c.btr", &backup, nullptr},
        {"a backup written over it", "cat backup.btr > c.btr", "c.btr", &backup, nullptr},
        {"a backup put in its place as a new file", "rm c.btr && cp backup.btr c.btr", "c.btr",
         &backup, nullptr},
        {"a backup put in its place by tar",
         "mkdir b && cp backup.btr b/c.btr && tar -cf t.tar -C b c.btr && rm c.btr && "
         "tar -xf t.tar && rm -r t.tar b",
         "c.btr", &backup, nullptr},
        {"a second name", "ln c.btr l.btr", "c.btr", &committed, "l.btr"},
    };
    for (const int killAt : {2, 3}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", killed at write " + std::to_string(killAt));
            // Each case on its own: a failed step ends that case only.
            [&] {
                const std::string folder = dir_ + "/" + std::to_string(killAt) + "-" +
                                           std::to_string(&k - cases);
                ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                const std::string path = folder + "/c.btr";
                {
                    Client c("maker");
                    ASSERT_EQ(c.create(path), 0);
                    ASSERT_EQ(c.open(path), 0);
                    for (int i = 0; i < 20; ++i) ASSERT_EQ(c.insert(restoreRecord(4 * i)), 0);
                }
                ASSERT_TRUE(testenv::writeFile(folder + "/backup.btr", testenv::readFile(path)));
                {
                    Client c("grower");
                    ASSERT_EQ(c.open(path), 0);
                    for (int i = 20; i < 220; ++i) ASSERT_EQ(c.insert(restoreRecord(4 * i)), 0);
                }
                const int killed = inChild([&] {
                    installSeam(killAt, false, true);
                    Client c("writer");
                    if (c.open(path) != B_OK || c.begin() != B_OK) return 1;
                    for (int i = 0; i < 10; ++i)
                        if (c.insert(restoreRecord(2 + 88 * i)) != B_OK) return 2;
                    return c.end() == B_OK ? 3 : 4;
                });
                ASSERT_EQ(killed, -SIGKILL);
                ASSERT_TRUE(hotJournalBeside(path));
                ASSERT_EQ(std::system(("cd '" + folder + "' && " + k.restore).c_str()), 0);
                const std::string file = folder + "/" + k.file;
                const std::string beside = file.substr(0, file.rfind('/'));
                const std::string journal = file.substr(file.rfind('/') + 1) + "-journal";
                {
                    // A user who may write the file (opening it to read, where it has a second
                    // name).
                    Client c("user");
                    ASSERT_EQ(c.open(file, k.other ? B_MODE_READONLY : B_MODE_NORMAL), 0);
                    const std::vector<std::string> found = c.records();
                    EXPECT_TRUE(found == *k.records)
                        << found.size() << " records: " << join(found).substr(0, 60);
                    EXPECT_FALSE(hotJournalBeside(file)) << "another program would play it back";
                }
                EXPECT_EQ(namesIn(beside).find(journal), std::string::npos) << namesIn(beside);
                if (k.other != nullptr) {
                    const std::string other = folder + "/" + k.other;
                    {
                        Client c("other");
                        EXPECT_EQ(c.open(other), B_ACCESS_DENIED);
                        EXPECT_EQ(c.open(file), B_ACCESS_DENIED);
                        EXPECT_EQ(c.open(other, B_MODE_READONLY), 0);
                        EXPECT_EQ(c.records().size(), k.records->size());
                    }
                    // Opened for writing with one name, then given a second one.
                    Client w("writer");
                    ASSERT_EQ(unlink(other.c_str()), 0);
                    ASSERT_EQ(w.open(file), 0);
                    ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
                    EXPECT_EQ(w.insert(restoreRecord(999)), B_ACCESS_DENIED);
                    ASSERT_EQ(unlink(other.c_str()), 0);
                    EXPECT_EQ(w.insert(restoreRecord(999)), 0);
                } else {
                    Client c("changer");
                    ASSERT_EQ(c.open(file), 0);
                    EXPECT_EQ(c.insert(restoreRecord(999)), 0);
                    EXPECT_EQ(c.records().size(), k.records->size() + 1);
                }
                EXPECT_EQ(namesIn(beside).find(journal), std::string::npos) << namesIn(beside);
                EXPECT_EQ(sqliteIntegrity(file), "ok");
            }();
        }
    }
}

// A journal that a writer of the build before left, killed in its transaction's commit: it
// names its file by inode, birth time and identity, and is played back into that file.
TEST_F(BtrieveStore, AJournalTheBuildBeforeLeftIsPlayedBackIntoItsFile) {
    std::vector<std::string> before;
    for (int i = 0; i < 120; ++i) before.push_back(restoreRecord(4 * i));
    fill(before);
    const int killed = inChild([&] {
        installSeam(2, false, true);
        Client c("writer");
        if (c.open(path_) != B_OK || c.begin() != B_OK) return 1;
        for (int i = 0; i < 10; ++i)
            if (c.insert(restoreRecord(2 + 48 * i)) != B_OK) return 2;
        return c.end() == B_OK ? 3 : 4;
    });
    ASSERT_EQ(killed, -SIGKILL);
    std::string journal = testenv::readFile(path_ + "-journal");
    const std::string file = testenv::readFile(path_);
    struct statx st {};
    ASSERT_EQ(statx(AT_FDCWD, path_.c_str(), 0, STATX_INO | STATX_BTIME, &st), 0);
    ASSERT_GT(journal.size(), 64u);
    ASSERT_GT(file.size(), 64u);
    const bool born = (st.stx_mask & STATX_BTIME) != 0;
    auto put = [&](size_t at, uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i, v >>= 8) journal[at + i] = static_cast<char>(v & 0xff);
    };
    journal.replace(32, 8, "zqjourn1");
    put(40, st.stx_ino, 8);
    put(48, born ? static_cast<uint64_t>(st.stx_btime.tv_sec) : 0, 8);
    put(56, born ? st.stx_btime.tv_nsec : 0, 4);
    journal.replace(60, 4, file.substr(60, 4));  // the identity
    ASSERT_TRUE(testenv::writeFile(path_ + "-journal", journal));
    std::sort(before.begin(), before.end());
    EXPECT_TRUE(contents(path_) == before);
    EXPECT_EQ(namesIn(dir_), "t.btr");
    EXPECT_EQ(sqliteIntegrity(path_), "ok");
}

// A file an earlier build left in the log's mode with its log beside it (its writer killed
// after a commit that only the log holds): a user who may write it takes the log in at its
// open, whether it opens it to read or to write, and reads every committed change; the file
// is then at rest in the rollback journal's mode, nothing beside it.
TEST_F(BtrieveStore, AFileAnEarlierBuildLeftInTheLogsModeWithItsLogIsTakenIn) {
    for (const int16_t mode : {B_MODE_READONLY, B_MODE_NORMAL}) {
        SCOPED_TRACE(mode == B_MODE_READONLY ? "read-only open" : "open");
        fill({"K001-one", "K002-two", "K003-three"});
        leaveInLogMode(path_);
        killedSqliteWriter(path_, "PRAGMA journal_mode = WAL; DELETE FROM zq_records WHERE pos = 2");
        struct stat log {};
        ASSERT_EQ(stat((path_ + "-wal").c_str(), &log), 0);
        ASSERT_GT(log.st_size, 0);
        {
            Client c("user");
            ASSERT_EQ(c.open(path_, mode), 0);
            EXPECT_EQ(join(c.records()), "K001-one/8 K003-three/10");
            EXPECT_EQ(modeOf(path_), "1/1");
            EXPECT_EQ(namesIn(dir_), "t.btr");
        }
        EXPECT_EQ(join(contents(path_)), "K001-one/8 K003-three/10");
    }
}

// A user who may only read a file has it open while its owner's transaction is killed
// with its journal beside the file: the reader waits, then answers that the file is busy
// (84), never "access denied" or "corrupt"; once the owner has opened the file it reads on.
// A file an earlier build left in the log's mode with its log is busy to it the same way.
TEST_F(BtrieveStore, AUserWhoMayOnlyReadFindsAFileAKilledWriterLeftBusyUntilAWriterOpensIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    const testenv::ReadOnlyUser opened(dir_);
    ASSERT_EQ(opened.problem(), "");
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier build's log" : "a killed transaction's journal");
        const std::string folder = dir_ + (earlier ? "/earlier" : "/killed");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), kOwner, kOwner), 0);
        const std::string file = folder + "/f.btr";
        const int made = asUser(kOwner, [&] {
            Client c("owner");
            return c.create(file) | c.open(file) | c.insert("K001-one") | c.insert("K002-two");
        });
        if (made == -1) {
            GTEST_SKIP() << "cannot take another user";
        }
        ASSERT_EQ(made, 0);
        std::unique_ptr<Reader> reader;
        if (!earlier) {
            reader = std::make_unique<Reader>(kReader, file);
            ASSERT_EQ(reader->opened(), "open 0");
            EXPECT_EQ(reader->read(), "count:2");
        }
        const int left = asUser(kOwner, [&] {
            if (earlier) {
                sqlite3* db = nullptr;
                if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
                    sqlite3_exec(db, "PRAGMA journal_mode = WAL; DELETE FROM zq_records WHERE pos = 1",
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
                    return 1;
                _exit(0);
            }
            Client c("owner");
            if (c.open(file) != B_OK || c.begin() != B_OK ||
                c.insert("K003" + std::string(3000, 't')) != B_OK)
                return 1;
            // Its pages go into the file before the commit: the journal is needed.
            for (int i = 0; i < 3000; ++i) {
                char key[8];
                snprintf(key, sizeof key, "%c%03d", 'M' + i / 1000, i % 1000);
                if (c.insert(key + std::string(2000, 'm')) != B_OK) return 2;
            }
            _exit(0);
        });
        ASSERT_EQ(left, 0);
        struct stat st {};
        ASSERT_EQ(stat((file + (earlier ? "-wal" : "-journal")).c_str(), &st), 0);
        const std::string busy = "<" + std::to_string(B_RECORD_LOCKED) + ">";
        if (earlier) {
            reader = std::make_unique<Reader>(kReader, file);
            EXPECT_EQ(reader->opened(), "open " + std::to_string(B_RECORD_LOCKED));
        } else {
            EXPECT_EQ(reader->read(), busy);
        }
        EXPECT_EQ(asUser(kOwner, [&] {
                      Client c("owner");
                      return c.open(file) | c.stop();
                  }),
                  0);
        if (earlier) {
            reader.reset();  // before the next reader's process, which would hold its pipe
            reader = std::make_unique<Reader>(kReader, file);
            EXPECT_EQ(reader->opened(), "open 0");
        }
        EXPECT_EQ(reader->read(), earlier ? "count:1" : "count:2");
        reader.reset();
        EXPECT_EQ(filesAndOwners(folder), "f.btr:" + std::to_string(kOwner));
    }
}
