// Btrieve files through the programs: dranit exports a Btrieve file of several keys, the
// tool core imports the archive into a new Btrieve file, and the new file exports to the
// same bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "btrv_session.h"
#include "section_runs.h"
#include "test_env.h"
#include "toolcore/messages.h"

using namespace bsession;

namespace {

// Output and errors are appended to dranit.out, so a failing assertion can print every run made so
// far. Input comes from /dev/null, so the program never waits on the terminal. A run that does not
// exit normally gives -1.
int runDranit(const std::string& arguments) {
    const std::string command =
        std::string(DRANIT_PROGRAM) + " " + arguments + " >>dranit.out 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Imports every section of `archive` into Btrieve files in `folder`.
std::vector<int> importArchive(const char* archive, const char* folder) {
    // If the Btrieve entry is missing or will not connect, this returns an empty vector, which
    // fails any comparison with an expected count.
    DriverList list;
    driverListInit(list);
    DriverEntry* entry = driverListGet(list, "Btrieve");
    std::vector<int> results;
    if (entry != nullptr && driverConnect(*entry) == 0) {
        DbFile d;
        dbInit(d);
        dbSetDriver(d, entry);
        SeqFile f;
        seqInit(f);
        ToolOptions options;
        // importEvery gives one value per section, and the tests compare it with that section's
        // record count. The file and the database are freed whether or not the open succeeded.
        if (seqOpen(f, archive, "rb").code() == 0) results = importEvery(f, d, options, folder);
        seqFree(f);
        dbFree(d);
    }
    driverListFree(list);
    return results;
}

// The records of the one section of an archive, as the archive holds them.
std::vector<std::string> sectionRecords(const std::string& archive) {
    std::vector<std::string> records;
    SeqFile f;
    seqInit(f);
    SeqHeader h;
    // The key definitions are read into a throwaway value, only to move past them to the first
    // record. Any failure ends the list with whatever was read before it.
    if (seqOpen(f, archive.c_str(), "rb").code() == 0 && seqReadHeader(f, h).code() == 0) {
        bool read = true;
        for (int i = 0; read && i < h.keyCount; ++i) {
            OwnedKeyDesc key;
            read = seqReadKeyDef(f, key).code() == 0;
        }
        // The record is copied with its explicit length, so embedded NULs, like the one in the
        // C005 record, are kept.
        while (read && seqReadRecord(f, h.maxRecLen).code() == 0)
            records.emplace_back(f.record.data, size_t(f.record.length));
    }
    seqFree(f);
    return records;
}

// The records of a Btrieve file along the primary key `primary`, each read with its key
// in a buffer of its own.
std::vector<std::string> fileRecords(const std::string& path, const FsKeyDesc& primary) {
    std::vector<std::string> records;
    Session session;
    uint16_t h = 0;
    // A failed attach returns one marker element rather than an empty list, so it can never pass
    // as the empty file that delete mode expects.
    if (session.setupCode() != 0 || attach(path, FS_RDACCESS | FS_RDSHARE, &h, primary) != 0)
        return {"<not attached>"};
    std::string record;
    std::string found;
    // The key length is the sum of the primary key's parts; for "backwards" that is 2 + 2 = 4.
    // Passing found gives the key a buffer of its own, so the record is not overwritten by the
    // key.
    const uint16_t length = static_cast<uint16_t>(keyLength(primary));
    // FS_GE with an empty key starts at the lowest key, and FS_NEXT carries on until the first
    // nonzero code.
    for (FsCode c = read(h, FS_GE, "", &record, length, &found); c == 0;
         c = read(h, FS_NEXT, "", &record, length, &found))
        records.push_back(record);
    fsDetach(h);
    return records;
}

}  // namespace

// Ignores its arguments and always returns 0.
int ToolProgressHook(int, ToolOptions*, std::int32_t, const char*) {
    return 0;
}

TEST(BtrieveRoundTrip, DranitExportsAndTheToolCoreImportsByteForByte) {
    ASSERT_EQ(chdir(testenv::makeDir("trip").c_str()), 0);
    ASSERT_EQ(mkdir("src", 0700), 0);
    ASSERT_EQ(mkdir("dst", 0700), 0);
    // These are 16-byte records in keyedLayout. Bytes 4-5 repeat ("bb", "aa"), which key 1 allows.
    // Bytes 8-9 followed by 12-13 stay unique, e.g. "x1" + "y1". The last record holds bytes 0 and
    // 0xff in bytes 4-5, so its length must be given explicitly.
    const std::vector<std::string> records = {
        "C001bb..x1..y1..", "C002aa..x3..y0..", "C003bb..x2..y9..", "C004aa..x0..y5..",
        std::string("C005\0\xff..x9..y9..", 16)};
    {
        // The session ends at the closing brace, before dranit opens the file.
        Session session;
        ASSERT_EQ(session.setupCode(), 0);
        ASSERT_EQ(create("src/cust.btr", keyedLayout()), 0);
        uint16_t h = 0;
        ASSERT_EQ(attach("src/cust.btr", kShared, &h, keyedLayout().keys[0]), 0);
        for (const std::string& r : records) ASSERT_EQ(write(h, FS_INSERT, r), 0);
        ASSERT_EQ(fsDetach(h), 0);
    }

    ASSERT_EQ(runDranit("-fBtrieve one.seq src/cust.btr"), 0) << testenv::readFile("dranit.out");
    // Expects one section holding all five records, and no message left queued by the import.
    EXPECT_EQ(importArchive("one.seq", "dst/"), std::vector<int>{int(records.size())});
    EXPECT_EQ(popMessage().value_or(""), "");
    ASSERT_EQ(runDranit("-fBtrieve two.seq dst/cust.btr"), 0) << testenv::readFile("dranit.out");
    const std::string one = testenv::readFile("one.seq");
    // Checks that the archive holds more than the 80 record bytes, so two empty archives cannot
    // match each other.
    EXPECT_GT(one.size(), records.size() * 16);
    // The re-exported archive matches byte for byte, which shows the import kept both the key
    // layout and the records.
    EXPECT_EQ(testenv::readFile("two.seq"), one);

    // A user who may only read the file, in a folder where nobody may write (so no log can
    // be made beside it), exports the same bytes.
    ASSERT_EQ(mkdir("out", 0777), 0);
    ASSERT_EQ(mkdir("ro", 0755), 0);
    const std::string cust = testenv::readFile("dst/cust.btr");
    ASSERT_TRUE(testenv::writeFile("ro/cust.btr", cust));
    ASSERT_EQ(chmod("ro/cust.btr", 0444), 0);
    ASSERT_EQ(chmod("ro", 0555), 0);
    {
        // If the user cannot be provided, problem() is not empty and this part is skipped.
        const testenv::ReadOnlyUser user((std::filesystem::current_path() / "out").string());
        if (user.problem().empty()) {
            // Carries LD_LIBRARY_PATH over to the command run as the other user.
            const std::string as = user.prefix("LD_LIBRARY_PATH=" + std::string(getenv("LD_LIBRARY_PATH")));
            const std::string command = as + DRANIT_PROGRAM + " -fBtrieve out/three.seq ro/cust.btr >>dranit.out 2>&1 </dev/null";
            const int status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testenv::readFile("dranit.out");
            EXPECT_EQ(testenv::readFile("out/three.seq"), one);
            // The export left the read-only file unchanged, byte for byte.
            EXPECT_EQ(testenv::readFile("ro/cust.btr"), cust);
        }
    }
    // Makes ro writable again so the folder can be changed and removed later.
    ASSERT_EQ(chmod("ro", 0755), 0);

    Session session;
    ASSERT_EQ(session.setupCode(), 0);
    FsFileInfo fi{};
    std::vector<FsKeyDesc> keys;
    ASSERT_EQ(info("dst/cust.btr", &fi, &keys), 0);
    // The three keys of keyedLayout survive the import: key 1 allows duplicates, and key 2's
    // second part is at offset 12.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[1].dupes, 1);
    EXPECT_EQ(keys[2].partCount, 2);
    EXPECT_EQ(keys[2].parts[1].offset, 12);
    uint16_t h = 0;
    ASSERT_EQ(attach("dst/cust.btr", FS_RDACCESS | FS_RDSHARE, &h, keyedLayout().keys[0]), 0);
    std::string all;
    std::string record;
    // This reads along key 0, whose order is the order of insertion, so the records joined
    // together must equal the inserted ones joined.
    for (FsCode c = read(h, FS_GE, "", &record); c == 0; c = read(h, FS_NEXT, "", &record))
        all += record;
    std::string expected;
    for (const std::string& r : records) expected += r;
    EXPECT_EQ(all, expected);
}

// Files whose primary key lies anywhere in the record, in one part or several, overlapping
// another key or not: dranit writes each record into the archive as the file holds it,
// vexlo restores the same records from it, and in delete mode deletes them all again.
TEST(BtrieveRoundTrip, EveryShapeOfPrimaryKeyKeepsTheRecordsAsTheFileHoldsThem) {
    ASSERT_EQ(chdir(testenv::makeDir("shapes").c_str()), 0);
    ASSERT_EQ(mkdir("src", 0700), 0);
    // Each record has 12 bytes: a 4-letter head, "KEY" and a digit, then a 4-byte tail.
    const std::vector<std::string> records = {"BBBBKEY2efgh", "AAAAKEY1abcd", "DDDDKEY3abzz",
                                              "CCCCKEY0ijkl"};
    // Bytes 4-5 are "KE" in every record, so this key must allow duplicates.
    const FsKeyDesc second = key({{FS_CHARACTER, 4, 2}}, true);  // overlaps the others
    struct Shape {
        const char* name;
        FsKeyDesc primary;
        // Gives the first letter of each record in primary-key order.
        std::vector<std::string> order;  // along the primary key
    };
    // Worked orders: "end" sorts abcd(A), abzz(D), efgh(B), ijkl(C). "backwards" sorts bytes 8-9
    // and then 0-1: abAA, abDD, efBB, ijCC. "overlapping" sorts EY0(C), EY1(A), EY2(B), EY3(D).
    const std::vector<Shape> shapes = {
        {"start", key({{FS_CHARACTER, 4, 0}}), {"A", "B", "C", "D"}},
        {"middle", key({{FS_CHARACTER, 4, 4}}), {"C", "A", "B", "D"}},
        {"end", key({{FS_CHARACTER, 4, 8}}), {"A", "D", "B", "C"}},
        {"backwards", key({{FS_CHARACTER, 2, 8}, {FS_CHARACTER, 2, 0}}), {"A", "D", "B", "C"}},
        {"apart", key({{FS_CHARACTER, 2, 2}, {FS_CHARACTER, 2, 6}}), {"A", "B", "C", "D"}},
        {"overlapping", key({{FS_CHARACTER, 3, 5}, {FS_CHARACTER, 3, 3}}), {"C", "A", "B", "D"}},
    };
    // Runs vexlo with the three display variables removed from its environment.
    const std::string btrieve = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string file = std::string(shape.name) + ".btr";
        {
            Session session;
            ASSERT_EQ(session.setupCode(), 0);
            // Fixed 12-byte records, with the shape's primary key and the overlapping second key.
            ASSERT_EQ(create("src/" + file, Layout{12, 12, {shape.primary, second}}), 0);
            uint16_t h = 0;
            ASSERT_EQ(attach("src/" + file, kShared, &h, shape.primary), 0);
            for (const std::string& r : records) ASSERT_EQ(write(h, FS_INSERT, r), 0) << r;
            ASSERT_EQ(fsDetach(h), 0);
        }
        std::vector<std::string> stored;
        // Builds the expected list by taking, for each letter of the order, the record that starts
        // with it.
        for (const std::string& first : shape.order)
            for (const std::string& r : records)
                if (r.substr(0, 1) == first) stored.push_back(r);
        ASSERT_EQ(fileRecords("src/" + file, shape.primary), stored);

        const std::string archive = std::string(shape.name) + ".seq";
        ASSERT_EQ(runDranit("-n -fBtrieve " + archive + " src/" + file), 0)
            << testenv::readFile("dranit.out");
        // The archive holds the records in the file's primary-key order.
        EXPECT_EQ(sectionRecords(archive), stored);
#ifdef VEXLO_PROGRAM
        const testenv::Outcome in =
            testenv::runCommand(btrieve + VEXLO_PROGRAM + " -e " + archive + " -f Btrieve -t dst");
        ASSERT_EQ(in.status, 0) << in.err;
        EXPECT_EQ(fileRecords("dst/" + file, shape.primary), stored);
        const testenv::Outcome out = testenv::runCommand(
            btrieve + VEXLO_PROGRAM + " -e " + archive + " -f Btrieve -t dst -d on");
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(fileRecords("dst/" + file, shape.primary), std::vector<std::string>{});
#else
        // Without vexlo, the tool core imports the archive, which should hold one section of four
        // records.
        EXPECT_EQ(importArchive(archive.c_str(), "dst/"), std::vector<int>{4});
        EXPECT_EQ(fileRecords("dst/" + file, shape.primary), stored);
#endif
    }
}
