// The ZOR-ISAM driver against a scripted stand-in engine, through fs_serve: the map of
// engine numbers to codes and texts, the mode maps, argument checks, inquiries, the key
// check at attach, the open-file table and the stop of the driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "isam/zi.h"
#include "srcfs/fs_zorisam.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_errors.h"
#include "test_env.h"

namespace zi = zorvik::isam;

namespace {

// The stand-in engine: every file has a 4-byte key and 100-byte records; opens give
// handles 1000, 1001, ...; a call fails when its name is scripted in `failures`.
namespace eng {

// What init returns; the states test sets it non-zero to make setup fail with FS_ECONNECT.
int initResult = 0;
int nextHandle = 1000;
std::map<std::string, std::deque<int>> failures;  // call -> engine numbers, one per call
std::vector<std::string> trail;                   // "ziread 1000 147", ...
std::vector<int> openHandles;
std::string lastReadBufferHead;  // the key bytes the buffer held when ziread was called
// Every read returns this text, so a driver that hands the record's key back yields KEY9.
const char kRecord[] = "KEY9 stored record";

// Takes the next scripted engine number for `call`, sets it as zierrno and reports failure. With
// none left the call succeeds, so a queue of two numbers fails two calls in a row.
bool fails(const std::string& call) {
    auto it = failures.find(call);
    if (it == failures.end() || it->second.empty()) return false;
    zi::setZierrno(it->second.front());
    it->second.pop_front();
    return true;
}

void note(const std::string& text) {
    trail.push_back(text);
}

int init() {
    return initResult;
}
void exitThread() {}
// Logs path and engine mode, which the attach-bits test reads back, and hands out the next handle.
int open(const char* path, int32_t mode) {
    note("ziopen " + std::string(path) + " " + std::to_string(mode));
    if (fails("ziopen")) return -1;
    openHandles.push_back(nextHandle);
    return nextHandle++;
}
int close(int32_t h) {
    note("ziclose " + std::to_string(h));
    // A failed write of the close closes the handle all the same (as the engine does).
    if (fails("ziclose")) {
        // Only ZI_EWRITE drops the handle; any other failure leaves it open for the quit to close.
        if (zi::zierrno() == zi::ZI_EWRITE) std::erase(openHandles, h);
        return -1;
    }
    std::erase(openHandles, h);
    return 0;
}
// Logs permissions, key length and record length so the create test can check what the driver
// derived.
int creat(const char* path, int32_t perm, int32_t keyLen, int32_t recLen) {
    note("zicreat " + std::string(path) + " " + std::to_string(perm) + " " +
         std::to_string(keyLen) + " " + std::to_string(recLen));
    if (fails("zicreat")) return -1;
    openHandles.push_back(nextHandle);
    return nextHandle++;
}
int clear(const char* path) {
    note("ziclear " + std::string(path));
    return fails("ziclear") ? -1 : 0;
}
int unlink(const char* path) {
    note("ziunlink " + std::string(path));
    return fails("ziunlink") ? -1 : 0;
}
int read(int32_t h, void* buffer, int32_t length, int32_t mode) {
    note("ziread " + std::to_string(h) + " " + std::to_string(mode));
    // Taken before the record is copied in, so it shows the search key the driver placed in the
    // buffer.
    lastReadBufferHead.assign(static_cast<char*>(buffer), 4);
    if (fails("ziread")) return -1;
    // Copies at most `length` bytes of the record, without its terminator, and returns that count.
    int n = std::min<int>(length, sizeof kRecord - 1);
    memcpy(buffer, kRecord, n);
    return n;
}
int write(int32_t h, const void* record, int32_t length, int32_t mode) {
    // Logs the record as it arrived, so the write test sees whether its first four bytes came from
    // the request's key.
    note("ziwrite " + std::to_string(h) + " " + std::to_string(mode) + " " +
         std::string(static_cast<const char*>(record), length));
    return fails("ziwrite") ? -1 : 0;
}
int delet(int32_t h, const void* key) {
    note("zidelet " + std::to_string(h) + " " + std::string(static_cast<const char*>(key), 4));
    return fails("zidelet") ? -1 : 0;
}
int unlok(int32_t h) {
    note("ziunlok " + std::to_string(h));
    return fails("ziunlok") ? -1 : 0;
}
int keylen(int32_t h) {
    // Four for a handle opened here, -1 otherwise; the driver's key check at attach compares
    // against this.
    return std::find(openHandles.begin(), openHandles.end(), h) != openHandles.end() ? 4 : -1;
}
// Every file reports 100-byte records, seen as maxRecLen after attach and info.
int reclen(int32_t) {
    return 100;
}

// Positional initialization: the order must match the fields of ZorisamEngine.
const ZorisamEngine kEngine = {init,  exitThread, open,  close, creat, clear,  unlink,
                               read,  write,      delet, unlok, keylen, reclen};

// Run before each test so scripted failures, handles and the trail start afresh.
void reset() {
    initResult = 0;
    nextHandle = 1000;
    failures.clear();
    trail.clear();
    openHandles.clear();
}

}  // namespace eng

class ZorisamDriver : public ::testing::Test {
protected:
    void SetUp() override {
        eng::reset();
        zorisamSetEngineForTests(&eng::kEngine);
        fsiInit();
        ASSERT_EQ(fsSetup(0, &request("").rq), 0);
    }
    void TearDown() override {
        fsQuit();
        zorisamSetEngineForTests(nullptr);
    }

    // A deque keeps earlier requests in place as new ones are added, so the references handed out
    // stay valid for the whole test.
    fake::Request& request(const std::string& name) {
        requests_.emplace_back("ZOR-ISAM", name);
        return requests_.back();
    }

    // Attaches `name` with the file's own key description.
    FsCode attach(const std::string& name, uint16_t* handle, uint16_t bits = FS_RDACCESS,
                  uint8_t fileType = FS_INDEXED) {
        FsFileInfo info{};
        info.fileType = fileType;
        FsKeyDesc* keys[1] = {&fileKey_};
        fake::Request& r = request(name);
        return fsAttach(bits, r.nameLen(), &r.rq, handle, &info, keys);
    }

    // With no key given, key and record share the 64-byte buffer; `size` is the room the driver
    // may fill and defaults to that buffer.
    FsCode read(uint16_t handle, uint16_t mode, char* key = nullptr, uint16_t size = 64) {
        char buffer[64] = {};
        FsRequest rq;
        rq.buffer = buffer;
        rq.key = key ? key : buffer;
        uint16_t length = 0;
        return fsRead(handle, mode, &rq, &size, &length);
    }

    // Hands over a 10-byte record starting ABCD and a separate key WXYZ, so the engine's log shows
    // which of the two the driver sent.
    FsCode write(uint16_t handle, uint16_t mode) {
        char buffer[] = "ABCDrecord";
        char key[] = "WXYZ";
        FsRequest rq;
        rq.buffer = buffer;
        rq.key = key;
        uint16_t length = 10;
        return fsWrite(handle, mode, &rq, &length);
    }

    FsKeyDesc fileKey_ = [] {
        FsKeyDesc k;
        k.partCount = 1;
        k.parts[0] = FsKeyPart{FS_CHARACTER, 4, 0};
        return k;
    }();
    std::deque<fake::Request> requests_;
};

// Pads with spaces or cuts to exactly `width` characters, matching the fixed-width fields of an
// error record.
std::string field(const char* text, size_t width) {
    std::string s(text);
    s.resize(width, ' ');
    return s;
}

// The first 94 bytes of an error record as the pseudo-file shows it.
std::string recordHead(const char* entry, const char* function, int number) {
    // 12 + 32 + 12 + 32 + 6 = 94 bytes: driver, entry point, driver again, engine function and
    // engine number.
    return field("ZOR-ISAM", 12) + field(entry, 32) + field("ZOR-ISAM", 12) +
           field(function, 32) + field(std::to_string(number).c_str(), 6);
}

}  // namespace

// Each engine number, raised by the open at attach, must give its code and stay readable as the
// native error. It must also leave a chain of two records: the engine's failure at index 1 and the
// driver's code text at index 0.
TEST_F(ZorisamDriver, EngineNumbersMapToCodesAndTexts) {
    struct Case {
        int number;
        FsCode code;
    } cases[] = {
        {ENOENT, FS_EFILEABSENT},      {ENODEV, FS_EFILEABSENT},     {ENOTDIR, FS_EFILEABSENT},
        {148, FS_EFILEABSENT},         {ENOMEM, FS_EMEMORY},         {EACCES, FS_EPERMISSION},
        {EPERM, FS_EPERMISSION},       {131, FS_EPERMISSION},        {EMFILE, FS_EMAXATTACH},
        {100, FS_EMAXATTACH},          {ENOSPC, FS_EFILESPACE},      {EDEADLK, FS_EDEADLOCK},
        {ENAMETOOLONG, FS_EUNEXPECTED}, {101, FS_EBADFILE},          {102, FS_EOPEN},
        {103, FS_EREAD},               {104, FS_EWRITE},             {105, FS_EBADINDEX},
        {107, FS_EBADINDEX},           {108, FS_ENOTFOUND},          {109, FS_EDUPLICATE},
        {110, FS_EENDOFFILE},          {112, FS_EARGUMENT},          {113, FS_ECURRENCY},
        {114, FS_ELOCKED},             {116, FS_ELOCKED},            {115, FS_ERECSIZE},
        {123, FS_EBADKEY},             {106, FS_EUNEXPECTED},        {134, FS_EUNEXPECTED},
        {150, FS_EUNEXPECTED},         {147, FS_EFILESPACE},         {149, FS_EBADKEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // One number per case, so only this attach's open fails.
        eng::failures["ziopen"] = {c.number};
        uint16_t handle = 0;
        EXPECT_EQ(attach("data.zor", &handle), c.code);
        EXPECT_EQ(fsLastNativeError(), c.number);
        std::vector<std::string> chain = fake::readErrors(FS_GE);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[1].substr(0, 94), recordHead("attachHandle", "ziopen", c.number));
        const char* text = zi::zierrmsg(c.number);
        // zierrmsg may have no text for a number; the record's message is then empty.
        EXPECT_EQ(fake::messageOf(chain[1]), text ? text : "");
        EXPECT_EQ(fake::messageOf(chain[0]), fsCodeText(c.code));
    }
    // The engine's own texts come through unchanged.
    eng::failures["ziopen"] = {110};
    uint16_t handle = 0;
    attach("data.zor", &handle);
    EXPECT_EQ(fake::messageOf(fake::readErrors(FS_GE).at(1)), "110 - End of file");
}

TEST_F(ZorisamDriver, ReadAndWriteModesMapToEngineModes) {
    uint16_t h = 0;
    ASSERT_EQ(attach("data.zor", &h), 0);
    ASSERT_EQ(read(h, FS_GE), 0);  // makes a current record
    // The base engine modes are 16 EQ, 1 NEXT, 19 GE, 17 GT, 0 CURR, 20 LE, 18 LT and 2 PREV. A
    // lock adds 128, so GE with a lock gives 19 + 128 = 147. Modes with no read meaning are
    // refused before any engine call.
    struct ReadCase {
        uint16_t mode;
        FsCode code;
        int engineMode;  // -1: no engine call
    } reads[] = {
        {FS_EQ, 0, 16},          {FS_NEXT, 0, 1},  {FS_GE, 0, 19},
        {FS_GT, 0, 17},          {FS_CURR, 0, 0},  {FS_LE, 0, 20},
        {FS_LT, 0, 18},          {FS_PREV, 0, 2},  {FS_GE | FS_LOCK, 0, 147},
        {FS_NEXT | FS_LOCK, 0, 129}, {FS_LT | FS_LOCK, 0, 146},
        {FS_RANGE, FS_EBADMODE, -1}, {FS_INSERT, FS_EBADMODE, -1}, {12, FS_EBADMODE, -1},
    };
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.mode);
        eng::trail.clear();
        EXPECT_EQ(read(h, c.mode), c.code);
        if (c.engineMode < 0)
            EXPECT_TRUE(eng::trail.empty());
        else
            EXPECT_EQ(eng::trail, std::vector<std::string>{"ziread 1000 " +
                                                           std::to_string(c.engineMode)});
    }
    // EQ and CURR rewrite with 50, INSERT gives 49 and FORCE 48. Sequential loading adds 192 to
    // insert and force (49 + 192 = 241) but leaves rewrites at 50. A CURR write keeps the record's
    // own key; the others put the request's key WXYZ in front.
    struct WriteCase {
        uint16_t mode;
        FsCode code;
        std::string call;
    } writes[] = {
        {FS_EQ, 0, "ziwrite 1000 50 WXYZrecord"},
        {FS_CURR, 0, "ziwrite 1000 50 ABCDrecord"},  // the record keeps its own key
        {FS_INSERT, 0, "ziwrite 1000 49 WXYZrecord"},
        {FS_INSERT | FS_SEQLOAD, 0, "ziwrite 1000 241 WXYZrecord"},
        {FS_FORCE, 0, "ziwrite 1000 48 WXYZrecord"},
        {FS_FORCE | FS_SEQLOAD, 0, "ziwrite 1000 240 WXYZrecord"},
        {FS_EQ | FS_SEQLOAD, 0, "ziwrite 1000 50 WXYZrecord"},
        {FS_CURR | FS_SEQLOAD, 0, "ziwrite 1000 50 ABCDrecord"},
        {FS_GE, FS_EUNEXPECTED, ""},
    };
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(c.mode);
        eng::trail.clear();
        EXPECT_EQ(write(h, c.mode), c.code);
        EXPECT_EQ(eng::trail, c.call.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.call});
    }
}

TEST_F(ZorisamDriver, CurrentRecordAndBufferRules) {
    uint16_t h = 0;
    ASSERT_EQ(attach("data.zor", &h), 0);
    eng::trail.clear();
    // Before any keyed read there is no current record.
    EXPECT_EQ(read(h, FS_NEXT), FS_ECURRENCY);
    EXPECT_EQ(read(h, FS_PREV), FS_ECURRENCY);
    EXPECT_EQ(read(h, FS_CURR), FS_ECURRENCY);
    EXPECT_EQ(write(h, FS_CURR), FS_ECURRENCY);
    EXPECT_EQ(read(h, FS_GE, nullptr, 3), FS_ERECSIZE);  // below the key length
    // None of the refusals above reached the engine.
    EXPECT_TRUE(eng::trail.empty());

    // A keyed read searches with the request's key; every read but FS_EQ hands the
    // record's key back.
    char key[] = "KEY1";
    // The engine saw the request's key KEY1 in the buffer, and the key is then overwritten with
    // the record's first four bytes, KEY9. The array's fifth byte is its terminator, so STREQ can
    // compare it.
    ASSERT_EQ(read(h, FS_GE, key), 0);
    EXPECT_EQ(eng::lastReadBufferHead, "KEY1");
    EXPECT_STREQ(key, "KEY9");
    memcpy(key, "KEY2", 4);
    // An FS_EQ read leaves the caller's key as it was.
    ASSERT_EQ(read(h, FS_EQ, key), 0);
    EXPECT_STREQ(key, "KEY2");
    ASSERT_EQ(read(h, FS_NEXT, key), 0);
    EXPECT_STREQ(key, "KEY9");

    // A failed read keeps the current record.
    eng::failures["ziread"] = {110};
    // The end of file does not clear the current record, so the following FS_PREV still has one to
    // move from.
    EXPECT_EQ(read(h, FS_NEXT), FS_EENDOFFILE);
    EXPECT_EQ(read(h, FS_PREV), 0);
}

TEST_F(ZorisamDriver, NotFoundReadsPushNoRecordButEndOfFileDoes) {
    uint16_t h = 0;
    ASSERT_EQ(attach("data.zor", &h), 0);
    eng::failures["ziread"] = {108};
    // Not-found is an expected answer: the code and native number are kept, but no error chain is
    // pushed.
    EXPECT_EQ(read(h, FS_GE), FS_ENOTFOUND);
    EXPECT_EQ(fsLastNativeError(), 108);
    EXPECT_TRUE(fake::readErrors(FS_GE).empty());

    // A successful read first gives FS_NEXT a current record, so the end-of-file failure comes
    // from the engine.
    ASSERT_EQ(read(h, FS_GE), 0);
    eng::failures["ziread"] = {110};
    EXPECT_EQ(read(h, FS_NEXT), FS_EENDOFFILE);
    std::vector<std::string> chain = fake::readErrors(FS_GE);
    ASSERT_EQ(chain.size(), 2u);
    // End of file, unlike not-found, records the engine failure under readRecord.
    EXPECT_EQ(chain[1].substr(0, 94), recordHead("readRecord", "ziread", 110));
}

TEST_F(ZorisamDriver, UnlockWithoutLockSucceedsAndLeavesNoRecordBehind) {
    uint16_t h = 0;
    ASSERT_EQ(attach("data.zor", &h), 0);
    eng::failures["ziunlok"] = {108};
    // Engine number 108 from the unlock counts as success.
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);
    // The next failure's chain holds that failure only.
    eng::failures["ziopen"] = {148};
    uint16_t other = 0;
    EXPECT_EQ(attach("missing.zor", &other), FS_EFILEABSENT);
    // Two records only: the forgiven unlock left nothing behind in the chain.
    EXPECT_EQ(fake::readErrors(FS_GE).size(), 2u);

    eng::failures["ziunlok"] = {134};
    // Other engine numbers from the unlock are still failures.
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), FS_EUNEXPECTED);
}

TEST_F(ZorisamDriver, AttachChecksTheKeyDescription) {
    // The second part is always filled, so the two-part case differs from the file's key only by
    // its count.
    auto key = [](uint8_t parts, uint16_t dupes, uint8_t type, uint8_t length, uint16_t offset) {
        FsKeyDesc k;
        k.partCount = parts;
        k.dupes = dupes;
        k.parts[0] = FsKeyPart{type, length, offset};
        k.parts[1] = FsKeyPart{FS_CHARACTER, 2, 4};
        return k;
    };
    struct Case {
        const char* what;
        FsKeyDesc desc;
        bool given;
        FsCode code;
    } cases[] = {
        {"the file's key", key(1, 0, FS_CHARACTER, 4, 0), true, 0},
        {"two parts", key(2, 0, FS_CHARACTER, 4, 0), true, FS_EBADKEY},
        {"duplicates", key(1, 1, FS_CHARACTER, 4, 0), true, FS_EBADKEY},
        {"other type", key(1, 0, 1, 4, 0), true, FS_EBADKEY},
        {"shorter", key(1, 0, FS_CHARACTER, 3, 0), true, FS_EBADKEY},
        {"longer", key(1, 0, FS_CHARACTER, 5, 0), true, FS_EBADKEY},
        {"offset", key(1, 0, FS_CHARACTER, 4, 1), true, FS_EBADKEY},
        {"none", FsKeyDesc{}, false, FS_EBADKEY},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsFileInfo info{};
        FsKeyDesc* keys[1] = {c.given ? &c.desc : nullptr};
        fake::Request& r = request("data.zor");
        uint16_t h = kFsNoHandle;
        EXPECT_EQ(fsAttach(FS_RDACCESS, r.nameLen(), &r.rq, &h, &info, keys), c.code);
        if (c.code == 0) {
            // fixedRecLen equals the key length 4, and maxRecLen comes from the engine's 100.
            EXPECT_EQ(info.fixedRecLen, 4);
            EXPECT_EQ(info.maxRecLen, 100);
            EXPECT_EQ(info.keyed, 1);
            EXPECT_EQ(info.keyCount, 1);
            EXPECT_EQ(info.transactions, 0);
            EXPECT_EQ(keys[0], &c.desc);  // the caller's descriptions are not changed
            EXPECT_EQ(fsDetach(h), 0);
        }
        EXPECT_TRUE(eng::openHandles.empty());  // a refused attach leaves nothing open
    }
}

TEST_F(ZorisamDriver, AttachBitsChooseTheOpenModeAndFileTypesAreChecked) {
    uint16_t h = 0;
    // Attach bits of 0 open with engine mode 1024, while read access with read sharing, or write
    // access, open with 0.
    ASSERT_EQ(attach("a.zor", &h, 0), 0);
    ASSERT_EQ(attach("b.zor", &h, FS_RDACCESS | FS_RDSHARE), 0);
    ASSERT_EQ(attach("c.zor", &h, FS_WRACCESS, FS_TEMPORARY), 0);
    EXPECT_EQ(eng::trail, (std::vector<std::string>{"ziopen a.zor 1024", "ziopen b.zor 0",
                                                    "ziopen c.zor 0"}));
    // Sequential, hashed and temporary-relative types are refused with FS_EFILETYPE; the open
    // count stays at the three files attached above.
    for (uint8_t type : {FS_TEXTSEQ, FS_BINSEQ, FS_HASHED, uint8_t(FS_TEMPORARY | FS_RELATIVE)}) {
        EXPECT_EQ(attach("d.zor", &h, FS_RDACCESS, type), FS_EFILETYPE) << int(type);
    }
    EXPECT_EQ(eng::openHandles.size(), 3u);
}

TEST_F(ZorisamDriver, OpenFileTableGrowsAndReusesDetachedEntries) {
    // 30 files cross the table's first growth; each handle keeps reaching its own file.
    std::vector<uint16_t> handles(30);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(attach("f" + std::to_string(i), &handles[i]), 0);
    ASSERT_EQ(fsDetach(handles[3]), 0);
    ASSERT_EQ(fsDetach(handles[26]), 0);
    ASSERT_EQ(attach("again1", &handles[3]), 0);
    ASSERT_EQ(attach("again2", &handles[26]), 0);
    for (int i = 0; i < 30; ++i) {
        eng::trail.clear();
        ASSERT_EQ(read(handles[i], FS_GE), 0);
        // f0 to f29 took engine handles 1000 to 1029, so the two files attached again got 1030 and
        // 1031. Each driver handle must lead to its current engine handle.
        int expected = i == 3 ? 1030 : i == 26 ? 1031 : 1000 + i;
        EXPECT_EQ(eng::trail.at(0), "ziread " + std::to_string(expected) + " 19") << i;
    }
}

TEST_F(ZorisamDriver, TemporaryFileIsRemovedAtDetach) {
    uint16_t temp = 0, kept = 0;
    ASSERT_EQ(attach("temp.zor", &temp, FS_WRACCESS, FS_TEMPORARY), 0);
    ASSERT_EQ(attach("kept.zor", &kept, FS_WRACCESS), 0);
    eng::trail.clear();
    EXPECT_EQ(fsDetach(temp), 0);
    EXPECT_EQ(fsDetach(kept), 0);
    // A temporary file is closed and then removed by name; a kept file is only closed.
    EXPECT_EQ(eng::trail,
              (std::vector<std::string>{"ziclose 1000", "ziunlink temp.zor", "ziclose 1001"}));
}

TEST_F(ZorisamDriver, CreateRefusesMissingKeysAndOtherFileTypes) {
    fake::Request& r = request("new.zor");
    FsFileInfo info{};
    info.maxRecLen = 300;
    FsKeyDesc* none[1] = {nullptr};
    FsKeyDesc* keys[1] = {&fileKey_};
    // A missing key array, a null first description, missing file information and a sequential
    // type are all refused before any engine call.
    EXPECT_EQ(fsCreate(r.nameLen(), &r.rq, nullptr, &info, nullptr), FS_EARGUMENT);
    EXPECT_EQ(fsCreate(r.nameLen(), &r.rq, nullptr, &info, none), FS_EARGUMENT);
    EXPECT_EQ(fsCreate(r.nameLen(), &r.rq, nullptr, nullptr, keys), FS_EARGUMENT);
    info.fileType = FS_BINSEQ;
    EXPECT_EQ(fsCreate(r.nameLen(), &r.rq, nullptr, &info, keys), FS_EARGUMENT);
    EXPECT_TRUE(eng::trail.empty());
    info.fileType = FS_TEMPORARY;
    EXPECT_EQ(fsCreate(r.nameLen(), &r.rq, nullptr, &info, keys), 0);
    // Key length 4 comes from fileKey_ and record length 300 from maxRecLen; the new file is
    // closed straight away.
    EXPECT_EQ(eng::trail, (std::vector<std::string>{"zicreat new.zor 438 4 300", "ziclose 1000"}));
}

TEST_F(ZorisamDriver, InfoDescribesTheOneKey) {
    fake::Request& r = request("data.zor");
    FsFileInfo info{};
    info.reserved = 77;
    FsKeyDesc* keys[2] = {nullptr, nullptr};
    // Without file information to fill, info is refused.
    EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, nullptr, keys), FS_EARGUMENT);
    ASSERT_EQ(fsInfo(r.nameLen(), &r.rq, &info, keys), 0);
    // reserved keeps the value the caller set.
    EXPECT_EQ(info.reserved, 77u);
    EXPECT_EQ(info.fileType, FS_INDEXED);
    EXPECT_EQ(info.fixedRecLen, 4);
    EXPECT_EQ(info.maxRecLen, 100);
    EXPECT_EQ(info.keyCount, 1);
    EXPECT_EQ(info.keyed, 1);
    // keys[0] started null and is filled with a description of the one key.
    ASSERT_NE(keys[0], nullptr);
    EXPECT_EQ(keys[0]->partCount, 1);
    EXPECT_EQ(keys[0]->dupes, 0);
    EXPECT_EQ(keys[0]->name, nullptr);
    EXPECT_EQ(keys[0]->parts[0].type, FS_CHARACTER);
    EXPECT_EQ(keys[0]->parts[0].length, 4);
    EXPECT_EQ(keys[0]->parts[0].offset, 0);
    EXPECT_EQ(keyLength(*keys[0]), 4);
    // Info opens the file with mode 0 and closes it again.
    EXPECT_EQ(eng::trail, (std::vector<std::string>{"ziopen data.zor 0", "ziclose 1000"}));
}

TEST_F(ZorisamDriver, Inquiries) {
    fake::Request& r = request("");
    // Items 0 to 12, apart from the extension item, each answer a fixed number, listed by item in
    // `expected`.
    for (uint16_t item = 0; item <= 12; ++item) {
        if (item == FS_INQ_DEFEXT) continue;
        const uint16_t expected[] = {100, 100, 48, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1};
        uint16_t answer = 0xBEEF;
        ASSERT_EQ(fsInquire(item, &r.rq, &answer), 0) << item;
        EXPECT_EQ(answer, expected[item]) << item;
    }
    char ext[8];
    memset(ext, '#', sizeof ext);
    ASSERT_EQ(fsInquire(FS_INQ_DEFEXT, &r.rq, ext), 0);
    // The extension is written with its terminating zero and nothing more, so the sixth byte keeps
    // its '#'.
    EXPECT_EQ(std::string(ext, 6), std::string(".zor\0#", 6));
    uint16_t answer = 0;
    // 13 is past the last item.
    EXPECT_EQ(fsInquire(13, &r.rq, &answer), FS_EARGUMENT);
    EXPECT_EQ(fs_serve(FS_COMMIT), 0);
    EXPECT_EQ(fs_serve(FS_ROLL), 0);
}

TEST_F(ZorisamDriver, AccessChecksExistenceAndReadOrWriteOnly) {
    // The check goes to the file system, not the engine, so a real file with mode 0644 is made.
    const std::string dir = testenv::makeDir("access");
    const std::string present = dir + "/present.zor";
    ASSERT_TRUE(testenv::writeFile(present, "x"));
    ASSERT_EQ(chmod(present.c_str(), 0644), 0);
    struct Case {
        std::string name;
        uint16_t bits;
        FsCode code;
    } cases[] = {
        // A plain data file is not executable: the read bit must not be taken as one.
        {present, FS_RDACCESS, 0},
        {present, FS_RDACCESS | FS_WRACCESS, 0},
        {present, FS_RDACCESS | FS_RDSHARE | FS_WRSHARE, 0},
        {present, 0, 0},
        {dir + "/absent.zor", FS_RDACCESS, FS_EFILEABSENT},
        {present + "/below", FS_RDACCESS, FS_EFILEABSENT},
        {"", FS_RDACCESS, FS_EFILEABSENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.bits));
        fake::Request& r = request(c.name);
        EXPECT_EQ(fs_serve(FS_ACCESS, c.bits, r.nameLen(), &r.rq), c.code);
        if (c.code != 0) {
            std::vector<std::string> chain = fake::readErrors(FS_GE);
            ASSERT_EQ(chain.size(), 2u);
            // Record 1 names the driver and the entry accessFile; after the second 12-byte driver
            // field, the function access starts at byte 56.
            EXPECT_EQ(chain[1].substr(0, 44), field("ZOR-ISAM", 12) + field("accessFile", 32));
            EXPECT_EQ(chain[1].substr(56, 32), field("access", 32));
        }
    }
    // No check reached the engine.
    EXPECT_TRUE(eng::trail.empty());
}

TEST_F(ZorisamDriver, MessageTextIsCutToTheBuffer) {
    struct Case {
        uint16_t code;
        uint16_t size;
        const char* text;
        uint16_t length;
    } cases[] = {
        {110, 80, "110 - End of file", 17},
        {110, 6, "110 -", 17},
        {110, 1, "", 17},
        {151, 80, "", 0},  // an engine number without a text
    };
    for (const Case& c : cases) {
        char buffer[100];
        memset(buffer, '#', sizeof buffer);
        FsRequest rq;
        rq.buffer = buffer;
        uint16_t size = c.size;
        uint16_t length = 0;
        // The text is cut to fit `size` with its terminating zero, so size 6 gives the five
        // characters "110 -" and size 1 an empty string, while length reports the full 17. A
        // number without a text gives an empty string and 0.
        EXPECT_EQ(fs_zorisam(FS_MSGTEXT, 0, c.code, &rq, &size, &length, nullptr, nullptr), 0);
        EXPECT_STREQ(buffer, c.text) << c.code << "/" << c.size;
        EXPECT_EQ(length, c.length);
    }
}

// A detach whose close fails keeps the driver's record of the file while the engine keeps
// its handle (the quit closes it), and drops it when the engine closed the handle all the
// same: the engine may give that handle to another file, which the quit must not close.
TEST_F(ZorisamDriver, AFailedCloseThatClosedTheEngineHandleLeavesNoRecordBehind) {
    uint16_t kept = 0, gone = 0;
    ASSERT_EQ(attach("data.zor", &kept), 0);
    ASSERT_EQ(attach("other.zor", &gone), 0);
    eng::failures["ziclose"] = {zi::ZI_EINTERNAL, zi::ZI_EWRITE};
    EXPECT_NE(fsDetach(kept), 0);
    EXPECT_NE(fsDetach(gone), 0);
    eng::trail.clear();
    EXPECT_EQ(fsQuit(), 0);
    // Quit closes only 1000, since 1001 is gone from the driver's records.
    EXPECT_EQ(eng::trail, (std::vector<std::string>{"ziclose 1000"}));
}

TEST_F(ZorisamDriver, FailedQuitStillStopsTheDriver) {
    uint16_t h = 0;
    ASSERT_EQ(attach("data.zor", &h), 0);
    eng::failures["ziclose"] = {134, 134};
    // The close fails during quit, which reports FS_EUNEXPECTED yet still stops the driver.
    EXPECT_EQ(fsQuit(), FS_EUNEXPECTED);
    // The thread can start the driver again and use it.
    fsiInit();
    ASSERT_EQ(fsSetup(0, &request("").rq), 0);
    ASSERT_EQ(attach("data.zor", &h), 0);
    EXPECT_EQ(read(h, FS_GE), 0);
}

// Without the fixture, the engine is installed and removed by hand; services stay stopped until a
// setup whose engine init returned zero.
TEST(ZorisamStates, ServicesNeedASetUpThatReachedTheEngine) {
    eng::reset();
    zorisamSetEngineForTests(&eng::kEngine);
    fsiInit();
    fake::Request r("ZOR-ISAM", "data.zor");
    FsFileInfo info{};
    FsKeyDesc* keys[1] = {};
    EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, keys), FS_ESTOPPED);
    eng::initResult = 137;
    // A non-zero init makes setup fail with FS_ECONNECT and leaves the driver stopped.
    EXPECT_EQ(fsSetup(0, &r.rq), FS_ECONNECT);
    EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, keys), FS_ESTOPPED);
    eng::initResult = 0;
    EXPECT_EQ(fsSetup(0, &r.rq), 0);
    EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, keys), 0);
    EXPECT_EQ(fsQuit(), 0);
    zorisamSetEngineForTests(nullptr);
}
