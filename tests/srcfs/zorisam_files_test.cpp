// Native ISAM files end to end: fs_serve, the ZOR-ISAM driver and the engine, in one
// thread, in two threads and in two processes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_env.h"
#include "zorisam_session.h"

using namespace zsession;

namespace {

// No access or share flag: the tests show this attach refused while the file is open elsewhere,
// and, once granted, refusing every other attach.
constexpr uint16_t kExclusive = 0;

// Keys of the records of a file, in order, from the records "Knnn-...".
std::string keysOf(const std::string& records) {
    std::istringstream in(records);
    std::string record, out;
    while (in >> record) out += (out.empty() ? "" : " ") + record.substr(0, 4);
    return out;
}

// Creates `path`, attaches it shared and writes the records "<key>-r".
FsCode createFilled(const std::string& path, const std::vector<std::string>& keys,
                    uint16_t* h) {
    // The first failing step ends the work and its code comes back; later writes are skipped.
    FsCode code = create(path);
    if (code == 0) code = attach(path, kShared, h);
    for (const std::string& k : keys) {
        if (code != 0) break;
        code = write(*h, FS_INSERT, k + "-r");
    }
    return code;
}

// SetUp stops the test when the driver setup of the fixture's Session failed.
class ZorisamFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(session_.setupCode(), 0); }
    Session session_;
    std::string dir_ = testenv::makeDir("zor");
};

}  // namespace

TEST_F(ZorisamFiles, WrittenRecordsAreReadInEveryModeAndFoundAgainAfterReattach) {
    const std::string path = dir_ + "/a.zor";
    ASSERT_EQ(create(path), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path, kShared, &h), 0);
    // Written out of key order, so the reads below show the index sorting them.
    for (const char* r : {"K030-thirty", "K010-ten", "K050-fifty", "K020-twenty", "K040-forty"})
        ASSERT_EQ(write(h, FS_INSERT, r), 0) << r;

    // Rows run in order on one handle: FS_EQ rewrites only an existing key, FS_FORCE replaces K020
    // and adds K060, and the later FS_EQ on K060 depends on that row.
    struct WriteCase {
        uint16_t mode;
        std::string record;
        FsCode code;
    } writes[] = {
        {FS_INSERT, "K020-again", FS_EDUPLICATE},
        {FS_EQ, "K025-absent", FS_ENOTFOUND},
        {FS_FORCE, "K020-TWENTY", 0},
        {FS_FORCE | FS_SEQLOAD, "K060-sixty", 0},
        {FS_EQ, "K060-SIXTY", 0},
        {FS_INSERT | FS_SEQLOAD, "K070-seventy", 0},
        {FS_INSERT, "K080" + std::string(400, 'x'), FS_ERECSIZE},
        {FS_INSERT, "K0", FS_ERECSIZE},  // shorter than the key: refused before the copy
        {FS_FORCE, "K", FS_ERECSIZE},
    };
    // Against kMaxRecord of 40, the 404-byte record is too long, and "K0" and "K" are shorter than
    // the 4-byte key.
    for (const WriteCase& c : writes) EXPECT_EQ(write(h, c.mode, c.record), c.code) << c.record;

    // Failed reads expect an empty record, as read() keeps nothing unless the code is 0.
    struct ReadCase {
        uint16_t mode;
        const char* key;
        FsCode code;
        const char* record;
    } reads[] = {
        {FS_EQ, "K020", 0, "K020-TWENTY"},  {FS_EQ, "K025", FS_ENOTFOUND, ""},
        {FS_GE, "K025", 0, "K030-thirty"},  {FS_GE, "K030", 0, "K030-thirty"},
        {FS_GT, "K030", 0, "K040-forty"},   {FS_LE, "K035", 0, "K030-thirty"},
        {FS_LE, "K030", 0, "K030-thirty"},  {FS_LT, "K030", 0, "K020-TWENTY"},
        {FS_LT, "K010", FS_EENDOFFILE, ""}, {FS_GE, "K071", FS_ENOTFOUND, ""},
        // A walk from K050 to the end and back.
        {FS_GE, "K050", 0, "K050-fifty"},   {FS_NEXT, "", 0, "K060-SIXTY"},
        {FS_NEXT, "", 0, "K070-seventy"},   {FS_NEXT, "", FS_EENDOFFILE, ""},
        {FS_PREV, "", 0, "K070-seventy"},   {FS_PREV, "", 0, "K060-SIXTY"},
        {FS_CURR, "", 0, "K060-SIXTY"},     {FS_NEXT | FS_LOCK, "", 0, "K070-seventy"},
    };
    // Walk rows use the position the row before left: after FS_NEXT runs off the end, FS_PREV
    // returns K070 itself.
    for (const ReadCase& c : reads) {
        std::string record;
        EXPECT_EQ(read(h, c.mode, c.key, &record), c.code) << c.mode << " " << c.key;
        EXPECT_EQ(record, c.record) << c.mode << " " << c.key;
    }
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);

    EXPECT_EQ(remove(h, FS_EQ, "K050"), 0);
    EXPECT_EQ(remove(h, FS_EQ, "K050"), FS_ENOTFOUND);
    // FS_CURR deletes the record the walk last reached, K070.
    EXPECT_EQ(remove(h, FS_CURR, "K070"), 0);
    ASSERT_EQ(fsDetach(h), 0);

    FsFileInfo fi{};
    int keyLen = 0;
    // create() stored the key length as fixedRecLen, so both read back as 4.
    ASSERT_EQ(info(path, &fi, &keyLen), 0);
    EXPECT_EQ(keyLen, 4);
    EXPECT_EQ(fi.fixedRecLen, 4);
    EXPECT_GE(fi.maxRecLen, kMaxRecord);
    EXPECT_EQ(fi.keyCount, 1);

    // Granted only because the one handle was detached; K050, K070 and the refused records are
    // absent from the listing.
    ASSERT_EQ(attach(path, kExclusive, &h), 0);
    EXPECT_EQ(all(h),
              "K010-ten K020-TWENTY K030-thirty K040-forty K060-SIXTY");
    EXPECT_EQ(fsDetach(h), 0);
}

// Ranges are inclusive and their ends need not exist: K015..K035 removes K020 and K030, while a
// reversed range or one past the end removes nothing yet returns 0.
TEST_F(ZorisamFiles, RangeDeleteRemovesFromKeyThroughSecondKey) {
    const std::string path = dir_ + "/range.zor";
    struct Case {
        const char* from;
        const char* to;
        const char* left;
    } cases[] = {
        {"K020", "K040", "K010 K050"},
        {"K015", "K035", "K010 K040 K050"},
        {"K030", "K030", "K010 K020 K040 K050"},
        {"K040", "K020", "K010 K020 K030 K040 K050"},  // reversed: nothing
        {"K045", "K099", "K010 K020 K030 K040"},        // through the end of the file
        {"K000", "K099", ""},
        {"K060", "K099", "K010 K020 K030 K040 K050"},  // beyond the last record
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to);
        uint16_t h = 0;
        // Creating the same path again on each pass is expected to give back the full five-record
        // file.
        ASSERT_EQ(createFilled(path, {"K010", "K020", "K030", "K040", "K050"}, &h), 0);
        EXPECT_EQ(remove(h, FS_RANGE, c.from, c.to), 0);
        EXPECT_EQ(keysOf(all(h)), c.left);
        ASSERT_EQ(fsDetach(h), 0);
    }
}

TEST_F(ZorisamFiles, AttachRefusesAForeignKeyAndLeavesNothingOpen) {
    const std::string path = dir_ + "/key.zor";
    ASSERT_EQ(create(path), 0);
    uint16_t h = kFsNoHandle;
    // The file holds a 4-byte key, so a 6-byte descriptor gets FS_EBADKEY and another file type
    // gets FS_EFILETYPE.
    EXPECT_EQ(attach(path, kShared, &h, FS_INDEXED, 6), FS_EBADKEY);
    EXPECT_EQ(attach(path, kShared, &h, FS_BINSEQ), FS_EFILETYPE);
    // Nothing stayed open: an exclusive attach succeeds.
    ASSERT_EQ(attach(path, kExclusive, &h), 0);
    EXPECT_EQ(fsDetach(h), 0);
}

TEST_F(ZorisamFiles, TemporaryClearAndRemove) {
    const std::string temp = dir_ + "/temp.zor";
    const std::string kept = dir_ + "/kept.zor";
    ASSERT_EQ(create(temp), 0);
    uint16_t t = 0, k = 0;
    // With FS_TEMPORARY the file is gone once this handle detaches.
    ASSERT_EQ(attach(temp, kShared, &t, FS_TEMPORARY), 0);
    ASSERT_EQ(createFilled(kept, {"K010", "K020"}, &k), 0);
    EXPECT_EQ(named(FS_REMOVE, kept), FS_ELOCKED);  // in use
    EXPECT_EQ(named(FS_CLEAR, kept), FS_ELOCKED);
    EXPECT_EQ(fsDetach(t), 0);
    EXPECT_EQ(named(FS_ACCESS, temp), FS_EFILEABSENT);
    EXPECT_EQ(fsDetach(k), 0);

    // FS_CLEAR keeps the file but empties it; after FS_REMOVE every access, removal or attach
    // reports FS_EFILEABSENT.
    EXPECT_EQ(named(FS_CLEAR, kept), 0);
    ASSERT_EQ(attach(kept, kShared, &k), 0);
    EXPECT_EQ(all(k), "");
    EXPECT_EQ(fsDetach(k), 0);
    EXPECT_EQ(named(FS_REMOVE, kept), 0);
    EXPECT_EQ(named(FS_ACCESS, kept), FS_EFILEABSENT);
    EXPECT_EQ(named(FS_REMOVE, kept), FS_EFILEABSENT);
    uint16_t none = 0;
    EXPECT_EQ(attach(kept, kShared, &none), FS_EFILEABSENT);
}

namespace {

// A thread with its own driver session that runs tasks one at a time, in order.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    // The stop goes through run(), so the worker leaves its loop after clearing that task; join
    // then waits for its Session to quit.
    ~Worker() {
        run([this] { stop_ = true; });
        thread_.join();
    }
    // Blocks until the worker has run the task and cleared task_, so tasks may capture the
    // caller's locals by reference.
    void run(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = std::move(task);
        cv_.notify_all();
        cv_.wait(lock, [this] { return !task_; });
    }

private:
    // Made on the worker thread, the Session gives the driver a second thread with its own setup;
    // tasks run with mutex_ held.
    void loop() {
        Session session;
        EXPECT_EQ(session.setupCode(), 0);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            cv_.wait(lock, [this] { return static_cast<bool>(task_); });
            task_();
            task_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool stop_ = false;
    // Declared last, as members are built in declaration order and loop() needs the others before
    // the thread starts.
    std::thread thread_;
};

}  // namespace

TEST_F(ZorisamFiles, TwoThreadsShareAFileAsTheEngineAllows) {
    const std::string path = dir_ + "/threads.zor";
    uint16_t a = 0;
    ASSERT_EQ(createFilled(path, {"K010", "K020", "K030", "K040", "K050"}, &a), 0);

    Worker other;
    uint16_t b = 0;
    std::string record;
    other.run([&] {
        EXPECT_EQ(attach(path, kExclusive, &b), FS_ELOCKED);  // open here already
        ASSERT_EQ(attach(path, kShared, &b), 0);
    });

    // A record lock refuses other locking reads only.
    ASSERT_EQ(read(a, FS_EQ | FS_LOCK, "K030", &record), 0);
    other.run([&] {
        EXPECT_EQ(read(b, FS_EQ | FS_LOCK, "K030", &record), FS_ELOCKED);
        EXPECT_EQ(read(b, FS_EQ, "K030", &record), 0);
        EXPECT_EQ(record, "K030-r");
        // A range delete stops at a locked record within its range...
        EXPECT_EQ(remove(b, FS_RANGE, "K010", "K040"), FS_ELOCKED);
        // The delete stops at the locked K030, but K010 and K020 stay deleted.
        EXPECT_EQ(keysOf(all(b)), "K030 K040 K050");
    });
    ASSERT_EQ(read(a, FS_EQ | FS_LOCK, "K050", &record), 0);
    other.run([&] {
        // ...and completes when the locked record lies beyond it.
        EXPECT_EQ(remove(b, FS_RANGE, "K031", "K045"), 0);
        // Only K040 lay in K031..K045; the locked K050 lay outside it.
        EXPECT_EQ(keysOf(all(b)), "K030 K050");
    });
    // Releases K050 as well as K030, as the other thread's locking read of K050 shows.
    EXPECT_EQ(fs_serve(FS_UNLOCK, a), 0);
    EXPECT_EQ(fs_serve(FS_UNLOCK, a), 0);  // none held: still success
    // Read at once through the other thread's handle.
    ASSERT_EQ(write(a, FS_INSERT, "K060-a"), 0);
    other.run([&] {
        EXPECT_EQ(read(b, FS_EQ | FS_LOCK, "K050", &record), 0);
        EXPECT_EQ(read(b, FS_EQ, "K060", &record), 0);
        EXPECT_EQ(record, "K060-a");
        EXPECT_EQ(fsDetach(b), 0);
    });
    ASSERT_EQ(fsDetach(a), 0);

    // A file held exclusively is refused to every other attach.
    ASSERT_EQ(attach(path, kExclusive, &a), 0);
    other.run([&] { EXPECT_EQ(attach(path, kShared, &b), FS_ELOCKED); });
    EXPECT_EQ(fsDetach(a), 0);
}

TEST_F(ZorisamFiles, TwoProcessesShareAFileAsTheEngineAllows) {
    const std::string path = dir_ + "/processes.zor";
    uint16_t a = 0;
    ASSERT_EQ(createFilled(path, {"K010", "K020", "K030"}, &a), 0);

    // A helper program with its own session; each reply starts with the code, then a handle or
    // record where there is one.
    testchild::ChildProcess other(SESSION_HELPER_PATH);
    ASSERT_EQ(other.ask("setup"), "0");
    // Bits 0 ask for an exclusive attach, refused while this process has the file open.
    EXPECT_EQ(other.ask("attach " + path + " 0"), "10014 65535");
    const std::string attached = other.ask("attach " + path + " " + std::to_string(kShared));
    ASSERT_EQ(attached.substr(0, 2), "0 ");
    // The helper's handle is kept as text for its later commands.
    const std::string b = attached.substr(2);

    std::string record;
    ASSERT_EQ(read(a, FS_EQ | FS_LOCK, "K020", &record), 0);
    // Modes go to the helper as decimal numbers.
    const std::string lockedEq = std::to_string(FS_EQ | FS_LOCK);
    // Record locks hold across processes: the locking read is refused with no record, while mode 0
    // still reads it.
    EXPECT_EQ(other.ask("read " + b + " " + lockedEq + " K020"), "10014 ");
    EXPECT_EQ(other.ask("read " + b + " 0 K020"), "0 K020-r");
    EXPECT_EQ(fs_serve(FS_UNLOCK, a), 0);
    EXPECT_EQ(other.ask("read " + b + " " + lockedEq + " K020"), "0 K020-r");
    // Now the other process holds the lock.
    EXPECT_EQ(read(a, FS_EQ | FS_LOCK, "K020", &record), FS_ELOCKED);

    EXPECT_EQ(other.ask("write " + b + " " + std::to_string(FS_INSERT) + " K040-p"), "0");
    EXPECT_EQ(read(a, FS_EQ, "K040", &record), 0);
    EXPECT_EQ(record, "K040-p");
    EXPECT_EQ(other.ask("detach " + b), "0");
    ASSERT_EQ(fsDetach(a), 0);

    ASSERT_EQ(attach(path, kExclusive, &a), 0);
    // With the roles reversed, the child gets the same refusal as its exclusive attach at the
    // start.
    EXPECT_EQ(other.ask("attach " + path + " " + std::to_string(kShared)), "10014 65535");
    EXPECT_EQ(fsDetach(a), 0);
    EXPECT_EQ(other.finish(), 0);
}
