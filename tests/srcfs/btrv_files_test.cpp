// Btrieve files end to end: fs_serve, the Btrieve driver and the stand-in record manager
// (found on LD_LIBRARY_PATH under the driver's default bridge name), in one thread.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "btrv_session.h"
#include "test_env.h"

using namespace bsession;

namespace {

// Checks that a file is on disk or gone after remove, a refused create or a temporary detach.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Pads with spaces to width to build fixed-width error fields; text must not be longer than width.
std::string pad(const std::string& text, size_t width) {
    return text + std::string(width - text.size(), ' ');
}

class BtrieveFiles : public ::testing::Test {
protected:
    // Each test starts from a fresh Session, whose setup must return 0, and gets its own directory
    // from makeDir("btr").
    void SetUp() override { ASSERT_EQ(session_.setupCode(), 0); }
    Session session_;
    std::string dir_ = testenv::makeDir("btr");
};

}  // namespace

TEST_F(BtrieveFiles, WrittenRecordsAreReadInEveryModeAndFoundAgainAfterReattach) {
    const std::string path = dir_ + "/a.btr";
    ASSERT_EQ(create(path), 0);
    EXPECT_EQ(create(path), 0) << "a create over an existing file makes it anew";
    uint16_t h = 0;
    // Records are written out of order. Their key is the leading "Knnn", so the reads below return
    // them in key order.
    ASSERT_EQ(attach(path, kShared, &h), 0);
    for (const char* r : {"K030-thirty", "K010-ten", "K050-fifty", "K020-twenty", "K040-forty"})
        ASSERT_EQ(write(h, FS_INSERT, r), 0) << r;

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
        {FS_INSERT, "K08", FS_ERECSIZE},
        {FS_RANGE, "K090-bad", FS_EBADMODE},
    };
    // INSERT fails on an existing key and EQ on a missing one. FORCE inserts or replaces, and EQ
    // replaces an existing record. Adding FS_SEQLOAD still succeeds. "K08" is shorter than a key
    // and gives FS_ERECSIZE, and RANGE is not a write mode.
    for (const WriteCase& c : writes) EXPECT_EQ(write(h, c.mode, c.record), c.code) << c.record;

    struct ReadCase {
        uint16_t mode;
        const char* key;
        FsCode code;
        const char* record;
    } reads[] = {
        {FS_EQ, "K020", 0, "K020-TWENTY"},
        {FS_NEXT, "", 0, "K030-thirty"},
        {FS_PREV, "", 0, "K020-TWENTY"},
        {FS_PREV, "", 0, "K010-ten"},
        {FS_PREV, "", FS_EENDOFFILE, ""},
        {FS_EQ, "K025", FS_ENOTFOUND, ""},
        {FS_GE, "K025", 0, "K030-thirty"},
        {FS_GT, "K030", 0, "K040-forty"},
        {FS_GE, "K071", FS_ENOTFOUND, ""},
        {FS_GT, "K070", FS_ENOTFOUND, ""},
        {FS_GE, "K070", 0, "K070-seventy"},
        {FS_NEXT, "", FS_EENDOFFILE, ""},
        {FS_EQ | FS_LOCK, "K050", 0, "K050-fifty"},
        {FS_CURR, "K050", FS_EBADMODE, ""},
        {FS_SEL, "K050", FS_EIMPLEMENT, ""},
        {FS_RANGE, "K050", FS_EIMPLEMENT, ""},
        {FS_LE, "K050", FS_EBADMODE, ""},
    };
    // NEXT and PREV step from the record read last, so PREV after K010 reaches end of file. GE and
    // GT past the last key give FS_ENOTFOUND, not end of file. CURR and LE are refused as read
    // modes, and SEL and RANGE are not implemented.
    for (const ReadCase& c : reads) {
        std::string record;
        EXPECT_EQ(read(h, c.mode, c.key, &record), c.code) << c.mode << " " << c.key;
        EXPECT_EQ(record, c.record) << c.mode << " " << c.key;
    }
    // Releases the lock taken by the EQ | FS_LOCK read.
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);

    // The current record is the one read last; a delete of it keeps the place for NEXT.
    std::string record;
    ASSERT_EQ(read(h, FS_EQ, "K040", &record), 0);
    // CURR replaces the record read last, found here by EQ on K040.
    EXPECT_EQ(write(h, FS_CURR, "K040-FORTY"), 0);
    ASSERT_EQ(read(h, FS_EQ, "K040", &record), 0);
    EXPECT_EQ(record, "K040-FORTY");
    // A delete by CURR needs no key, and EQ fails on a key already gone. GE is not a delete mode.
    EXPECT_EQ(remove(h, FS_CURR, ""), 0);
    EXPECT_EQ(remove(h, FS_EQ, "K010"), 0);
    EXPECT_EQ(remove(h, FS_EQ, "K010"), FS_ENOTFOUND);
    EXPECT_EQ(remove(h, FS_GE, "K010"), FS_EBADMODE);
    ASSERT_EQ(fsDetach(h), 0);
    // A handle is no longer valid after its detach.
    EXPECT_EQ(fsDetach(h), FS_EUNATTACHED);

    ASSERT_EQ(attach(path, FS_RDACCESS | FS_RDSHARE, &h), 0);
    // all gives the records in key order, joined by spaces. K040 and K010 were deleted above.
    // Under read-only access, writes and deletes give FS_EPERMISSION.
    EXPECT_EQ(all(h), "K020-TWENTY K030-thirty K050-fifty K060-SIXTY K070-seventy");
    EXPECT_EQ(write(h, FS_FORCE, "K099-no"), FS_EPERMISSION);
    EXPECT_EQ(remove(h, FS_EQ, "K020"), FS_EPERMISSION);
    ASSERT_EQ(fsDetach(h), 0);

    // FS_ACCESS checks the file and FS_REMOVE deletes it. After that, both calls and attach give
    // FS_EFILEABSENT.
    EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, path), 0);
    EXPECT_EQ(named(FS_REMOVE, 0, path), 0);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, path), FS_EFILEABSENT);
    EXPECT_EQ(named(FS_REMOVE, 0, path), FS_EFILEABSENT);
    EXPECT_EQ(attach(path, kShared, &h), FS_EFILEABSENT);
}

TEST_F(BtrieveFiles, FilesWithSeveralKeysAreDescribedAndReadByAnyKey) {
    const std::string path = dir_ + "/k.btr";
    ASSERT_EQ(create(path, keyedLayout()), 0);
    FsFileInfo fi{};
    std::vector<FsKeyDesc> keys;
    // info reports what create was given: fixed 16-byte records, three keys with their parts and
    // duplicate flags, and every part of character type.
    ASSERT_EQ(info(path, &fi, &keys), 0);
    EXPECT_EQ(fi.fileType, FS_INDEXED);
    EXPECT_EQ(fi.fixedRecLen, 16);
    EXPECT_EQ(fi.maxRecLen, 16);
    EXPECT_EQ(fi.keyed, 1);
    EXPECT_EQ(fi.transactions, 0);
    ASSERT_EQ(keys.size(), 3u);
    const Layout layout = keyedLayout();
    for (size_t k = 0; k < keys.size(); ++k) {
        EXPECT_EQ(keys[k].partCount, layout.keys[k].partCount) << k;
        EXPECT_EQ(keys[k].dupes, layout.keys[k].dupes) << k;
        for (int p = 0; p < keys[k].partCount; ++p) {
            EXPECT_EQ(keys[k].parts[p].offset, layout.keys[k].parts[p].offset) << k << p;
            EXPECT_EQ(keys[k].parts[p].length, layout.keys[k].parts[p].length) << k << p;
            EXPECT_EQ(keys[k].parts[p].type, FS_CHARACTER) << k << p;
        }
    }

    uint16_t h = 0;
    // The key passed to attach chooses the index through which records are ordered and read.
    ASSERT_EQ(attach(path, kShared, &h, layout.keys[0]), 0);
    for (const char* r : {"A001bb..x1..y1..", "A002aa..x3..y0..", "A003bb..x2..y9..",
                          "A004aa..x0..y5.."})
        ASSERT_EQ(write(h, FS_INSERT, r), 0) << r;
    // A repeated second key is allowed, a repeated third one is not.
    EXPECT_EQ(write(h, FS_INSERT, "A005cc..x1..y1.."), FS_EDUPLICATE);
    ASSERT_EQ(fsDetach(h), 0);

    // Attached by its duplicates key: records of one key value in the order they came; the
    // request key receives each record's key.
    ASSERT_EQ(attach(path, kShared, &h, layout.keys[1]), 0);
    std::string order;
    std::string record;
    std::string found;
    // Each read also copies the record's key into found, 2 bytes here. The loop starts at GE "aa"
    // and follows NEXT until a nonzero status.
    for (FsCode c = read(h, FS_GE, "aa", &record, 2, &found); c == 0;
         c = read(h, FS_NEXT, "", &record, 2, &found))
        order += record.substr(0, 4) + ":" + found + " ";
    // Records with the same value of this key come back in insertion order: A002 before A004, and
    // A001 before A003.
    EXPECT_EQ(order, "A002:aa A004:aa A001:bb A003:bb ");
    // Through this duplicates key, neither EQ nor FORCE replaces the record; both give
    // FS_EDUPLICATE.
    EXPECT_EQ(write(h, FS_EQ, "A001bb..x1..y1.."), FS_EDUPLICATE);
    EXPECT_EQ(write(h, FS_FORCE, "A001bb..x1..y1.."), FS_EDUPLICATE);
    ASSERT_EQ(fsDetach(h), 0);

    // The two-part key: bytes 8-9 then 12-13.
    ASSERT_EQ(attach(path, FS_RDACCESS | FS_RDSHARE, &h, layout.keys[2]), 0);
    order.clear();
    // An empty GE key starts at the lowest value. found joins the two parts, so A004's "x0" and
    // "y5" give "x0y5".
    for (FsCode c = read(h, FS_GE, "", &record, 4, &found); c == 0;
         c = read(h, FS_NEXT, "", &record, 4, &found))
        order += record.substr(0, 4) + ":" + found + " ";
    EXPECT_EQ(order, "A004:x0y5 A001:x1y1 A003:x2y9 A002:x3y0 ");
    ASSERT_EQ(fsDetach(h), 0);

    // A key the file does not have, or one that differs only in allowing duplicates.
    EXPECT_EQ(attach(path, kShared, &h, key({{FS_CHARACTER, 3, 0}})), FS_EKEYDESCRIP);
    EXPECT_EQ(attach(path, kShared, &h, key({{FS_CHARACTER, 4, 0}}, true)), FS_EKEYDESCRIP);
    EXPECT_EQ(attach(path, kShared, &h, layout.keys[0], FS_BINSEQ), FS_EFILETYPE);
    // The failed attaches left nothing open: the file can be made anew at once.
    EXPECT_EQ(named(FS_CLEAR, 1, path), 0);
}

TEST_F(BtrieveFiles, DeletesRangesClearsFilesAndRemovesTemporaryFiles) {
    const std::string path = dir_ + "/r.btr";
    ASSERT_EQ(create(path), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path, kShared, &h), 0);
    for (const char* r : {"aaa1", "abc1", "abd1", "abe1", "b001", "ABD1"})
        ASSERT_EQ(write(h, FS_INSERT, r), 0) << r;
    // The end of a range ignores case: "abd1" lies within "ABD1".
    EXPECT_EQ(remove(h, FS_RANGE, "abc0", "ABD1"), 0);
    // abc1 and abd1 lay within the range and were deleted. ABD1 sorts before the start "abc0", and
    // abe1 lies past the end.
    EXPECT_EQ(all(h), "ABD1 aaa1 abe1 b001");
    // A range whose first key lies beyond its end deletes nothing and keeps no lock.
    EXPECT_EQ(remove(h, FS_RANGE, "abf0", "abf9"), 0);
    EXPECT_EQ(remove(h, FS_RANGE, "zzz0", "zzz9"), 0);
    EXPECT_EQ(all(h), "ABD1 aaa1 abe1 b001");
    ASSERT_EQ(fsDetach(h), 0);

    // Clearing deletes the records (an empty file at once); clearing with bit 0x01 makes
    // the file anew with its description.
    EXPECT_EQ(named(FS_CLEAR, 0, path), 0);
    // Clearing a file that is already empty succeeds again.
    EXPECT_EQ(named(FS_CLEAR, 0, path), 0);
    ASSERT_EQ(attach(path, kShared, &h), 0);
    EXPECT_EQ(all(h), "");
    ASSERT_EQ(write(h, FS_INSERT, "c001"), 0);
    ASSERT_EQ(fsDetach(h), 0);
    // Mode 1 remakes the file from its description. info then reports kKeyLen as the fixed length
    // and the page size as the maximum.
    EXPECT_EQ(named(FS_CLEAR, 1, path), 0);
    FsFileInfo fi{};
    std::vector<FsKeyDesc> keys;
    ASSERT_EQ(info(path, &fi, &keys), 0);
    EXPECT_EQ(fi.fixedRecLen, kKeyLen);
    EXPECT_EQ(fi.maxRecLen, 4096) << "a variable-length file reports its page size";
    ASSERT_EQ(attach(path, kShared, &h), 0);
    EXPECT_EQ(all(h), "");
    ASSERT_EQ(fsDetach(h), 0);

    const std::string temporary = dir_ + "/t.btr";
    ASSERT_EQ(create(temporary), 0);
    // FS_TEMPORARY in the file type makes the detach delete the file.
    ASSERT_EQ(attach(temporary, kShared, &h, plainLayout().keys[0], FS_INDEXED | FS_TEMPORARY),
              0);
    ASSERT_EQ(write(h, FS_INSERT, "t001"), 0);
    ASSERT_EQ(fsDetach(h), 0);
    EXPECT_FALSE(exists(temporary));
}

TEST_F(BtrieveFiles, FailuresReachTheErrorFileWithTheRecordManagersStatus) {
    const std::string path = dir_ + "/e.btr";
    ASSERT_EQ(create(path), 0);
    uint16_t h = 0;
    ASSERT_EQ(attach(path, kShared, &h), 0);
    ASSERT_EQ(write(h, FS_INSERT, "E001"), 0);
    ASSERT_EQ(write(h, FS_INSERT, "E001"), FS_EDUPLICATE);
    // The failed insert leaves two entries: the driver's, then the record manager's.
    const std::vector<std::string> chain = errorChain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].substr(0, 12), "FSI         ");
    // The fields are fixed width: 12 + 32 + 12 + 32 + 6 = 94 characters, the last 6 holding the
    // record manager's status, 5 here. The message starts at offset 94.
    EXPECT_EQ(chain[1].substr(0, 94), pad("Btrieve", 12) + pad(".\\srcfs\\qelmar61 line 1349", 32) +
                                          pad("BTRV", 12) + pad("2: INSERT ", 32) + pad("5", 6));
    EXPECT_EQ(chain[1].substr(94), "Duplicate key value");
    ASSERT_EQ(fsDetach(h), 0);

    // Not a file of the record manager; a name over 83 characters; an absent folder.
    const std::string text = dir_ + "/text.btr";
    ASSERT_TRUE(testenv::writeFile(text, "plain text, not a Btrieve file\n"));
    // A file that is not the record manager's gives FS_EBADFILE. A 90-character name gives
    // FS_EARGUMENT, and a missing folder makes create give FS_EALLOCATE.
    EXPECT_EQ(attach(text, kShared, &h), FS_EBADFILE);
    EXPECT_EQ(named(FS_ACCESS, FS_RDACCESS, dir_ + "/" + std::string(90, 'n')), FS_EARGUMENT);
    EXPECT_EQ(create(dir_ + "/absent/x.btr"), FS_EALLOCATE);

    uint16_t item = 0;
    FsRequest rq;
    rq.driver = kDriver;
    char ext[16] = {};
    // The inquiry goes to the driver named in rq. An item number it does not know gives
    // FS_EARGUMENT.
    EXPECT_EQ(fsInquire(FS_INQ_DEFEXT, &rq, ext), 0);
    EXPECT_STREQ(ext, ".btr");
    EXPECT_EQ(fsInquire(FS_INQ_VERSION, &rq, &item), 0);
    EXPECT_EQ(item, 100);
    EXPECT_EQ(fsInquire(13, &rq, &item), FS_EARGUMENT);
}

// A key that no record of the file could hold whole is refused when the file is made,
// with the record manager's reason, and nothing is made; a key as long as the record is
// not (and takes its records).
TEST_F(BtrieveFiles, AKeyLongerThanTheRecordIsRefusedAtCreate) {
    struct Case {
        const char* name;
        FsKeyDesc primary;
        FsKeyDesc second;
        const char* reason;  // null: made
    };
    // plain is a 4-byte key at offset 0, used as the other key when the primary is the one under
    // test.
    const FsKeyDesc plain = key({{FS_CHARACTER, 4, 0}});
    const std::vector<Case> cases = {
        {"parts that overlap", key({{FS_CHARACTER, 6, 0}, {FS_CHARACTER, 6, 2}}), plain,
         "Invalid key length"},
        {"a second key past the end", plain, key({{FS_CHARACTER, 4, 6}}, true),
         "Invalid key position"},
        {"a part past the end", key({{FS_CHARACTER, 2, 0}, {FS_CHARACTER, 2, 7}}), plain,
         "Invalid key position"},
        {"as long as the record", key({{FS_CHARACTER, 4, 4}, {FS_CHARACTER, 4, 0}}), plain,
         nullptr},
    };
    // With 8-byte records, the parts 6 + 6 = 12 exceed the record. 6 + 4 = 10 and 7 + 2 = 9 end
    // past byte 8. 4 bytes at 4 plus 4 at 0 cover exactly 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name + ".btr";
        // Records of 8 bytes, or up to 40 with 8 fixed: the fixed length is what counts.
        for (uint16_t most : {8, 40}) {
            const FsCode made = create(path, Layout{8, most, {c.primary, c.second}});
            if (c.reason == nullptr) {
                ASSERT_EQ(made, 0);
                uint16_t h = 0;
                ASSERT_EQ(attach(path, kShared, &h, c.primary), 0);
                EXPECT_EQ(write(h, FS_INSERT, "ABCDEFGH"), 0);
                std::string record;
                std::string found;
                EXPECT_EQ(read(h, FS_GE, "", &record, 8, &found), 0);
                // The primary takes bytes 4-7 and then 0-3, so "ABCDEFGH" gives EFGH followed by
                // ABCD.
                EXPECT_EQ(record + " " + found, "ABCDEFGH EFGHABCD");
                ASSERT_EQ(fsDetach(h), 0);
                ASSERT_EQ(named(FS_REMOVE, 0, path), 0);
                continue;
            }
            EXPECT_EQ(made, FS_EKEYDESCRIP);
            const std::vector<std::string> chain = errorChain();
            ASSERT_EQ(chain.size(), 2u);
            EXPECT_EQ(chain[1].substr(94), c.reason);
            // A refused create leaves no file, so each round starts with none.
            EXPECT_FALSE(exists(path));
        }
    }
}

TEST_F(BtrieveFiles, ANewFileGetsThePageSizeThatWastesLeastAndOneSegmentPerKeyPart) {
    struct Case {
        uint16_t recordLength;
        FsKeyDesc key;
        FsCode code;
        uint16_t pageSize;
        std::vector<uint16_t> flags;  // of the segments
    } cases[] = {
        {100, key({{FS_CHARACTER, 10, 0}}), 0, 1536, {0x102}},
        {200, key({{FS_CHARACTER, 10, 0}}), 0, 1024, {0x102}},
        {4080, key({{FS_CHARACTER, 10, 0}}, true), 0, 4096, {0x103}},
        {4082, key({{FS_CHARACTER, 10, 0}}, true), FS_ERECSIZE, 0, {}},
        {100, key({{FS_CHARACTER, 4, 0}, {FS_CHARACTER, 6, 20}}), 0, 1536, {0x112, 0x102}},
        {300, key({{FS_CHARACTER, 248, 0}}), FS_EKEYDESCRIP, 0, {}},
        {300, key({{1, 4, 0}}), FS_EIMPLEMENT, 0, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string path = dir_ + "/p" + std::to_string(n++) + ".btr";
        // A 100-byte record gets 1536-byte pages and a 200-byte record 1024. A 4080-byte record
        // still fits 4096, while 4082 gives FS_ERECSIZE. A 248-byte key is refused, and a key type
        // other than character is not implemented.
        EXPECT_EQ(create(path, Layout{c.recordLength, c.recordLength, {c.key}}), c.code);
        if (c.code != 0) continue;
        DirectClient client(path);
        const std::string spec = client.stat();
        // stat gives 16 bytes of file spec plus 16 per key segment, so a two-part key gives 48
        // bytes.
        ASSERT_EQ(spec.size(), 16 * (c.flags.size() + 1));
        EXPECT_EQ(btrvGet16(spec.data() + kBtrvSpecRecordLength), c.recordLength);
        EXPECT_EQ(btrvGet16(spec.data() + kBtrvSpecPageSize), c.pageSize);
        // The file flags are 0x20 in every case. Segments get 0x102, or 0x103 when duplicates are
        // allowed, with 0x10 added to a part followed by another.
        EXPECT_EQ(btrvGet16(spec.data() + kBtrvSpecFlags), 0x20);
        for (size_t i = 0; i < c.flags.size(); ++i)
            EXPECT_EQ(btrvGet16(spec.data() + 16 * (i + 1) + kBtrvSegFlags), c.flags[i]) << i;
    }
}

// A file of variable-length records of the first earlier layout: one slot of 8 + page size
// bytes per record. It is read as it stands, and carried over into the store (an SQLite
// database at the same path) when it is first opened for writing.
TEST_F(BtrieveFiles, AFileOfTheEarlierLayoutIsReadAndCarriedOverIntoTheStore) {
    const std::string path = dir_ + "/old.btr";
    ASSERT_EQ(create(path), 0);
    std::string spec = DirectClient(path).stat();
    ASSERT_GE(spec.size(), 32u);
    // Slot size depends on the page size the record manager picks, so the spec is taken from a
    // file made by create.
    const unsigned pageSize = btrvGet16(spec.data() + kBtrvSpecPageSize);
    ASSERT_GE(pageSize, 512u);
    // The 4096-byte header holds the 8-byte signature, the next serial at byte 16, the slot count
    // at 20, the spec length at 24 and the spec from byte 32.
    std::string header(4096, '\0');
    header.replace(0, 8, "ZQBTRV01");
    header[16] = 3;  // next serial
    header[20] = 2;  // slots
    header[24] = static_cast<char>(spec.size());
    header.replace(32, spec.size(), spec);
    std::string bytes = header;
    uint8_t serial = 1;
    for (const std::string record : {"K001-one", "K002-two"}) {
        // Each slot has 8 bytes of header: a 1 at byte 0, the record length at 2 and the serial at
        // 4. Page-size bytes of record data follow.
        std::string slot(8 + pageSize, '\0');
        slot[0] = 1;
        slot[2] = static_cast<char>(record.size());
        slot[4] = static_cast<char>(serial++);
        slot.replace(8, record.size(), record);
        bytes += slot;
    }
    ASSERT_TRUE(testenv::writeFile(path, bytes));

    uint16_t h = 0;
    // Without write access the old layout is read in place.
    ASSERT_EQ(attach(path, FS_RDACCESS | FS_RDSHARE | FS_WRSHARE, &h), 0);
    EXPECT_EQ(all(h), "K001-one K002-two");
    ASSERT_EQ(fsDetach(h), 0);
    EXPECT_EQ(testenv::readFile(path), bytes) << "reading changes nothing";

    // Write access converts the file into the store at the same path, with its records kept in key
    // order.
    ASSERT_EQ(attach(path, kShared, &h), 0);
    EXPECT_EQ(testenv::readFile(path).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(all(h), "K001-one K002-two");
    ASSERT_EQ(write(h, FS_INSERT, "K003-three"), 0);
    // FORCE replaces K001 in the converted store, so the new and the carried-over records both
    // take writes.
    ASSERT_EQ(write(h, FS_FORCE, "K001-ONE"), 0);
    EXPECT_EQ(all(h), "K001-ONE K002-two K003-three");
    ASSERT_EQ(fsDetach(h), 0);
}
