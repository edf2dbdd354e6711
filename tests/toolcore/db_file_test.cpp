/*
 * Tests the driver list and the DbFile wrapper against the in-memory driver that memdrv installs:
 * choosing and connecting drivers, building file paths, collecting error texts, and opening,
 * reading, writing, deleting, closing and scanning key ranges. The fixture resets and installs
 * memdrv before it builds the driver list and initialises the DbFile, and frees both afterwards.
 * Most tests first call connected() so the DbFile is bound to a connected ZOR-ISAM entry. Queued
 * messages are read back with drainMessages and compared exactly, and TearDown drains any left
 * over so none reach the next test. memdrv::settings injects failures and memdrv::counters counts
 * driver calls.
 */
#include "toolcore/db_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mem_driver.h"
#include "srcfs/fsi.h"
#include "toolcore/messages.h"

namespace {

// Pops every queued message text in order and leaves the queue empty, which later checks for an
// empty result rely on.
std::vector<std::string> drainMessages() {
    std::vector<std::string> texts;
    while (auto text = popMessage()) texts.push_back(*text);
    return texts;
}

class DbFileTest : public ::testing::Test {
protected:
    // memdrv is reset and installed before the list is built, the same order ConnectFailures
    // repeats for each case.
    void SetUp() override {
        memdrv::reset();
        memdrv::install();
        driverListInit(list);
        dbInit(d);
    }
    // The DbFile goes first because it holds a pointer to an entry of the list, set by
    // dbSetDriver. Messages left by a failing test are drained here.
    void TearDown() override {
        dbFree(d);
        driverListFree(list);
        drainMessages();
    }
    // Looks up ZOR-ISAM by its exact name, connects it and binds it to d. The entry is returned so
    // tests can change its fields, such as usesExtension.
    DriverEntry* connected() {
        DriverEntry* entry = driverListGet(list, "ZOR-ISAM");
        EXPECT_NE(entry, nullptr);
        EXPECT_EQ(driverConnect(*entry), 0);
        dbSetDriver(d, entry);
        return entry;
    }
    DriverList list;
    DbFile d;
};

}  // namespace

// With FSIDEFAULT unset, a null type gives ZOR-ISAM. Names match case-sensitively, so btrieve and
// Btrieve are separate entries. Setting FSIDEFAULT makes a null type pick Btrieve.
TEST_F(DbFileTest, DefaultTypeAndExactNames) {
    unsetenv("FSIDEFAULT");
    DriverEntry* byDefault = driverListGet(list, nullptr);
    ASSERT_NE(byDefault, nullptr);
    EXPECT_STREQ(byDefault->typeName, "ZOR-ISAM");
    EXPECT_EQ(driverListGet(list, "ZOR-ISAM"), byDefault);
    DriverEntry* lower = driverListGet(list, "btrieve");
    DriverEntry* upper = driverListGet(list, "Btrieve");
    EXPECT_NE(lower, upper);
    EXPECT_STREQ(upper->request.driver, "Btrieve");

    // The list was built before this setenv, yet the lookup follows the new value, so the variable
    // is read when driverListGet runs.
    setenv("FSIDEFAULT", "Btrieve", 1);
    EXPECT_EQ(driverListGet(list, nullptr), upper);
}

// setups stays at 1 after the second driverConnect, so only the first call ran the driver's setup
// on the already connected entry. inquiries is expected at 2.
TEST_F(DbFileTest, ConnectsOnce) {
    DriverEntry* entry = connected();
    EXPECT_EQ(driverConnect(*entry), 0);
    EXPECT_EQ(memdrv::counters.setups, 1);
    EXPECT_EQ(memdrv::counters.inquiries, 2);
    EXPECT_EQ(entry->usesExtension, 1);
    EXPECT_STREQ(entry->defaultExt, ".zor");
    EXPECT_EQ(entry->connected, 1);
}

// Each case rebuilds the list from a freshly reset memdrv with its own setup and inquire codes,
// and expects exactly one message. An unknown type, including the 20-character name, gets no entry
// and only a "No driver" message. A known type whose connect fails returns -1 and stays
// unconnected.
TEST_F(DbFileTest, ConnectFailures) {
    std::string longName(20, 'X');
    struct Case {
        std::string type;
        std::uint16_t setupCode, inquireCode;
        std::string message;
    } cases[] = {
        {"C-ISAM", 0, 0, "No driver for file type C-ISAM."},
        {"btrieve", 0, 0, "Cannot connect to btrieve driver; Error code 10005."},
        {"ZOR-ISAM", FS_EMAXUSERS, 0, "Cannot connect to ZOR-ISAM driver; Error code 10095."},
        {"ZOR-ISAM", FS_ENODRIVER, 0, "No driver for file type ZOR-ISAM."},
        {"ZOR-ISAM", 0, FS_EBROKEN,
         "Cannot inquire ZOR-ISAM driver; FS_EBROKEN: Driver has malfunctioned."},
        {longName, 0, 0, "No driver for file type " + longName + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The old list is freed before memdrv is reset. The codes are set after install and before
        // driverListInit, so the lookup and connect of this case run with them.
        driverListFree(list);
        memdrv::reset();
        memdrv::install();
        memdrv::settings.setupCode = c.setupCode;
        memdrv::settings.inquireCode = c.inquireCode;
        driverListInit(list);
        DriverEntry* entry = driverListGet(list, c.type.c_str());
        // A null entry is an expected outcome: the unknown-type cases reach only the message
        // check.
        if (entry != nullptr) {
            EXPECT_EQ(driverConnect(*entry), -1);
            EXPECT_EQ(entry->connected, 0);
        }
        EXPECT_EQ(drainMessages(), std::vector<std::string>{c.message});
    }
}

TEST_F(DbFileTest, PathBuilding) {
    DriverEntry* entry = connected();
    struct Case {
        const char* prefix;
        const char* name;
        std::uint16_t usesExtension;
        const char* path;
    } cases[] = {
        {"out/", "cust", 1, "out/cust.zor"},
        {"out/", "cust.dat", 1, "out/cust.dat"},
        {"", "cust", 1, "cust.zor"},
        {"./my.dir/", "cust", 1, "./my.dir/cust.zor"},
        {"", "../x/cust", 1, "../x/cust.zor"},
        {"", ".hidden", 1, ".hidden"},
        {"", "a.b/c.tar.gz", 0, "a.b/c"},
        {"my.dir/", "cust", 0, "my.dir/cust"},
        {"", "127.0.0.1:cust", 1, "127.0.0.1:cust.zor"},  // a host's dots are not the file's
        {"", "\\\\srv.lan\\cust", 0, "\\\\srv.lan\\cust"},
        {"", "/data/x.y:cust", 1, "/data/x.y:cust"},  // a local path: its colon is no prefix
    };
    for (const auto& c : cases) {
        entry->usesExtension = c.usesExtension;
        ASSERT_EQ(dbSetPrefix(d, c.prefix), 0);
        ASSERT_EQ(dbSetName(d, c.name), 0);
        ASSERT_EQ(dbBuildPath(d), 0);
        EXPECT_STREQ(d.path.data, c.path);
        // The built path is also handed to the driver: its request buffer points at d.path's
        // storage and nameLen holds the path's length.
        EXPECT_EQ(entry->request.buffer, d.path.data);
        EXPECT_EQ(entry->nameLen, std::strlen(c.path));
    }
}

// Code 0 clears the text and reports nothing left. Each case then chains ownRecords detail records
// under the failure. The joined text is the main text, then at most two details, newest first, in
// brackets.
TEST_F(DbFileTest, CollectsUpToThreeTexts) {
    connected();
    char text[kErrorTextSize] = "stale";
    EXPECT_EQ(collectFsErrors(0, text), 0);
    EXPECT_STREQ(text, "");

    const std::string first = "FS_EFILEABSENT: File does not exist";
    struct Case {
        int ownRecords;
        int read;
        std::string joined;
    } cases[] = {
        {0, 1, first},
        {1, 2, first + ".\n[driver detail 10060]"},
        {2, 3, first + ".\n[driver detail 10061; driver detail 10060]"},
        {3, 3, first + ".\n[driver detail 10062; driver detail 10061]"},
    };
    for (const auto& c : cases) {
        memdrv::settings.extraErrors = c.ownRecords;
        EXPECT_EQ(dbSetName(d, "absent"), 0);
        ASSERT_EQ(dbOpen(d, FS_RDACCESS), -1);
        EXPECT_EQ(d.error, FS_EFILEABSENT);
        EXPECT_EQ(d.errorText, c.joined);
        // What was not read stays on the stack: the fourth record of a chain of four.
        EXPECT_EQ(collectFsErrors(d.error, text), c.ownRecords + 1 - c.read);
        // Worked case: four records (the main one plus three details), three read, so one stays
        // and its text is the oldest detail, 10060.
        if (c.ownRecords == 3) {
            EXPECT_STREQ(text, "driver detail 10060");
        }
    }
    EXPECT_TRUE(drainMessages().empty());
}

TEST_F(DbFileTest, DescribeAndRefuseFilesThatAreNotIndexed) {
    connected();
    memdrv::addFile("notes.zor", 4, 80, {}, FS_TEXTSEQ);
    memdrv::addFile("cust.zor", 4, 12, {"A001hello!!!"});
    struct Case {
        const char* name;
        int result;
        std::vector<std::string> messages;
    } cases[] = {
        {"cust", 0, {}},
        {"notes", -1, {"Cannot process notes; Not an Isam file."}},
        // The message names the file the driver looked for.
        {"absent", -1, {"Error analysing absent.zor; FS_EFILEABSENT: File does not exist."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dbSetName(d, c.name), 0);
        EXPECT_EQ(dbCheckIndexed(d), c.result) << c.name;
        EXPECT_EQ(drainMessages(), c.messages) << c.name;
    }
    EXPECT_EQ(dbSetName(d, "cust"), 0);
    ASSERT_EQ(dbCheckIndexed(d), 0);
    EXPECT_EQ(d.info.maxRecLen, 12);
    ASSERT_NE(d.keys[0], nullptr);
    EXPECT_EQ(d.keys[0]->parts[0].length, 4);
}

// d's key and record description is filled in by hand, as a create needs it, before opening with
// kDbCreateIfAbsent. The absent file is created once and the write mode becomes FS_INSERT. A
// second open finds the file, creates nothing and switches to FS_FORCE.
TEST_F(DbFileTest, OpenCreatesAnAbsentFileForInserts) {
    connected();
    FsKeyDesc key{};
    key.partCount = 1;
    key.parts[0] = FsKeyPart{FS_CHARACTER, 4, 0};
    // d.keys points at a descriptor on this test's stack, so that descriptor must outlive every
    // use of d here.
    d.keys[0] = &key;
    d.info.maxRecLen = 12;
    d.info.keyCount = 1;
    EXPECT_EQ(dbSetName(d, "fresh"), 0);
    ASSERT_EQ(dbOpen(d, kDbCreateIfAbsent | FS_RDACCESS | FS_WRACCESS), 0);
    EXPECT_EQ(d.writeMode, FS_INSERT);
    EXPECT_EQ(memdrv::counters.creates, 1);
    EXPECT_EQ(memdrv::files.count("fresh.zor"), 1u);
    // By the end of the first open, two attaches with read and write access are counted.
    EXPECT_EQ(memdrv::counters.attachBits,
              (std::vector<std::uint16_t>{FS_RDACCESS | FS_WRACCESS, FS_RDACCESS | FS_WRACCESS}));
    ASSERT_EQ(dbClose(d, 0), 0);
    EXPECT_EQ(d.fsHandle, kFsNoHandle);

    ASSERT_EQ(dbOpen(d, kDbCreateIfAbsent | FS_RDACCESS | FS_WRACCESS), 0);
    EXPECT_EQ(d.writeMode, FS_FORCE);
    EXPECT_EQ(memdrv::counters.creates, 1);
    ASSERT_EQ(dbClose(d, 0), 0);

    // Without the create bit an absent file stays absent.
    EXPECT_EQ(dbSetName(d, "other"), 0);
    EXPECT_EQ(dbOpen(d, FS_RDACCESS | FS_WRACCESS), -1);
    EXPECT_EQ(d.error, FS_EFILEABSENT);
    EXPECT_EQ(memdrv::files.count("other.zor"), 0u);
    EXPECT_TRUE(drainMessages().empty());
}

// Write, delete and keyed reads on a file with transactions turned on. dbDelete returns 0 for an
// absent record but leaves FS_ENOTFOUND in d.error. dbRead returns the record length and copies
// the found key into d.key. A failed write queues one message and rolls back, and dbClose commits
// and detaches.
TEST_F(DbFileTest, RecordServices) {
    connected();
    memdrv::addFile("cust.zor", 4, 12, {"A001hello!!!"}).info.transactions = 1;
    EXPECT_EQ(dbSetName(d, "cust"), 0);
    ASSERT_EQ(dbOpen(d, FS_RDACCESS | FS_WRACCESS), 0);

    char record[13] = "B002world???";
    ASSERT_EQ(dbWrite(d, record, 12), 0);
    // FS_EQ makes the delete look the record up by an exact key match.
    d.writeMode = FS_EQ;
    char absent[13] = "Z999";
    EXPECT_EQ(dbDelete(d, absent, 4), 0);  // an absent record counts as deleted
    EXPECT_EQ(d.error, FS_ENOTFOUND);
    ASSERT_EQ(dbDelete(d, record, 12), 0);
    EXPECT_EQ(memdrv::files["cust.zor"].records.size(), 1u);

    char buffer[12];
    d.readMode = FS_GE;
    // An all-zero key with FS_GE finds the lowest key, A001, because B002 has just been deleted.
    std::memset(d.key, 0, 4);  // the search key
    EXPECT_EQ(dbRead(d, buffer, sizeof buffer), 12);
    EXPECT_EQ(std::string(buffer, 12), "A001hello!!!");
    EXPECT_EQ(std::string(d.key, 4), "A001");
    d.readMode = FS_NEXT;
    // FS_NEXT after the only record fails with FS_EENDOFFILE and queues no message.
    EXPECT_EQ(dbRead(d, buffer, sizeof buffer), -1);
    EXPECT_EQ(d.error, FS_EENDOFFILE);
    EXPECT_TRUE(drainMessages().empty());

    // A failed write is reported and rolls the transaction back.
    memdrv::settings.failWriteAt = memdrv::counters.writes + 1;
    d.writeMode = FS_FORCE;
    EXPECT_EQ(dbWrite(d, record, 12), -1);
    EXPECT_EQ(drainMessages(),
              std::vector<std::string>{"Error writing cust; FS_EWRITE: Error writing record."});
    EXPECT_EQ(memdrv::counters.rolls, 1);

    // Closing commits the writes made since.
    ASSERT_EQ(dbWrite(d, record, 12), 0);
    ASSERT_EQ(dbClose(d, 0), 0);
    EXPECT_EQ(memdrv::counters.commits, 1);
    EXPECT_EQ(memdrv::counters.detaches, 1);
}

// dbClose of a file never opened detaches nothing but still frees the owned key descriptions and
// nulls the pointers into them. Ownership follows keysOwned, not info.keyCount, so both owned
// slots are cleared although keyCount says 1.
TEST_F(DbFileTest, CloseOfAFileNotAttachedOnlyReleasesOwnedKeys) {
    connected();
    d.ownedKeys.resize(2);
    d.keys[0] = &d.ownedKeys[0].desc;
    d.keys[1] = &d.ownedKeys[1].desc;
    d.keysOwned = 1;
    d.info.keyCount = 1;  // as an attach may leave it: the count says nothing of ownership
    EXPECT_EQ(dbClose(d, 0), 0);
    EXPECT_EQ(d.keysOwned, 0);
    EXPECT_TRUE(d.ownedKeys.empty());
    EXPECT_EQ(d.keys[0], nullptr);
    EXPECT_EQ(d.keys[1], nullptr);
    EXPECT_EQ(memdrv::counters.detaches, 0);
}

// Each case makes one driver call fail with FS_ELOCKED and expects exactly its message. The member
// pointer picks the Settings field that gets the code, and whatever fails, the file ends up
// detached.
TEST_F(DbFileTest, FailuresOfDeleteCommitRollbackAndClose) {
    connected();
    struct Case {
        const char* what;
        std::uint16_t memdrv::Settings::*code;
        int rollBack;  // how the file is closed
        std::string message;
    } cases[] = {
        {"delete", &memdrv::Settings::failDeleteCode, 0,
         "Error deleting cust; FS_ELOCKED: Record or file is locked."},
        {"commit", &memdrv::Settings::failCommitCode, 0,
         "Error commiting transaction; FS_ELOCKED: Record or file is locked."},
        {"rollback", &memdrv::Settings::failRollCode, 1,
         "Error rolling back transaction; FS_ELOCKED: Record or file is locked."},
        {"close", &memdrv::Settings::failDetachCode, 0,
         "Error closing cust; FS_ELOCKED: Record or file is locked."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memdrv::files.clear();
        memdrv::addFile("cust.zor", 4, 12, {"A001hello!!!"}).info.transactions = 1;
        // Settings are cleared after addFile and before the open, so only this case's failure is
        // armed.
        memdrv::settings = memdrv::Settings{};
        memdrv::settings.*c.code = FS_ELOCKED;
        EXPECT_EQ(dbSetName(d, "cust"), 0);
        ASSERT_EQ(dbOpen(d, FS_RDACCESS | FS_WRACCESS), 0);
        char record[13] = "A001hello!!!";
        d.writeMode = FS_FORCE;
        ASSERT_EQ(dbWrite(d, record, 12), 0);  // the file takes part in a transaction
        d.writeMode = FS_EQ;
        int deleted = dbDelete(d, record, 12);
        // rollBack 1 makes the close roll back, the path the rollback case needs. The other cases
        // commit on close.
        int closed = dbClose(d, c.rollBack);
        EXPECT_TRUE(deleted == -1 || closed == -1);
        EXPECT_EQ(d.fsHandle, kFsNoHandle);  // detached whatever failed
        EXPECT_EQ(drainMessages(), std::vector<std::string>{c.message});
    }
}

// dbScanRange hands records from start to end key inclusive, passing each record's length to the
// callback; a false return stops the scan. A null or empty key leaves that side open. Worked case:
// start "A" becomes A 00 and end "A" becomes A FF, so A\0, A0 and A\xFF are in range but @Z and B0
// are not. The result tells a failed first read from a later one, and either queues one message.
TEST_F(DbFileTest, ScansAKeyRange) {
    connected();
    // Two-byte keys: the start key is padded with zero bytes, the end key with 0xFF bytes.
    const std::vector<std::string> all = {"@Zx", std::string("A\0q", 3), "A0xxxx", "A\xFFyy",
                                          "B0z", "C1zzz"};
    const std::string readFailure = "Error reading keys; FS_EREAD: Error reading record.";
    struct Case {
        const char* start;
        const char* end;
        int stopAt;      // onRecord asks to stop at this record (0: never)
        int failReadAt;  // this read of the scan fails (0: none)
        std::vector<std::string> handed;
        DbScanEnd result;
        bool failureShown;
    } cases[] = {
        {nullptr, nullptr, 0, 0, all, DbScanEnd::Finished, false},
        {"A", "A", 0, 0, {all[1], all[2], all[3]}, DbScanEnd::Finished, false},
        {"A1", "B0", 0, 0, {all[3], all[4]}, DbScanEnd::Finished, false},
        {"", "", 0, 0, all, DbScanEnd::Finished, false},
        {"C2", nullptr, 0, 0, {}, DbScanEnd::Finished, false},  // nothing from the start on
        {"B", "A", 0, 0, {}, DbScanEnd::Finished, false},       // the end below the start
        {nullptr, nullptr, 2, 0, {all[0], all[1]}, DbScanEnd::Stopped, false},
        {nullptr, nullptr, 0, 1, {}, DbScanEnd::FirstReadFailed, true},
        {nullptr, nullptr, 0, 3, {all[0], all[1]}, DbScanEnd::ReadFailed, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        memdrv::reset();
        memdrv::addFile("keys.zor", 2, 6, all);
        ASSERT_EQ(dbSetName(d, "keys"), 0);
        ASSERT_EQ(dbOpen(d, FS_RDACCESS), 0);
        // failReadAt counts reads absolutely, so the case's offset is added to the reads counted
        // so far.
        memdrv::settings.failReadAt = c.failReadAt != 0 ? memdrv::counters.reads + c.failReadAt : 0;
        char buffer[8];
        std::memset(buffer, '?', sizeof buffer);  // zeroed by the scan
        std::vector<std::string> handed;
        const DbScanEnd result = dbScanRange(d, buffer, 7, c.start, c.end, [&](int length) {
            handed.emplace_back(buffer, std::size_t(length));
            // Returns false once the number of handed records reaches stopAt. stopAt 0 never
            // matches, so those scans run to the end.
            return int(handed.size()) != c.stopAt;
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(handed, c.handed);
        const std::vector<std::string> none;
        EXPECT_EQ(drainMessages(), c.failureShown ? std::vector<std::string>{readFailure} : none);
        // Each case closes the file before the next one resets memdrv and opens it again.
        ASSERT_EQ(dbClose(d, 0), 0);
    }
}
