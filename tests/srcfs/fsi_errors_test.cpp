// Code texts, the error stack and the error pseudo-file "_FSIERR".
#include "srcfs/fsi_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_driver.h"
#include "srcfs/fsi.h"

namespace {

class ErrorFile : public fake::Session {};

// The C-Library row's records, as its driver fills them before it fails.
FsErrorRecord openRecord{"C-Library", "openFile", "C-RTL", "open", 2};
// Its null second field comes out as "(null)" in the second expected record of the chain test.
FsErrorRecord statRecord{"C-Library", nullptr, "C-RTL", "fstat", 13};

FsCode failAttachWithTwoRecords(const fake::Call& call) {
    if (call.service != FS_ATTACH) return 0;
    pushError(&openRecord);
    pushError(&statRecord);
    return FS_EOPEN;
}

// Keeps exactly `length` bytes, because the records are compared as fixed-width text without a
// terminator.
FsCode readErrorRecord(uint16_t mode, uint16_t size, std::string* record) {
    char buffer[300] = {};
    FsRequest rq;
    rq.buffer = buffer;
    uint16_t length = 0;
    FsCode code = fsRead(getErrorHandle(), mode, &rq, &size, &length);
    if (record) record->assign(buffer, length);
    return code;
}

}  // namespace

TEST(CodeTexts, MessageTextCopies) {
    struct Case {
        uint16_t code;
        uint16_t size;
        const char* text;
    } cases[] = {
        {10051, 80, "FS_ETIMEOUT: Network timeout occured"},
        {10000, 80, "FS_EENDOFFILE: End of file reached"},
        {10099, 80, "FS_EUNEXPECTED: Unexpected error conditions"},
        {10027, 80, "FS_???: Undefined error code"},
        {10027, 10, "FS_???: U"},
        {0, 80, "FS_???: Undefined error code"},
        {10012, 1, ""},
    };
    for (const Case& c : cases) {
        char buffer[100];
        // The buffer is filled with '#' and length set to 999, so output left untouched cannot
        // pass.
        memset(buffer, '#', sizeof buffer);
        uint16_t length = 999;
        fsMsgText(c.code, buffer, c.size, &length);
        EXPECT_STREQ(buffer, c.text) << c.code << "/" << c.size;
        EXPECT_EQ(length, strlen(c.text));
    }
    // A buffer of size 0 gets nothing at all.
    char none[4] = {'#', '#', '#', '#'};
    uint16_t length = 999;
    fsMsgText(10005, none, 0, &length);
    EXPECT_EQ(std::string(none, 4), "####");
    EXPECT_EQ(length, 0);
}

// Walks every code from 10000 to 10099; each code with its own text must begin with "FS_E", and
// exactly 47 of them have one.
TEST(CodeTexts, FortySevenNamedCodesBetween10000And10099) {
    int named = 0;
    for (int code = 10000; code <= 10099; ++code) {
        std::string text = fsCodeText(static_cast<uint16_t>(code));
        if (text == "FS_???: Undefined error code") continue;
        ++named;
        EXPECT_EQ(text.rfind("FS_E", 0), 0u) << code;
    }
    EXPECT_EQ(named, 47);
}

TEST_F(ErrorFile, ChainReadsTheDispatcherFirstThenTheDriversRecordsNewestFirst) {
    fake::answer = failAttachWithTwoRecords;
    uint16_t handle = 0;
    ASSERT_EQ(fake::attach("C-Library", "a.txt", &handle), FS_EOPEN);
    // Fields have fixed widths: name and function at 0 and 12, the target's name and function at
    // 44 and 56, six characters of code from 88, and the message from 94.
    const std::string expected[] = {
        "FSI         fs_serve                        C-Library   fs_clib                         "
        "10025 FS_EOPEN: File open error",
        "C-Library   (null)                          C-RTL       fstat                           "
        "13    text 13",
        "C-Library   openFile                        C-RTL       open                            "
        "2     text 2",
    };
    std::string record;
    for (const std::string& e : expected) {
        ASSERT_EQ(readErrorRecord(FS_NEXT, 175, &record), 0);
        EXPECT_EQ(record, e);
    }
    EXPECT_EQ(readErrorRecord(FS_NEXT, 175, &record), FS_EENDOFFILE);
    // FS_GE starts again at the newest record; the failed read did not disturb the chain.
    ASSERT_EQ(readErrorRecord(FS_GE, 175, &record), 0);
    EXPECT_EQ(record, expected[0]);
    ASSERT_EQ(readErrorRecord(FS_PREV, 175, &record), 0);
    EXPECT_EQ(record, expected[1]);
}

TEST_F(ErrorFile, PseudoFileServices) {
    // Handle 99 is not attached, so this leaves one dispatcher record that the reads below must
    // still find.
    EXPECT_EQ(fsDetach(99), FS_EUNATTACHED);
    std::string record;
    // 175 is the smallest size the pseudo-file accepts; one byte less is refused.
    EXPECT_EQ(readErrorRecord(FS_NEXT, 174, &record), FS_ERECSIZE);
    // The pseudo-file serves FS_NEXT, FS_GE and FS_PREV, but a keyed FS_EQ read, a write and a
    // keyed delete are all argument errors.
    EXPECT_EQ(readErrorRecord(FS_EQ, 175, &record), FS_EARGUMENT);
    FsRequest rq;
    uint16_t length = 0;
    EXPECT_EQ(fsWrite(getErrorHandle(), FS_INSERT, &rq, &length), FS_EARGUMENT);
    EXPECT_EQ(fsDelete(getErrorHandle(), FS_EQ, &rq), FS_EARGUMENT);
    EXPECT_EQ(fsDetach(getErrorHandle()), 0);  // the pseudo-file stays
    EXPECT_EQ(fs_serve(FS_UNLOCK, getErrorHandle()), 0);
    // None of these disturbed the chain of the failed detach.
    ASSERT_EQ(readErrorRecord(FS_NEXT, 175, &record), 0);
    EXPECT_EQ(fake::messageOf(record), "FS_EUNATTACHED: Handle not attached");

    ASSERT_EQ(readErrorRecord(FS_GE, 175, &record), 0);
    // FS_RANGE is the one delete mode accepted here, and after it FS_GE finds nothing.
    EXPECT_EQ(fsDelete(getErrorHandle(), FS_RANGE, &rq), 0);  // empties the stack
    EXPECT_EQ(readErrorRecord(FS_GE, 175, &record), FS_EENDOFFILE);
}

// Seventy pushes from one failing attach, plus the dispatcher's own record, pass the limit;
// reading to the end yields exactly 64 records.
TEST_F(ErrorFile, OneFailingCallKeepsAtMostSixtyFourRecords) {
    static FsErrorRecord many{"C-Library", "loop", "C-RTL", "read", 5};
    fake::answer = [](const fake::Call& call) -> FsCode {
        if (call.service != FS_ATTACH) return 0;
        for (int i = 0; i < 70; ++i) pushError(&many);
        return FS_EREAD;
    };
    uint16_t handle = 0;
    ASSERT_EQ(fake::attach("C-Library", "a.txt", &handle), FS_EREAD);
    EXPECT_EQ(fake::readErrors().size(), 64u);
}

// A size of 0 writes nothing and reports length 0. A size of 8 leaves room for seven characters
// and the terminator.
TEST_F(ErrorFile, MessageTextServiceHonoursTheBufferSize) {
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    FsRequest rq;
    rq.buffer = buffer;
    uint16_t size = 0, length = 99;
    EXPECT_EQ(fs_serve(FS_MSGTEXT, 0, FS_EMEMORY, &rq, &size, &length), 0);
    EXPECT_EQ(std::string(buffer, 8), "########");
    EXPECT_EQ(length, 0);
    size = sizeof buffer;
    EXPECT_EQ(fs_serve(FS_MSGTEXT, 0, FS_EMEMORY, &rq, &size, &length), 0);
    EXPECT_STREQ(buffer, "FS_EMEM");
    EXPECT_EQ(length, 7);
}
