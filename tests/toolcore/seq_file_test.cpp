/*
 * Exercises the sequential archive reader and writer. It checks the exact bytes of each layout,
 * the decoding of every header layout and key definition, and the refusal of malformed or damaged
 * input with one queued message. It also covers the limits of 32-bit offsets and a write failure
 * that keeps being reported until the file is cut back. Each test opens a SeqFile on its own file
 * under testenv::root() and drives the seq* calls in the order an export uses them: header, key
 * definitions, records, section terminator, patch, final terminator. It then checks the SeqStatus
 * and the message queue, which drainMessages empties so that one case's messages never reach the
 * next.
 */
#include "toolcore/messages.h"
#include "toolcore/seq_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive_bytes.h"
#include "failing_writes.h"
#include "test_env.h"

namespace {

// Pops every queued message in order. Tests use it to compare a failure's exact messages and to
// empty the queue between cases.
std::vector<std::string> drainMessages() {
    std::vector<std::string> texts;
    while (auto text = popMessage()) texts.push_back(*text);
    return texts;
}

// The static counter gives each call a new file name, so no case reads another case's bytes. The
// write is checked with EXPECT, so a failure is reported without ending the test.
std::string fileWith(const std::string& bytes) {
    static int counter = 0;
    std::string path = testenv::root() + "/archive" + std::to_string(++counter) + ".out";
    EXPECT_TRUE(testenv::writeFile(path, bytes));
    return path;
}

// The format must hold %s; only its first occurrence is replaced by the path, because each
// expected message names the archive once.
std::string withPath(const std::string& format, const std::string& path) {
    std::string text = format;
    text.replace(text.find("%s"), 2, path);
    return text;
}

// Writes cust.zor's section the way export does, in the given layout.
std::string writeCustSection(int format) {
    // Every call writes the same path, and "w+b" truncates it, so each layout's bytes are read
    // back on their own.
    std::string path = testenv::root() + "/written.out";
    SeqFile f;
    EXPECT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
    // The layout is set on the stream before the header is written, because the header's form
    // follows it.
    f.format = format;
    SeqHeader h;
    // The expected archive constants must hold these figures: a 4-byte key, records of at most 12
    // bytes, a fixed part of 4 and one key.
    h.keyLen = 4;
    h.maxRecLen = 12;
    h.fixedRecLen = 4;
    h.keyCount = 1;
    EXPECT_EQ(seqWriteHeader(f, h, "data/cust.zor", ".zor").code(), 0);
    // The old layout carries no key definition, so only the other layouts write one.
    if (format != kSeqFormatOld) {
        FsKeyDesc key{};
        key.partCount = 1;
        key.parts[0] = FsKeyPart{FS_CHARACTER, 4, 0};
        EXPECT_EQ(seqWriteKeyDef(f, key).code(), 0);
    }
    // Each record is 12 bytes with its key first. h.count follows the records actually written, so
    // the patched header states 2.
    for (const char* rec : {"A001hello!!!", "B002world???"}) {
        EXPECT_EQ(bufAssign(f.record, rec, 12), 0);
        EXPECT_EQ(seqWriteRecord(f).code(), 0);
        ++h.count;
    }
    // A record of length zero ends the section.
    bufSetLength(f.record, 0);
    EXPECT_EQ(seqWriteRecord(f).code(), 0);  // section terminator
    // The patch runs once the records and the section terminator are written, so the count it
    // stores is final.
    EXPECT_EQ(seqPatchHeader(f, h).code(), 0);
    EXPECT_EQ(seqWriteRecord(f).code(), 0);  // final terminator
    EXPECT_EQ(seqClose(f).code(), 0);
    return testenv::readFile(path);
}

}  // namespace

TEST(SeqFile, WriterProducesTheExactBytesOfEachLayout) {
    // kSeqFormatNone, the state before anything is read, must write the current layout.
    EXPECT_EQ(writeCustSection(kSeqFormatNone), kCurrent);  // nothing read yet: current
    EXPECT_EQ(writeCustSection(kSeqFormatCurrent), kCurrent);
    EXPECT_EQ(writeCustSection(kSeqFormatOld), kOldLong);

    // The old short trailer: old layout with no maximum record length.
    std::string path = testenv::root() + "/short.out";
    SeqFile f;
    ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
    f.format = kSeqFormatOld;
    SeqHeader h;
    h.keyLen = 10;
    ASSERT_EQ(seqWriteHeader(f, h, "CUST", ".zor").code(), 0);
    ASSERT_EQ(seqClose(f).code(), 0);
    // Only the header is in the file, because no terminator was written before the close.
    EXPECT_EQ(testenv::readFile(path), hex("00 05") + "CUST" + hex("0A"));
}

TEST(SeqFile, KeyDefinitionWithNameAndWideOffset) {
    // The exact bytes seqWriteKeyDef must produce for the key built below; the same bytes are then
    // decoded back.
    const std::string bytes =
        hex("00 10 01 02 00 04 00 00 01 06 01 2C") + "BYDATE";
    std::string path = testenv::root() + "/keydef.out";
    {
        SeqFile f;
        ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
        FsKeyDesc key{};
        // Duplicates allowed, a part type other than zero, an offset above 255 and a name: each
        // must survive the write and the read.
        key.dupes = 1;
        key.partCount = 2;
        key.parts[0] = FsKeyPart{0, 4, 0};
        key.parts[1] = FsKeyPart{1, 6, 300};
        key.name = "BYDATE";
        ASSERT_EQ(seqWriteKeyDef(f, key).code(), 0);
        ASSERT_EQ(seqClose(f).code(), 0);
    }
    EXPECT_EQ(testenv::readFile(path), bytes);

    SeqFile f;
    // Two zero bytes after the definition end the section, so the second read reports
    // kSeqEndOfSection.
    ASSERT_EQ(seqOpen(f, fileWith(bytes + hex("00 00")).c_str(), "rb").code(), 0);
    OwnedKeyDesc key;
    ASSERT_EQ(seqReadKeyDef(f, key).code(), 0);
    EXPECT_EQ(key.desc.dupes, 1);
    ASSERT_EQ(key.desc.partCount, 2);
    EXPECT_EQ(key.desc.parts[1].type, 1);
    EXPECT_EQ(key.desc.parts[1].length, 6);
    EXPECT_EQ(key.desc.parts[1].offset, 300);
    // keyLength sums the lengths of the parts: 4 + 6 = 10.
    EXPECT_EQ(keyLength(key.desc), 10);
    ASSERT_NE(key.desc.name, nullptr);
    EXPECT_STREQ(key.desc.name, "BYDATE");
    // The name pointer must still reach valid text after the move, so OwnedKeyDesc has to carry
    // the name's storage with it.
    OwnedKeyDesc moved = std::move(key);  // the name travels with its storage
    EXPECT_STREQ(moved.desc.name, "BYDATE");
    // The moved-from object can still be read into, and the read meets the terminator.
    EXPECT_EQ(seqReadKeyDef(f, key).code(), kSeqEndOfSection);
}

TEST(SeqFile, ReaderDecodesEachLayout) {
    struct Case {
        const char* what;
        std::string bytes;
        int format;
        const char* name;
        int keyLen, maxRecLen, fixedRecLen, keyCount, endOffset, count;
    };
    // The old layouts keep the extension in the name, report no end offset or count, and give a
    // fixed length equal to the key length. An old header with no maximum record length reads as
    // 16000, and a key byte of 200 reads unsigned. The current layout reports a key length of 0,
    // trims trailing blanks from the name, and gives a key count of 0 when the name is empty.
    const Case cases[] = {
        {"current, patched", kCurrent, 1, "cust", 0, 12, 4, 1, 69, 2},
        {"old long", kOldLong, 0, "cust.zor", 4, 12, 4, 1, 0, 0},
        {"old long, wide max", hex("00 08") + "CUST" + hex("0A 01 F4 00 00 00"), 0, "CUST", 10, 500, 10, 1, 0, 0},
        {"old short", hex("00 05") + "CUST" + hex("0A 00 00"), 0, "CUST", 10, 16000, 10, 1, 0, 0},
        {"old short, key byte unsigned", hex("00 05") + "CUST" + hex("C8 00 00"), 0, "CUST", 200, 16000, 200, 1, 0, 0},
        {"current, unpatched, blanks", hex("00 1F") + "cust  " + hex("01 F4 00 0A 01") + zeros(20) + hex("00 00"),
         1, "cust", 0, 500, 10, 1, 0, 0},
        {"current, empty name", hex("00 19 00 0C 00 04 00") + zeros(20) + hex("00 00"), 1, "", 0, 12, 4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeqFile f;
        ASSERT_EQ(seqOpen(f, fileWith(c.bytes).c_str(), "rb").code(), 0);
        SeqHeader h;
        ASSERT_EQ(seqReadHeader(f, h).code(), 0);
        EXPECT_EQ(f.format, c.format);
        EXPECT_STREQ(h.name, c.name);
        // offset is where the section's header starts; each of these files holds one section, at
        // 0.
        EXPECT_EQ(h.offset, 0);
        EXPECT_EQ(h.keyLen, c.keyLen);
        EXPECT_EQ(h.maxRecLen, c.maxRecLen);
        EXPECT_EQ(h.fixedRecLen, c.fixedRecLen);
        EXPECT_EQ(h.keyCount, c.keyCount);
        EXPECT_EQ(h.endOffset, c.endOffset);
        EXPECT_EQ(h.count, c.count);
    }
    // Decoding a good header queues nothing.
    EXPECT_TRUE(drainMessages().empty());
}

TEST(SeqFile, BaseNameAndExtension) {
    struct Case {
        const char* source;
        int format;
        const char* name;  // null: refused
    };
    const std::string n32(32, 'n');
    const std::string n33(33, 'n');
    const std::string long32 = "dir/" + n32 + ".zor";
    // The current layout drops the given extension only on an exact match, and only the last one,
    // so "a.b.zor" keeps "a.b"; the old layout keeps the extension. Everything up to and including
    // the '^' is dropped from the name. 32 characters are allowed, so long32 passes in the current
    // layout but is refused in the old one, where ".zor" stays and the name grows to 36.
    const Case cases[] = {
        {"C:\\data\\cust.zor", kSeqFormatCurrent, "cust"},
        {"C:\\data\\cust.zor", kSeqFormatOld, "cust.zor"},
        {"C:\\data\\CUST.ZOR", kSeqFormatCurrent, "CUST.ZOR"},  // the extension compares exactly
        {"dir/a.b.zor", kSeqFormatNone, "a.b"},
        {"x[y]z;w>v<u^name.zor", kSeqFormatCurrent, "name"},
        {long32.c_str(), kSeqFormatCurrent, n32.c_str()},
        {long32.c_str(), kSeqFormatOld, nullptr},
        {n33.c_str(), kSeqFormatCurrent, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + std::string(" format ") + std::to_string(c.format));
        std::string path = fileWith("");
        SeqFile f;
        ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
        f.format = c.format;
        SeqHeader h;
        h.keyLen = 4;
        h.maxRecLen = 12;
        int rc = seqWriteHeader(f, h, c.source, ".zor").code();
        // A refused name queues one message naming the source's part after the last '/', and
        // nothing is written, so the position stays 0.
        if (c.name == nullptr) {
            EXPECT_EQ(rc, -1);
            // For n33, rfind finds no '/' and returns npos; npos + 1 wraps to 0, so the base is
            // the whole source.
            std::string base = std::string(c.source).substr(std::string(c.source).rfind('/') + 1);
            EXPECT_EQ(drainMessages(), std::vector<std::string>{
                "Cannot process " + base + "; Name too long (max = 32 chars)."});
            EXPECT_EQ(f.pos, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(h.name, c.name);
        // An empty record ends the section, so the header reads back on its own.
        bufSetLength(f.record, 0);
        ASSERT_EQ(seqWriteRecord(f).code(), 0);
        ASSERT_EQ(seqSeek(f, 0), 0);
        SeqHeader back;
        ASSERT_EQ(seqReadHeader(f, back).code(), 0);
        EXPECT_STREQ(back.name, c.name);
        // The maximum record length must survive the round trip in every accepted layout.
        EXPECT_EQ(back.maxRecLen, 12);
    }
}

TEST(SeqFile, MalformedInputIsReportedWithItsMessage) {
    const std::string badFormat = "Error reading %s; Unrecognised file format.";
    // A valid current header with one key; the key-definition cases add a bad definition after it.
    const std::string current1Key = hex("00 1D") + "cust" + hex("00 0C 00 04 01") + zeros(20);
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // Cut-off input reports how many bytes were expected and how many read. For "header cut
    // short", 20 bytes hold the 2-byte length and 18 of the 29 header bytes. For "data record cut
    // short", the first record starts at 14, so 14 + 2 + 5 leaves 5 of its 12 bytes. Headers that
    // fit no layout, names of 33 bytes and key definitions that are too long or inconsistent all
    // give the one format message.
    const Case cases[] = {
        {"empty file", "", "Error reading %s rec hdr; Unexpected end-of-file (2 bytes expected, 0 read)"},
        {"one byte", hex("00"), "Error reading %s rec hdr; Unexpected end-of-file (2 bytes expected, 1 read)"},
        {"final terminator missing", kOldLong.substr(0, 44),
         "Error reading %s rec hdr; Unexpected end-of-file (2 bytes expected, 0 read)"},
        {"data record cut short", kOldLong.substr(0, 0x0E + 2 + 5),
         "Error reading %s; Unexpected end-of-file (expected 12, read 5)"},
        {"header cut short", kCurrent.substr(0, 20),
         "Error reading %s; Unexpected end-of-file (expected 29, read 18)"},
        {"dropped tail cut short", hex("00 08") + "CUST" + hex("02 00 04 00") + hex("00 14") + "0123456789",
         "Error reading %s; Unexpected end-of-file"},
        {"header fits no layout", hex("00 08") + "cust" + zeros(4) + hex("00 00"), badFormat},
        {"too short for current", hex("00 06") + zeros(6) + hex("00 00"), badFormat},
        {"last byte zero, too short", hex("00 02 41 00 00 00"), badFormat},
        {"header over 57 bytes", hex("00 3A") + std::string(58, 'x') + hex("00 00"), badFormat},
        {"old short, name of 33", hex("00 22") + std::string(33, 'N') + hex("0A 00 00"), badFormat},
        {"old long, name of 33", hex("00 25") + std::string(33, 'N') + hex("0A 01 F4 00 00 00"), badFormat},
        {"key definition of 17 parts", current1Key + hex("00 46 00 11") + zeros(68) + hex("00 00 00 00"), badFormat},
        {"key definition shorter than its parts", current1Key + hex("00 06 00 02 00 04 00 00 00 00"), badFormat},
        {"key definition of one byte", current1Key + hex("00 01 00 00 00"), badFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = fileWith(c.bytes);
        // Each input is walked twice, once reading each section and once skipping it; both walks
        // must fail with the same single message.
        for (bool skip : {false, true}) {
            // Skipping a section reads its key definitions as plain records.
            if (skip && std::strncmp(c.what, "key definition", 14) == 0) continue;
            Walk w = walkArchive(path, skip);
            // A result of -1 is the failure the queued message belongs to.
            EXPECT_EQ(w.rc, -1);
            EXPECT_EQ(drainMessages(), std::vector<std::string>{withPath(c.message, path)});
        }
    }
}

TEST(SeqFile, EmptyArchiveAndPeek) {
    SeqFile f;
    ASSERT_EQ(seqOpen(f, fileWith(hex("00 00")).c_str(), "rb").code(), 0);
    // An archive holding only the final terminator has no section, so peek and read both report
    // kSeqEndOfFile.
    EXPECT_EQ(seqPeekHeader(f).code(), kSeqEndOfFile);
    SeqHeader h;
    EXPECT_EQ(seqReadHeader(f, h).code(), kSeqEndOfFile);

    ASSERT_EQ(seqOpen(f, fileWith(kOldLong).c_str(), "rb").code(), 0);
    ASSERT_EQ(seqSeek(f, 14), 14);
    // Peeking decodes whatever stands at the position as a header and sets the format, yet leaves
    // the position alone. Here that is the first data record, at 14, which is then still read as
    // data.
    EXPECT_EQ(seqPeekHeader(f).code(), 0);
    EXPECT_EQ(f.format, kSeqFormatOld);
    EXPECT_EQ(f.pos, 14);  // back where it was
    ASSERT_EQ(seqReadRecord(f, 12).code(), 0);
    EXPECT_EQ(std::string(f.record.data, 12), "A001hello!!!");
    EXPECT_TRUE(drainMessages().empty());
}

TEST(SeqFile, LongRecordIsCutAndTheNextStaysAligned) {
    std::string bytes = hex("00 0A") + "0123456789" + hex("00 03") + "abc" + hex("00 00");
    SeqFile f;
    ASSERT_EQ(seqOpen(f, fileWith(bytes).c_str(), "rb").code(), 0);
    // With a limit of 4, the first 4 of the ten bytes are kept and the rest are passed over, so
    // the next read starts at the following length.
    ASSERT_EQ(seqReadRecord(f, 4).code(), 0);
    EXPECT_EQ(std::string(f.record.data, std::size_t(f.record.length)), "0123");
    ASSERT_EQ(seqReadRecord(f, 4).code(), 0);
    EXPECT_EQ(std::string(f.record.data, std::size_t(f.record.length)), "abc");
    EXPECT_EQ(seqReadRecord(f, 4).code(), kSeqEndOfSection);
    // After the terminator the position is at the end of all 2 + 10 + 2 + 3 + 2 = 19 bytes.
    EXPECT_EQ(f.pos, std::int32_t(bytes.size()));
}

TEST(SeqFile, SkipSectionTrustsAStoredEndOnlyWhereTheRecordsEndThere) {
    // The current section followed by an old one: 69 + 44 bytes and the final terminator.
    const std::string second = kOldLong.substr(0, 44);
    // Overwrites the 8 bytes at offset 11 of the current section's header with the given stored
    // end offset and record count. The section itself still ends at 69 with 2 records.
    auto withStored = [&](const char* end, const char* count = "00 00 00 02") {
        std::string bytes = kCurrent.substr(0, 69) + second + hex("00 00");
        bytes.replace(11, 8, hex(end) + hex(count));
        return bytes;
    };
    using Figures = SeqSectionFigures;
    struct Case {
        const char* what;
        std::string bytes;
        Figures figures;
        const char* stored;  // how the message shows the stored figures
    };
    // The figures match only when the stored end is exactly where the records end and the count
    // agrees. A zero end counts as not stored whatever the count. Any other end differs: inside
    // the header, past the file, or at the next section's end. The message shows the stored end
    // unsigned, as the case beyond 31 bits gives.
    const Case cases[] = {
        {"stored end", withStored("00 00 00 45"), Figures::Matching, ""},
        {"not stored", withStored("00 00 00 00", "00 00 00 00"), Figures::None, ""},
        {"end not stored, a count", withStored("00 00 00 00"), Figures::None, ""},
        {"another count", withStored("00 00 00 45", "00 00 00 03"), Figures::Differing, "3 records ending at offset 69"},
        {"at the header", withStored("00 00 00 1F"), Figures::Differing, "2 records ending at offset 31"},
        {"inside the header", withStored("00 00 00 04"), Figures::Differing, "2 records ending at offset 4"},
        {"beyond 31 bits", withStored("80 00 00 45"), Figures::Differing, "2 records ending at offset 2147483717"},
        {"past the end of the file", withStored("00 00 10 00"), Figures::Differing, "2 records ending at offset 4096"},
        {"after a data record", withStored("00 00 00 35"), Figures::Differing, "2 records ending at offset 53"},
        {"the end of the next section", withStored("00 00 00 71"), Figures::Differing, "2 records ending at offset 113"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fileWith(c.bytes);
        SeqFile f;
        ASSERT_EQ(seqOpen(f, path.c_str(), "rb").code(), 0);
        SeqHeader h;
        ASSERT_EQ(seqReadHeader(f, h).code(), 0);
        // Starting at Matching shows that the skip itself sets None or Differing.
        Figures figures = Figures::Matching;
        const SeqStatus skipped = seqSkipSection(f, h, &figures);
        EXPECT_EQ(figures, c.figures);
        // The records decide where the section ends, whatever is stored.
        EXPECT_EQ(h.endOffset, 69);
        EXPECT_EQ(f.pos, 69);
        EXPECT_EQ(h.count, 2);
        // Only a section without stored figures is marked for patching.
        EXPECT_EQ(f.flags & kSeqHeadersToPatch, c.figures == Figures::None ? kSeqHeadersToPatch : 0);
        if (c.figures == Figures::Differing) {
            // A mismatch is refused with one message, yet the stream stands at the section's true
            // end, so the next header still reads.
            EXPECT_EQ(skipped.kind, SeqStatus::Kind::Refused);
            EXPECT_EQ(drainMessages(), std::vector<std::string>{
                "Error reading " + path + "; Section \"cust\" does not match its header (" + c.stored +
                "; read 2 ending at 69)."});
        } else {
            EXPECT_TRUE(skipped.ok());
        }

        SeqHeader next;
        ASSERT_EQ(seqReadHeader(f, next).code(), 0);  // no section is skipped
        EXPECT_STREQ(next.name, "cust.zor");
        // The old section stores no figures, so skipping it ends at 69 + 44 and sets the patch
        // flag.
        ASSERT_EQ(seqSkipSection(f, next).code(), 0);
        EXPECT_EQ(next.endOffset, 69 + 44);
        EXPECT_EQ(next.count, 2);
        EXPECT_EQ(f.flags & kSeqHeadersToPatch, kSeqHeadersToPatch);
        EXPECT_EQ(seqReadHeader(f, next).code(), kSeqEndOfFile);
        // Empties the queue so the next case starts with no messages.
        drainMessages();
    }
}

TEST(SeqFile, PatchLeavesAnOldHeaderAlone) {
    // An archive whose old section is followed by a current one reads with the current
    // format set; patching the old section's header must not write anywhere.
    const std::string bytes = kOldLong.substr(0, 44) + kCurrent;
    std::string path = fileWith(bytes);
    SeqFile f;
    ASSERT_EQ(seqOpen(f, path.c_str(), "r+b").code(), 0);
    SeqHeader old;
    ASSERT_EQ(seqReadHeader(f, old).code(), 0);
    ASSERT_EQ(seqSkipSection(f, old).code(), 0);
    SeqHeader current;
    ASSERT_EQ(seqReadHeader(f, current).code(), 0);
    // The format follows the last header read, not the old section that is about to be patched.
    ASSERT_EQ(f.format, kSeqFormatCurrent);

    ASSERT_EQ(seqSeek(f, old.endOffset), 44);
    // Patching an old section writes nothing: the position stays at 44 and the bytes are
    // unchanged.
    EXPECT_EQ(seqPatchHeader(f, old).code(), 0);
    EXPECT_EQ(f.pos, 44);
    ASSERT_EQ(seqClose(f).code(), 0);
    EXPECT_EQ(testenv::readFile(path), bytes);
}

TEST(SeqFile, WritesThatCannotBeHeldAreErrors) {
    std::string path = fileWith("");
    SeqFile f;
    ASSERT_EQ(seqOpen(f, path.c_str(), "w+b").code(), 0);
    // 0x10000 is one more than a two-byte length can state.
    ASSERT_EQ(bufAssign(f.record, std::string(0x10000, 'r').data(), 0x10000), 0);
    EXPECT_EQ(seqWriteRecord(f).code(), -1);  // longer than a record length can tell

    // The archive's offsets are 32-bit: it must not grow past 2^31 - 1 bytes.
    ASSERT_EQ(seqSeek(f, INT_MAX - 10), INT_MAX - 10);
    // 9 bytes and their 2-byte length, from INT_MAX - 10, would end at INT_MAX + 1, one past the
    // limit.
    ASSERT_EQ(bufAssign(f.record, "0123456789", 9), 0);
    EXPECT_EQ(seqWriteRecord(f).code(), -1);
    // The refused write leaves the position alone and, as the read-back shows, the file empty.
    EXPECT_EQ(f.pos, INT_MAX - 10);
    EXPECT_EQ(seqClose(f).code(), 0);
    EXPECT_EQ(testenv::readFile(path), "");
}

// Records written at the last offsets the format can address, in a sparse file: a write
// that would end past 2^31 - 1 bytes fails with EFBIG and writes nothing, in the stream and
// in a bulk write alike; one that ends exactly there is written.
TEST(SeqFile, NoWriteEndsPastTheLargestOffset) {
    for (const bool bulk : {false, true}) {
        // From INT_MAX - 2 only the empty record fits, ending exactly at INT_MAX. Every other
        // start and length goes past it, so one combination of the six is written in each mode.
        for (const std::int32_t at : {INT_MAX - 2, INT_MAX - 1, INT_MAX}) {
            for (const std::int32_t length : {0, 1}) {
                SCOPED_TRACE(std::to_string(at) + ", " + std::to_string(length) + " bytes" +
                             (bulk ? ", bulk" : ""));
                const std::string path = fileWith("");
                SeqFile f;
                ASSERT_TRUE(seqOpen(f, path.c_str(), "r+b").ok());
                // truncate grows the empty file sparsely to `at` bytes, so the seek lands at its
                // end without writing that much data.
                ASSERT_EQ(::truncate(path.c_str(), at), 0);
                ASSERT_EQ(seqSeek(f, at), at);
                if (bulk) seqBeginBulk(f);
                ASSERT_EQ(bufAssign(f.record, "x", length), 0);
                const SeqStatus put = seqWriteRecord(f);
                // Ending the bulk write is done in both modes and must succeed even after a
                // refused write, because nothing was written.
                const SeqStatus ended = seqEndBulk(f);
                // The sum is taken in 64 bits, because at + 2 overflows an int32 once at is
                // INT_MAX - 1.
                const bool fits = std::int64_t(at) + 2 + length <= INT_MAX;
                EXPECT_EQ(put.ok(), fits);
                EXPECT_EQ(put.error, fits ? 0 : EFBIG);
                EXPECT_TRUE(ended.ok());
                EXPECT_TRUE(seqClose(f).ok());
                struct stat st {};
                ASSERT_EQ(::stat(path.c_str(), &st), 0);
                EXPECT_EQ(st.st_size, fits ? std::int64_t(at) + 2 + length : std::int64_t(at));
                ::unlink(path.c_str());
            }
        }
    }
}

// A file that goes on past the largest offset the format can address: the read that meets
// it is an EFBIG, and its message names the limit and the section.
TEST(SeqFile, AReadThatMeetsTheLargestOffsetSaysSo) {
    const std::string path = fileWith("");
    const std::int32_t at = INT_MAX - 20;  // a header of 29 bytes crosses the limit
    {
        SeqFile f;
        ASSERT_TRUE(seqOpen(f, path.c_str(), "r+b").ok());
        ASSERT_EQ(seqSeek(f, at), at);
        // The first 31 bytes of kCurrent are the 2-byte length and the 29-byte header. pwrite puts
        // them at the offset directly on the descriptor, past the stream.
        const std::string header = kCurrent.substr(0, 31);
        ASSERT_EQ(::pwrite(f.fd, header.data(), header.size(), at), ssize_t(header.size()));
        SeqHeader h;
        const SeqStatus read = seqReadHeader(f, h);
        EXPECT_EQ(read.kind, SeqStatus::Kind::IoError);
        EXPECT_EQ(read.error, EFBIG);
        // The I/O error queues nothing by itself; seqTellPastLimit queues the message, naming the
        // limit, the thing read and its offset.
        EXPECT_TRUE(drainMessages().empty());
        seqTellPastLimit(f, "a section", at);
        EXPECT_EQ(drainMessages(), std::vector<std::string>{
            "Error reading " + path + "; It passes 2147483647 bytes, the largest size this format "
            "can address: a section at offset 2147483627 cannot be read."});
    }
    ::unlink(path.c_str());
}

TEST(SeqFile, FailedWriteOrCloseIsNeverSuccess) {
    SeqFile f;
    ASSERT_EQ(seqOpen(f, "/dev/full", "w+b").code(), 0);
    std::string big(0xFFFF, 'r');  // with its length, more than the stream buffers
    ASSERT_EQ(bufAssign(f.record, big.data(), std::int32_t(big.size())), 0);
    EXPECT_EQ(seqWriteRecord(f).code(), -1);
    static_cast<void>(seqClose(f));  // the failed write was told

    ASSERT_EQ(seqOpen(f, "/dev/full", "w+b").code(), 0);
    ASSERT_EQ(bufAssign(f.record, "abc", 3), 0);
    EXPECT_EQ(seqWriteRecord(f).code(), 0);  // still in the stream's buffer
    EXPECT_EQ(seqClose(f).code(), -1);       // lost when written out

    ASSERT_EQ(seqOpen(f, fileWith(kOldLong).c_str(), "rb").code(), 0);
    EXPECT_EQ(seqWriteRecord(f).code(), -1);  // read-only stream
}

// A write that fails where the caller cannot see it (the flush that starts a bulk write,
// a move, a block of the bulk write) is told by every later write, the end of the bulk
// write and the close, with its errno, until the file is cut back to a good place.
TEST(SeqFile, AFailedWriteStaysFailedUntilTheFileIsCutBack) {
    struct Case {
        const char* what;
        std::function<void(SeqFile&)> provoke;  // the failing write is the seam's first
    } cases[] = {
        {"the flush that starts a bulk write", [](SeqFile& f) { seqBeginBulk(f); }},
        {"a move", [](SeqFile& f) { static_cast<void>(seqSeek(f, 2)); }},
        {"a block of a bulk write",
         [](SeqFile& f) {
             FailingWrites::failAt = 2;  // the stream's bytes go out first
             seqBeginBulk(f);
             const std::string big(60000, 'b');
             EXPECT_EQ(bufAssign(f.record, big.data(), std::int32_t(big.size())), 0);
             // Two blocks of 1 MiB: the second is handed over after the first failed.
             for (int i = 0; i < 40; ++i) static_cast<void>(seqWriteRecord(f));
             EXPECT_EQ(FailingWrites::calls, 2);
         }},
    };
    // Routes the stream's low-level writes through kFailingWrites. failAt picks the call that
    // fails, counted from 1, and error sets its errno. The test sets nullptr again at the end.
    setSeqFileIo(&kFailingWrites);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fileWith("");
        SeqFile f;
        ASSERT_TRUE(seqOpen(f, path.c_str(), "w+b").ok());
        ASSERT_EQ(bufAssign(f.record, "abc", 3), 0);
        ASSERT_TRUE(seqWriteRecord(f).ok());  // buffered
        // calls is counted from here, so a failAt of 1 hits the first write that provoke causes.
        FailingWrites::calls = 0;
        FailingWrites::failAt = 1;
        FailingWrites::error = EIO;
        c.provoke(f);
        FailingWrites::failAt = 0;  // every later write would go through
        ASSERT_EQ(bufAssign(f.record, "abc", 3), 0);
        // This write would go through by itself, yet it reports the earlier EIO, and so do the end
        // of the bulk write and the close.
        const SeqStatus put = seqWriteRecord(f);
        EXPECT_EQ(put.kind, SeqStatus::Kind::IoError);
        EXPECT_EQ(put.error, EIO);
        EXPECT_EQ(seqEndBulk(f).error, EIO);
        EXPECT_EQ(seqClose(f).error, EIO);

        // Cut back, the file takes writes again and closes well.
        ASSERT_TRUE(seqOpen(f, path.c_str(), "w+b").ok());
        ASSERT_TRUE(seqWriteRecord(f).ok());
        FailingWrites::calls = 0;
        FailingWrites::failAt = 1;
        c.provoke(f);
        FailingWrites::failAt = 0;
        // Cutting the file back to 0 clears the kept failure and drops the earlier record, so only
        // the next record is in the read-back.
        EXPECT_TRUE(seqTruncate(f, 0).ok());
        ASSERT_EQ(bufAssign(f.record, "abc", 3), 0);
        EXPECT_TRUE(seqWriteRecord(f).ok());
        EXPECT_TRUE(seqClose(f).ok());
        EXPECT_EQ(testenv::readFile(path), hex("00 03") + "abc");
    }
    setSeqFileIo(nullptr);
}

TEST(SeqFile, EveryFailureSaysWhetherItsMessageIsQueued) {
    using Kind = SeqStatus::Kind;
    // A Refused failure carries no errno and queues its own message. An IoError carries the errno
    // and queues nothing, as the count of drained messages checks.
    struct Case {
        const char* what;
        std::function<SeqStatus(SeqFile&)> run;
        Kind kind;
        int error;  // the errno an I/O error carries
    };
    const std::string missing = testenv::root() + "/missing/a.out";
    const Case cases[] = {
        {"open of a missing file",
         [&](SeqFile& f) { return seqOpen(f, missing.c_str(), "rb"); }, Kind::Refused, 0},
        {"a record longer than a length can tell",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, fileWith("").c_str(), "w+b").ok());
             EXPECT_EQ(bufAssign(f.record, std::string(0x10000, 'r').data(), 0x10000), 0);
             return seqWriteRecord(f);
         },
         Kind::IoError, EINVAL},
        {"a record past 2^31 - 1 bytes",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, fileWith("").c_str(), "w+b").ok());
             EXPECT_EQ(seqSeek(f, INT_MAX - 3), INT_MAX - 3);
             EXPECT_EQ(bufAssign(f.record, "abc", 3), 0);
             return seqWriteRecord(f);
         },
         Kind::IoError, EFBIG},
        {"a write to a full device",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, "/dev/full", "w+b").ok());
             EXPECT_EQ(bufAssign(f.record, std::string(0xFFFF, 'r').data(), 0xFFFF), 0);
             return seqWriteRecord(f);
         },
         Kind::IoError, ENOSPC},
        {"a close that writes out to a full device",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, "/dev/full", "w+b").ok());
             EXPECT_EQ(bufAssign(f.record, "abc", 3), 0);
             EXPECT_TRUE(seqWriteRecord(f).ok());
             return seqClose(f);
         },
         Kind::IoError, ENOSPC},
        {"a key description of 17 parts",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, fileWith("").c_str(), "w+b").ok());
             FsKeyDesc key{};
             key.partCount = kFsMaxParts + 1;
             return seqWriteKeyDef(f, key);
         },
         Kind::IoError, EINVAL},
        {"a name over 32 bytes",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, fileWith("").c_str(), "w+b").ok());
             SeqHeader h;
             return seqWriteHeader(f, h, std::string(33, 'n').c_str(), ".zor");
         },
         Kind::Refused, 0},
        {"a record cut short by the end of the file",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, fileWith(hex("00 05 61 62")).c_str(), "rb").ok());
             return seqReadRecord(f, 10);
         },
         Kind::Refused, 0},
        {"a header no writer produces",
         [](SeqFile& f) {
             EXPECT_TRUE(seqOpen(f, fileWith(hex("00 02 61 00 00 00")).c_str(), "rb").ok());
             SeqHeader h;
             return seqReadHeader(f, h);
         },
         Kind::Refused, 0},
    };
    // Each case gets a fresh SeqFile. The close and the drain afterwards keep an open file or a
    // leftover message from reaching the next case.
    for (const Case& c : cases) {
        SeqFile f;
        const SeqStatus status = c.run(f);
        EXPECT_EQ(status.kind, c.kind) << c.what;
        EXPECT_EQ(status.error, c.error) << c.what;
        // Both kinds turn into a code() of -1, so callers of code() cannot tell them apart.
        EXPECT_EQ(status.code(), -1) << c.what;
        EXPECT_EQ(drainMessages().size(), c.kind == Kind::Refused ? 1u : 0u) << c.what;
        static_cast<void>(seqClose(f));
        drainMessages();
    }
}

TEST(SeqFile, OpenFailureNamesThePathAndReason) {
    std::string path = testenv::root() + "/missing/a.out";
    SeqFile f;
    // The message joins the path and strerror's text and ends with a period.
    EXPECT_EQ(seqOpen(f, path.c_str(), "rb").code(), -1);
    EXPECT_EQ(drainMessages(), std::vector<std::string>{
        "Error opening " + path + "; " + std::strerror(ENOENT) + "."});
}

TEST(SeqFile, DamagedArchivesNeverCrashOrHang) {
    // Every truncation and a fixed series of random byte changes of a two-section
    // archive: the readers come to an end, and every failure queued its message.
    const std::string good = kCurrent.substr(0, 69) + kOldLong;
    std::vector<std::string> inputs;
    // Every prefix of the archive is an input, from empty to one byte short.
    for (std::size_t n = 0; n < good.size(); ++n) inputs.push_back(good.substr(0, n));
    // A fixed seed makes the 1500 damaged copies the same on every run.
    std::mt19937 random(12345);
    for (int i = 0; i < 1500; ++i) {
        std::string bytes = good;
        int changes = 1 + int(random() % 3);
        for (int k = 0; k < changes; ++k) {
            // One to three bytes change, a quarter of them to zero, so lengths and terminators are
            // often hit.
            bytes[random() % bytes.size()] = char(random() % 4 == 0 ? 0 : random() % 256);
        }
        inputs.push_back(bytes);
    }
    std::string path = testenv::root() + "/damaged.out";
    for (const std::string& bytes : inputs) {
        ASSERT_TRUE(testenv::writeFile(path, bytes));
        for (bool skip : {false, true}) {
            Walk w = walkArchive(path, skip);
            std::vector<std::string> messages = drainMessages();
            // A -1 must have queued at least one message; any other result must be a normal end, 0
            // or kSeqEndOfSection.
            if (w.rc == -1) {
                ASSERT_FALSE(messages.empty());
            } else {
                ASSERT_TRUE(w.rc == 0 || w.rc == kSeqEndOfSection) << w.rc;
            }
        }
        SeqFile f;
        ASSERT_EQ(seqOpen(f, path.c_str(), "rb").code(), 0);
        int peek = seqPeekHeader(f).code();
        EXPECT_TRUE(peek == 0 || peek == kSeqEndOfFile || peek == -1);
        // Whatever peek decodes or refuses, it must leave the position at the start.
        EXPECT_EQ(f.pos, 0);
        drainMessages();
    }
}
