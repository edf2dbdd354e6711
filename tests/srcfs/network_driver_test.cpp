// The network client driver against the loopback file server: remote native ISAM files
// end to end, the bytes on the wire, the life of connections, the port choice, and
// servers that answer wrongly, partly or not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <tuple>
#include <sys/stat.h>

#include "fake_driver.h"
#include "interruptions.h"
#include "loopback_server.h"
#include "srcfs/fs_wire.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_testing.h"
#include "test_env.h"
#include "zorisam_session.h"

namespace {

using loopback::Bytes;
using loopback::Scripted;

// The fixture runs one server on each of these two loopback addresses at the same port, so the
// client can tell them apart only by address.
constexpr char kFirst[] = "127.0.0.1";
constexpr char kSecond[] = "127.0.0.2";

std::string on(const char* address, const std::string& name) {
    return std::string(address) + ":" + name;
}

// True when stat finds the path. The tests use it to show that a remote file is a real file in the
// server's folder.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A reply as a server would build it: header fields and payload.
Bytes reply(uint16_t code, uint16_t at12 = 0, const Bytes& payload = {}, int total = -1) {
    // The header starts as kWireHeaderSize zero bytes. The code goes at offset 6 and the at12
    // value at offset 12, then the payload is appended.
    Bytes r(kWireHeaderSize, 0);
    wirePut16(r.data() + 6, code);
    wirePut16(r.data() + 12, at12);
    r.insert(r.end(), payload.begin(), payload.end());
    // The total length goes into offset 0 last, so by default it counts the payload. For example,
    // reply(0, 0, Bytes(24, 'x')) is 40 bytes, which makes the header 16. A caller's total
    // overrides this to announce a length the bytes do not match, such as 15 or 33127.
    wirePut32(r.data(), total >= 0 ? uint32_t(total) : uint32_t(r.size()));
    return r;
}

// The payload of a description: a file of records up to maxRecLen bytes whose primary key
// has `parts` parts of `length` bytes, the first at `offset`, the others at 0.
Bytes description(uint16_t maxRecLen, int parts, uint8_t length, uint16_t offset = 0) {
    // Each of the `parts` parts is an FS_CHARACTER part of `length` bytes at offset 0, and only
    // the first is then moved to `offset`. The result is the encoded file info followed by one
    // encoded key description. For example, description(257, 16, 255) gives a 16 × 255-byte key
    // for a 257-byte record.
    FsFileInfo info{};
    info.maxRecLen = maxRecLen;
    info.keyCount = 1;
    FsKeyDesc key{};
    key.partCount = uint8_t(parts);
    for (int i = 0; i < parts; ++i) key.parts[i] = FsKeyPart{FS_CHARACTER, length, 0};
    key.parts[0].offset = offset;
    Bytes b(kWireFileInfoSize + kWireKeyDescSize, 0);
    wireEncodeFileInfo(info, b.data());
    wireEncodeKeyDesc(key, b.data() + kWireFileInfoSize);
    return b;
}

// The count must not exceed the size. The casts to long are for the iterator arithmetic. prefix
// and suffix split one reply so that its halves can be sent at different speeds.
Bytes prefix(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + long(count));
}

Bytes suffix(const Bytes& bytes, size_t from) {
    return Bytes(bytes.begin() + long(from), bytes.end());
}

// Takes the first vector by value and appends the second. The tests use it to put stray bytes
// after a complete reply.
Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The expected detach bytes {0,0,0,16,0,FS_DETACH,…} show the service in bytes 4 and 5, right
// after the 32-bit length.
uint16_t serviceOf(const Bytes& request) {
    return wireGet16(request.data() + 4);
}

// Answers the next request of `service` with `canned`; every other request is served.
loopback::Script once(uint16_t service, Scripted canned) {
    // The flag sits behind a shared_ptr, so every copy of the returned std::function shares the
    // one-shot state. After one matching request, every request is served again.
    auto used = std::make_shared<bool>(false);
    return [=](const Bytes& request) -> std::optional<Scripted> {
        // Returning nullopt lets the server serve the request through its drivers. Requests of
        // other services never use up the canned answer.
        if (*used || serviceOf(request) != service) return std::nullopt;
        *used = true;
        return canned;
    };
}

// One server on 127.0.0.1 and one on 127.0.0.2 at the same port, each with its own
// folder, and this thread's session with the ZOR-ISAM driver.
class Network : public ::testing::Test {
protected:
    void SetUp() override {
        folder1 = testenv::makeDir("server1");
        folder2 = testenv::makeDir("server2");
        port = first.start(loopback::Options{{kFirst}, 0, folder1});
        ASSERT_GT(port, 0);
        ASSERT_EQ(second.start(loopback::Options{{kSecond}, port, folder2}), port);
        // No connection exists yet, so no server thread reads the environment meanwhile.
        setenv("ZORVIK_FSI_PORT", std::to_string(port).c_str(), 1);
        // The reply limit is put back to 0 in both SetUp and TearDown, so a limit set by one test
        // does not carry into the next.
        fsiSetNetworkReplyLimitForTests(0);
        session = std::make_unique<zsession::Session>();
        ASSERT_EQ(session->setupCode(), 0);
    }
    // The session goes first, so its connections end before the servers stop. Then every test hook
    // is cleared so that the next test starts from the defaults.
    void TearDown() override {
        session.reset();
        first.stop();
        second.stop();
        fsiSetNetworkReplyLimitForTests(0);
        fsiSetServiceLookupForTests(nullptr);
        unsetenv("ZORVIK_FSI_PORT");
    }

    // Creates a remote file and writes the records into it.
    void makeFile(const std::string& name, std::initializer_list<const char*> records) {
        ASSERT_EQ(zsession::create(name), 0) << name;
        uint16_t h = kFsNoHandle;
        ASSERT_EQ(zsession::attach(name, FS_RDACCESS | FS_WRACCESS, &h), 0) << name;
        for (const char* r : records) ASSERT_EQ(zsession::write(h, FS_INSERT, r), 0) << r;
        ASSERT_EQ(fsDetach(h), 0);
    }

    // Each server's own folder; a file written through one server shows up only in that server's
    // folder.
    std::string folder1, folder2;
    // The single port both servers share; the client reaches it through ZORVIK_FSI_PORT.
    int port = 0;
    loopback::Server first, second;
    std::unique_ptr<zsession::Session> session;
};

// Before the create, info must report the file absent. Afterwards the file exists on disk under
// folder1.
TEST_F(Network, RemoteIsamFileEndToEnd) {
    const std::string name = on(kFirst, "cust.zor");
    FsFileInfo fi{};
    EXPECT_EQ(zsession::info(name, &fi, nullptr), FS_EFILEABSENT);
    makeFile(name, {"0002two", "0004four", "0006six", "0008eight", "0010ten"});
    EXPECT_TRUE(exists(folder1 + "/cust.zor"));
    EXPECT_EQ(zsession::named(FS_ACCESS, name), 0);

    // The remote description is the one the file gives locally.
    int keyLen = 0;
    // Reading the same file directly through the local path must give the same description that
    // the server sent back.
    ASSERT_EQ(zsession::info(name, &fi, &keyLen), 0);
    FsFileInfo local{};
    ASSERT_EQ(zsession::info(folder1 + "/cust.zor", &local, nullptr), 0);
    EXPECT_EQ(keyLen, 4);
    EXPECT_EQ(std::make_tuple(fi.maxRecLen, fi.fixedRecLen, fi.keyCount, fi.fileType),
              std::make_tuple(local.maxRecLen, local.fixedRecLen, local.keyCount, local.fileType));

    uint16_t h = kFsNoHandle;
    ASSERT_EQ(zsession::attach(name, FS_RDACCESS | FS_WRACCESS, &h), 0);
    EXPECT_EQ(zsession::all(h), "0002two 0004four 0006six 0008eight 0010ten");
    // FS_NEXT, FS_PREV and FS_CURR move from wherever the previous row left the position, so the
    // rows must stay in this order. For example, FS_GE "0005" lands on 0006six, FS_NEXT gives
    // 0008eight, and FS_PREV returns to 0006six. When a row fails, the record stays empty.
    struct Read {
        uint16_t mode;
        const char* key;
        FsCode code;
        const char* record;
    } reads[] = {
        {FS_EQ, "0004", 0, "0004four"},  {FS_EQ, "0005", FS_ENOTFOUND, ""},
        {FS_GE, "0005", 0, "0006six"},   {FS_NEXT, "", 0, "0008eight"},
        {FS_PREV, "", 0, "0006six"},     {FS_CURR, "", 0, "0006six"},
        {FS_GT, "0006", 0, "0008eight"}, {FS_LE, "0005", 0, "0004four"},
        {FS_LT, "0004", 0, "0002two"},   {FS_GT, "0010", FS_ENOTFOUND, ""},
        {FS_NEXT, "", FS_EENDOFFILE, ""},
    };
    for (const Read& r : reads) {
        std::string record;
        EXPECT_EQ(zsession::read(h, r.mode, r.key, &record), r.code) << r.mode << r.key;
        EXPECT_EQ(record, r.record) << r.mode << r.key;
    }
    // The FS_EQ write replaces 0004four. Inserting that key again is a duplicate. The range
    // removal of 0005 to 0008 takes out 0006six and 0008eight, which leaves two records.
    EXPECT_EQ(zsession::write(h, FS_EQ, "0004FOUR"), 0);
    EXPECT_EQ(zsession::write(h, FS_INSERT, "0004dup"), FS_EDUPLICATE);
    EXPECT_EQ(zsession::remove(h, FS_EQ, "0002"), 0);
    EXPECT_EQ(zsession::remove(h, FS_RANGE, "0005", "0008"), 0);
    EXPECT_EQ(zsession::all(h), "0004FOUR 0010ten");
    EXPECT_EQ(fs_serve(FS_UNLOCK, h), 0);
    EXPECT_EQ(fsCommit(), 0);
    EXPECT_EQ(fsDetach(h), 0);
    // A handle that was already detached is refused on the second detach.
    EXPECT_EQ(fsDetach(h), FS_EUNATTACHED);

    // FS_CLEAR empties the file but keeps it, so it can still be attached and read as empty.
    // FS_REMOVE then deletes it from the server's folder.
    EXPECT_EQ(zsession::named(FS_CLEAR, name), 0);
    ASSERT_EQ(zsession::attach(name, FS_RDACCESS, &h), 0);
    EXPECT_EQ(zsession::all(h), "");
    EXPECT_EQ(fsDetach(h), 0);
    EXPECT_EQ(zsession::named(FS_REMOVE, name), 0);
    EXPECT_EQ(zsession::named(FS_ACCESS, name), FS_EFILEABSENT);
    EXPECT_FALSE(exists(folder1 + "/cust.zor"));
}

// An empty 10-byte-key file makes the FS_GE read end in FS_ENOTFOUND. The test then checks the raw
// requests the server recorded, field by field.
TEST_F(Network, MessagesCarryTheLayoutsPeersParse) {
    const std::string name = on(kFirst, "cust.zor");
    ASSERT_EQ(zsession::create(name, 10), 0);
    uint16_t h = kFsNoHandle;
    ASSERT_EQ(zsession::attach(name, FS_RDACCESS, &h, FS_INDEXED, 10), 0);
    std::vector<char> buffer(100, 0);
    memcpy(buffer.data(), "0000000001", 10);
    FsRequest rq;
    rq.buffer = buffer.data();
    rq.key = buffer.data();
    uint16_t size = 100;
    uint16_t length = 0;
    EXPECT_EQ(fsRead(h, FS_GE, &rq, &size, &length), FS_ENOTFOUND);
    EXPECT_EQ(fsDetach(h), 0);

    const Bytes attach = first.requestsOf(FS_ATTACH).back();
    EXPECT_EQ(wireGet16(attach.data() + 6), FS_RDACCESS);
    // The request items follow the 16-byte header, each as a 4-byte length and its bytes: 16 bytes
    // at 16 to 36, 72 bytes at 36 to 112, the 8-byte name at 112 to 124, then the 13-byte driver
    // item. That gives 124 + 13 = 137 bytes.
    EXPECT_EQ(wireGet16(attach.data() + 8), 8);   // the name length without the prefix
    EXPECT_EQ(wireGet16(attach.data() + 14), 2);  // four items under the count 2
    // Its length of 9 counts the 8 letters of ZOR-ISAM and the trailing zero byte.
    const Bytes driverItem = {0, 0, 0, 9, 'Z', 'O', 'R', '-', 'I', 'S', 'A', 'M', 0};
    ASSERT_GE(attach.size(), 16 + 4 + 16 + 4 + 72 + 4 + 8 + driverItem.size());
    EXPECT_EQ(wireGet32(attach.data() + 16), 16u);
    EXPECT_EQ(wireGet32(attach.data() + 36), 72u);
    EXPECT_EQ(std::string(attach.begin() + 112, attach.begin() + 124),
              std::string("\0\0\0\x08" "cust.zor", 12));
    EXPECT_EQ(Bytes(attach.end() - long(driverItem.size()), attach.end()), driverItem);
    EXPECT_EQ(attach.size(), 124 + driverItem.size());

    const Bytes read = first.requestsOf(FS_READ).back();
    // The 30 bytes are the 16-byte header, a 4-byte length and the 10-byte key. Offset 10 carries
    // the caller's buffer size of 100, and offset 14 the item count of 1.
    ASSERT_EQ(read.size(), 30u);
    EXPECT_EQ(wireGet32(read.data()), 30u);
    EXPECT_EQ(wireGet16(read.data() + 6), 1);  // the server's handle, after its pseudo-file
    EXPECT_EQ(wireGet16(read.data() + 8), FS_GE);
    EXPECT_EQ(wireGet16(read.data() + 10), 100);
    EXPECT_EQ(wireGet16(read.data() + 14), 1);
    EXPECT_EQ(std::string(read.begin() + 16, read.end()),
              std::string("\0\0\0\x0a" "0000000001", 14));

    const Bytes detach = first.requestsOf(FS_DETACH).back();
    // A detach is a bare 16-byte header: the total length, the service, and the server's handle 1.
    EXPECT_EQ(detach, (Bytes{0, 0, 0, 16, 0, FS_DETACH, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Network, ConnectionsAreSharedPerServerAndClosedWhenIdle) {
    const std::string a = on(kFirst, "a.zor");
    const std::string b = on(kFirst, "b.zor");
    makeFile(a, {"0001a"});
    makeFile(b, {"0001b"});
    // waitOpen is needed because the server notices a close on its own thread, after the client
    // returns.
    EXPECT_EQ(first.waitOpen(0), 0);  // each file's last detach closed the connection
    const int before = first.accepted();

    uint16_t ha = kFsNoHandle, hb = kFsNoHandle;
    ASSERT_EQ(zsession::attach(a, FS_RDACCESS, &ha), 0);
    ASSERT_EQ(zsession::attach(b, FS_RDACCESS, &hb), 0);
    // Attaching a second file on the same server reuses the connection, so exactly one new
    // connection is accepted.
    EXPECT_EQ(first.accepted(), before + 1);
    EXPECT_EQ(fsDetach(ha), 0);
    std::string record;
    EXPECT_EQ(zsession::read(hb, FS_EQ, "0001", &record), 0);
    EXPECT_EQ(record, "0001b");
    EXPECT_EQ(first.open(), 1);  // detaching the first file kept the shared connection
    EXPECT_EQ(fsDetach(hb), 0);
    EXPECT_EQ(first.waitOpen(0), 0);

    // A name service leaves its connection open; item 13 closes only that idle server's.
    FsFileInfo fi{};
    EXPECT_EQ(zsession::info(a, &fi, nullptr), 0);
    EXPECT_EQ(zsession::info(on(kSecond, "none.zor"), &fi, nullptr), FS_EFILEABSENT);
    EXPECT_EQ(first.waitOpen(1), 1);
    EXPECT_EQ(second.waitOpen(1), 1);
    fake::Request disconnect("ZOR-ISAM");
    disconnect.withServer(kFirst);
    // The disconnect inquiry names only kFirst, so the second server's idle connection must stay
    // open.
    EXPECT_EQ(fsInquire(FS_INQ_DISCONNECT, &disconnect.rq, nullptr), 0);
    EXPECT_EQ(first.waitOpen(0), 0);
    EXPECT_EQ(second.open(), 1);

    // FS_QUIT closes every connection.
    session.reset();
    // The count is awaited rather than read, because the server sees the close some time after the
    // reset returns.
    EXPECT_EQ(second.waitOpen(0), 0);
}

// Stopping and restarting the server at the same port ends, on the server's side, the connection
// that the name service left open.
TEST_F(Network, ANameServiceReplacesAConnectionTheServerClosed) {
    const std::string name = on(kFirst, "cust.zor");
    makeFile(name, {"0001one"});
    FsFileInfo fi{};
    ASSERT_EQ(zsession::info(name, &fi, nullptr), 0);  // leaves its connection open
    first.stop();
    ASSERT_EQ(first.start(loopback::Options{{kFirst}, port, folder1}), port);
    // The count is taken after the restart, so the check does not depend on whether start resets
    // it. The next info must connect anew.
    const int accepted = first.accepted();
    EXPECT_EQ(zsession::info(name, &fi, nullptr), 0);
    EXPECT_EQ(first.accepted(), accepted + 1);
}

// Both servers hold a file named cust.zor with different records. The interleaved reads show that
// each handle reaches only its own server and keeps its own position.
TEST_F(Network, OneClientUsesTwoServersAtOnce) {
    const std::string one = on(kFirst, "cust.zor");
    const std::string two = on(kSecond, "cust.zor");
    makeFile(one, {"0001first", "0002first"});
    makeFile(two, {"0001second", "0002second", "0003second"});
    uint16_t h1 = kFsNoHandle, h2 = kFsNoHandle;
    ASSERT_EQ(zsession::attach(one, FS_RDACCESS | FS_WRACCESS, &h1), 0);
    ASSERT_EQ(zsession::attach(two, FS_RDACCESS | FS_WRACCESS, &h2), 0);
    std::string r1, r2;
    ASSERT_EQ(zsession::read(h1, FS_GE, "0000", &r1), 0);
    ASSERT_EQ(zsession::read(h2, FS_GE, "0000", &r2), 0);
    EXPECT_EQ(r1 + " " + r2, "0001first 0001second");
    ASSERT_EQ(zsession::read(h1, FS_NEXT, "", &r1), 0);
    ASSERT_EQ(zsession::read(h2, FS_NEXT, "", &r2), 0);
    EXPECT_EQ(r1 + " " + r2, "0002first 0002second");
    EXPECT_EQ(zsession::write(h1, FS_INSERT, "0009added"), 0);

    // The commit reaches both servers (16 bytes each), the second too although this
    // transaction only read there.
    FsFileInfo fi{};
    // Only the first server's count is compared with a count taken earlier. The second is expected
    // to hold exactly one commit, so nothing earlier in this test commits there.
    const size_t commitsBefore = first.requestsOf(FS_COMMIT).size();
    EXPECT_EQ(fsCommit(), 0);
    ASSERT_EQ(first.requestsOf(FS_COMMIT).size(), commitsBefore + 1);
    EXPECT_EQ(first.requestsOf(FS_COMMIT).back(),
              (Bytes{0, 0, 0, 16, 0, FS_COMMIT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(second.requestsOf(FS_COMMIT).size(), 1u);
    EXPECT_EQ(fsDetach(h1), 0);
    EXPECT_EQ(fsDetach(h2), 0);
    EXPECT_EQ(zsession::info(one, &fi, nullptr), 0);
    EXPECT_TRUE(exists(folder1 + "/cust.zor") && exists(folder2 + "/cust.zor"));

    // The keep-open cache does not hand one server's file out for the other's.
    ASSERT_EQ(zsession::attach(one, FS_RDACCESS | FS_OPTIMISE, &h1), 0);
    EXPECT_EQ(fsDetach(h1), 0);
    ASSERT_EQ(zsession::attach(two, FS_RDACCESS | FS_OPTIMISE, &h2), 0);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(zsession::all(h2), "0001second 0002second 0003second");
}

TEST_F(Network, PortComesFromTheSettingElseTheServicesDatabase) {
    // These are statics, so the lambda captures nothing and can be passed as a plain function.
    static std::string asked;
    static int answer = -1;
    fsiSetServiceLookupForTests([](const char* name) {
        asked = name;
        return answer;
    });
    FsFileInfo fi{};
    const std::string name = on(kFirst, "none.zor");
    // The values are not a number, negative, zero, above 65535, and a number with a leading space.
    // Each must fail before any connection is made and without asking the services database, as
    // the two checks after the loop show.
    for (const char* bad : {"abc", "-5", "0", "70000", " 12"}) {
        setenv("ZORVIK_FSI_PORT", bad, 1);
        EXPECT_EQ(zsession::info(name, &fi, nullptr), FS_ENETWORK) << bad;
    }
    EXPECT_EQ(first.accepted(), 0);
    EXPECT_EQ(asked, "");

    unsetenv("ZORVIK_FSI_PORT");
    // With the setting unset, the port comes from the lookup of ZORVIK_FSI_SERVICE. FS_EFILEABSENT
    // shows that the server was reached and answered.
    answer = port;
    EXPECT_EQ(zsession::info(name, &fi, nullptr), FS_EFILEABSENT);
    EXPECT_EQ(asked, "ZORVIK_FSI_SERVICE");
    EXPECT_EQ(first.accepted(), 1);
    // A bad setting again, yet the test expects the second server to be reached, now that a port
    // has already been found once.
    setenv("ZORVIK_FSI_PORT", (std::to_string(port) + "x").c_str(), 1);
    EXPECT_EQ(zsession::info(on(kSecond, "none.zor"), &fi, nullptr), FS_EFILEABSENT);
}

TEST_F(Network, AllocationFailureBeforeTheAttachSendsNothing) {
    const std::string name = on(kFirst, "cust.zor");
    makeFile(name, {"0001one"});
    session.reset();  // a thread without driver tables
    session = std::make_unique<zsession::Session>();
    FsFileInfo fi{};
    ASSERT_EQ(zsession::info(name, &fi, nullptr), 0);  // a connection with nothing attached
    const size_t attaches = first.requestsOf(FS_ATTACH).size();
    uint16_t h = kFsNoHandle;
    // The allocation fails before anything is sent. The attach count must stay the same, and once
    // failures are switched off, the retry on the same connection succeeds.
    fsiFailAllocationForTests(1);  // the driver's first network handle table
    EXPECT_EQ(zsession::attach(name, FS_RDACCESS, &h), FS_EMEMORY);
    fsiFailAllocationForTests(0);
    EXPECT_EQ(first.requestsOf(FS_ATTACH).size(), attaches);
    ASSERT_EQ(zsession::attach(name, FS_RDACCESS, &h), 0);
    EXPECT_EQ(zsession::all(h), "0001one");
}

// Signals that interrupt the client every 100 ms while it waits, taken by a handler
// installed without SA_RESTART or with it.
enum class Signals { None, Interrupting, Restarting };

std::unique_ptr<testenv::Interruptions> interruptions(Signals signals) {
    // There are no signals for None. Otherwise the signals come every 100 ms, and the flag chooses
    // a handler with SA_RESTART.
    if (signals == Signals::None) return nullptr;
    return std::make_unique<testenv::Interruptions>(100, signals == Signals::Restarting);
}

// The reasons the caller's error chain gives, one text each.
std::string reasons() {
    std::string all;
    // Each message is followed by "|", so the tests can look for a reason anywhere in the chain
    // with find.
    for (const std::string& record : fake::readErrors()) all += fake::messageOf(record) + "|";
    return all;
}

// What a broken server does to one request, and what the client must make of it.
struct Hostile {
    const char* what;
    uint16_t service;
    Scripted canned;
    FsCode code;
    bool broken;  // the connection is dropped (its file answers FS_ENETWORK until detached)
    Signals signals = Signals::None;
};

// With a 300 ms limit, the stalls and trickles end quickly. A trickle at kTrickleGapMs per byte
// overruns the limit once a reply is longer than a few bytes.
TEST_F(Network, BrokenRepliesAreRefusedWithinTheLimit) {
    fsiSetNetworkReplyLimitForTests(300);
    const std::string name = on(kFirst, "cust.zor");
    makeFile(name, {"0001one", "0002two"});
    const Scripted::Then kGoOn = Scripted::Then::Continue;
    // Length 15 is shorter than the 16-byte header. Length 33127 announces far more than is sent.
    const Hostile cases[] = {
        {"length 15", FS_READ, {reply(0, 0, {}, 15), kGoOn}, FS_ENETWORK, true},
        {"length 33127", FS_READ, {reply(0, 0, {}, 33127), kGoOn}, FS_ENETWORK, true},
        {"record beyond the buffer", FS_READ, {reply(0, 41, Bytes(4 + 41, 'r'))},
         FS_ENETWORK, false},
        {"record shorter than announced", FS_READ, {reply(0, 20, Bytes(4 + 5, 'r'))},
         FS_ENETWORK, false},
        {"closed in mid-reply", FS_READ, {prefix(reply(0, 7, Bytes(4 + 7, 'r')), 20),
         Scripted::Then::Close}, FS_ENETWORK, true},
        {"never answers", FS_READ, {{}, Scripted::Then::Stall}, FS_ETIMEOUT, true},
        // Signals never start the wait again: the limit counts from the request.
        {"never answers, signals without SA_RESTART", FS_READ, {{}, Scripted::Then::Stall},
         FS_ETIMEOUT, true, Signals::Interrupting},
        {"never answers, signals with SA_RESTART", FS_READ, {{}, Scripted::Then::Stall},
         FS_ETIMEOUT, true, Signals::Restarting},
        {"half a header, then silence", FS_READ, {Bytes{0, 0, 0}, Scripted::Then::Stall},
         FS_ETIMEOUT, true},
        // Every byte comes well within the limit, the whole reply far beyond it.
        {"a reply a byte at a time", FS_READ, {{}, kGoOn, reply(0, 7, Bytes(4 + 7, 'r'))},
         FS_ETIMEOUT, true},
        {"the header at once, the rest a byte at a time", FS_READ,
         {prefix(reply(0, 7, Bytes(4 + 7, 'r')), kWireHeaderSize), kGoOn,
          suffix(reply(0, 7, Bytes(4 + 7, 'r')), kWireHeaderSize)},
         FS_ETIMEOUT, true},
        {"a commit reply a byte at a time", FS_COMMIT, {{}, kGoOn, reply(0)}, FS_ETIMEOUT,
         true},
        {"end of file, bare header", FS_READ, {reply(FS_EENDOFFILE)}, FS_EENDOFFILE, false},
        {"stray bytes after the reply", FS_READ, {joined(reply(FS_EENDOFFILE), Bytes(5, 0))},
         FS_EENDOFFILE, true},
        {"not found, key in payload", FS_READ, {reply(FS_ENOTFOUND, 0, {'9', '9', '9', '9'})},
         FS_ENOTFOUND, false},
        {"commit reply of 40 bytes", FS_COMMIT, {reply(0, 0, Bytes(24, 'x'))}, 0, false},
        {"commit reply with a code", FS_COMMIT, {reply(FS_ETWOPHASE)}, FS_ETWOPHASE, false},
    };
    // Each case attaches afresh and arms a one-shot script. The buffer holds the key "0001"
    // followed by dashes, so any byte the client writes past what the reply carried shows up.
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t h = kFsNoHandle;
        ASSERT_EQ(zsession::attach(name, FS_RDACCESS | FS_WRACCESS, &h), 0);
        first.setScript(once(c.service, c.canned));
        std::string record = "untouched";
        std::vector<char> buffer(zsession::kMaxRecord + 1, '-');
        memcpy(buffer.data(), "0001", 4);
        FsRequest rq;
        rq.buffer = buffer.data();
        rq.key = buffer.data();
        uint16_t size = zsession::kMaxRecord;
        uint16_t length = 0;
        if (c.service == FS_READ) {
            // The taken() count is read before the call, so only the signals taken during this
            // read are counted.
            const int taken = testenv::Interruptions::taken();
            const auto started = std::chrono::steady_clock::now();
            {
                // The signals live in a scope of their own, so they have stopped before the timing
                // and buffer checks run.
                const auto signals = interruptions(c.signals);
                ASSERT_TRUE(signals == nullptr || signals->running());
                EXPECT_EQ(fsRead(h, FS_EQ, &rq, &size, &length), c.code);
            }
            // Well within the generous bound: the limit is 300 ms.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            if (c.signals != Signals::None) {
                // Over the 300 ms wait at one signal every 100 ms, at least 2 signals must have
                // been taken, so the wait really was interrupted.
                EXPECT_GE(testenv::Interruptions::taken() - taken, 2);
            }
            if (c.code == FS_ETIMEOUT) {
                EXPECT_NE(reasons().find("did not answer in time"), std::string::npos);
            }
            // Nothing the reply did not carry reaches the caller.
            EXPECT_EQ(std::string(buffer.data(), 4), c.code == FS_ENOTFOUND ? "9999" : "0001");
            EXPECT_EQ(std::string(buffer.data() + 4, 10), std::string(10, '-'));
        } else {
            EXPECT_EQ(zsession::write(h, FS_EQ, "0001uno"), 0);
            EXPECT_EQ(fsCommit(), c.code);
        }
        first.setScript(nullptr);
        std::string again;
        // After the script is cleared, a dropped connection still fails until its file is
        // detached. A refused reply leaves the connection usable.
        EXPECT_EQ(zsession::read(h, FS_EQ, "0002", &again), c.broken ? FS_ENETWORK : 0);
        EXPECT_EQ(fsDetach(h), c.broken ? FS_ENETWORK : 0);
        // A fresh attach works (on a new connection when the old one was dropped).
        ASSERT_EQ(zsession::attach(name, FS_RDACCESS, &h), 0);
        EXPECT_EQ(zsession::read(h, FS_EQ, "0002", &again), 0);
        EXPECT_EQ(again, "0002two");
        EXPECT_EQ(fsDetach(h), 0);
        // Each case's transaction ends here, so the next case starts without pending work.
        EXPECT_EQ(fsCommit(), 0);
    }
}

TEST_F(Network, BrokenDescriptionsAreRefusedAndTheFileIsLetGo) {
    const std::string name = on(kFirst, "cust.zor");
    makeFile(name, {"0001one"});
    Bytes longKey(kWireFileInfoSize + kWireKeyDescSize, 0);
    // The description is all zeros except this byte, which the cases call 17 parts.
    longKey[kWireFileInfoSize + 64] = 17;
    struct Case {
        const char* what;
        uint16_t service;
        Bytes canned;
        // When a refused attach had already received a server handle (5 here), the client must
        // send a detach for it. An info, or an attach answered with handle 0, sends none.
        size_t detaches;  // detach requests the refusal sends to the server
    } cases[] = {
        {"info with 17 parts", FS_INFO, reply(0, 0, longKey), 0},
        {"info without its payload", FS_INFO, reply(0), 0},
        {"attach with 17 parts", FS_ATTACH, reply(0, 5, longKey), 1},
        {"attach answered with handle 0", FS_ATTACH, reply(0, 0, Bytes(88, 0)), 0},
        // Callers size their buffers from these: a key that cannot lie in the record.
        {"info with a key longer than the record", FS_INFO,
         reply(0, 0, description(257, 16, 255)), 0},
        {"attach with a key longer than the record", FS_ATTACH,
         reply(0, 5, description(257, 16, 255)), 1},
        {"attach with a key part past the record", FS_ATTACH,
         reply(0, 5, description(257, 1, 10, 250)), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t detaches = first.requestsOf(FS_DETACH).size();
        first.setScript(once(c.service, Scripted{c.canned}));
        FsFileInfo fi{};
        // The sentinels 4242 and &mine show that a refusal leaves the caller's description and key
        // pointers untouched.
        fi.maxRecLen = 4242;
        FsKeyDesc mine{};
        FsKeyDesc* keys[2] = {&mine, &mine};
        fake::Request r("ZOR-ISAM", name);
        uint16_t h = kFsNoHandle;
        const FsCode code = c.service == FS_INFO
                                ? fsInfo(r.nameLen(), &r.rq, &fi, keys)
                                : fsAttach(FS_RDACCESS, r.nameLen(), &r.rq, &h, &fi, keys);
        EXPECT_EQ(code, FS_ENETWORK);
        EXPECT_EQ(fi.maxRecLen, 4242);
        EXPECT_EQ(keys[0], &mine);
        EXPECT_EQ(first.requestsOf(FS_DETACH).size(), detaches + c.detaches);
        first.setScript(nullptr);
        // After each refusal, a normal attach must still work on the same server.
        ASSERT_EQ(zsession::attach(name, FS_RDACCESS, &h), 0);
        EXPECT_EQ(zsession::all(h), "0001one");
        EXPECT_EQ(fsDetach(h), 0);
    }
}

TEST_F(Network, HandshakesOtherThanTheServersBannerAreRefused) {
    fsiSetNetworkReplyLimitForTests(300);
    struct Case {
        loopback::Greeting greeting;
        FsCode code;
        const char* reason;  // what the caller's error chain says
        Signals signals = Signals::None;
    } cases[] = {
        {loopback::Greeting::Wrong, FS_ENETWORK, "did not answer as a file server"},
        {loopback::Greeting::Short, FS_ENETWORK, "lost"},  // part of the banner, then a close
        {loopback::Greeting::Close, FS_ENETWORK, "lost"},
        {loopback::Greeting::Silent, FS_ETIMEOUT, "did not answer in time"},
        {loopback::Greeting::Silent, FS_ETIMEOUT, "did not answer in time", Signals::Interrupting},
        // Each byte in time, the banner not.
        {loopback::Greeting::Trickle, FS_ETIMEOUT, "did not answer in time"},
    };
    const std::string name = on(kFirst, "none.zor");
    FsFileInfo fi{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each greeting is set before the info call that opens the connection, so it answers the
        // handshake.
        first.setGreeting(c.greeting);
        {
            const auto signals = interruptions(c.signals);
            EXPECT_EQ(zsession::info(name, &fi, nullptr), c.code);
        }
        const std::string said = reasons();
        // Every refusal must name the address and port it tried, as well as its reason.
        EXPECT_NE(said.find("127.0.0.1 port " + std::to_string(port)), std::string::npos);
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        // The slot is free again: the next attempt connects anew.
        first.setGreeting(loopback::Greeting::Proper);
        // The count is taken only after the failure, so the one new connection checked next is the
        // retry.
        const int accepted = first.accepted();
        EXPECT_EQ(zsession::info(name, &fi, nullptr), FS_EFILEABSENT);
        EXPECT_EQ(first.accepted(), accepted + 1);
        fake::Request disconnect("ZOR-ISAM");
        disconnect.withServer(kFirst);
        // Closing the idle connection makes the next case meet a fresh handshake.
        EXPECT_EQ(fsInquire(FS_INQ_DISCONNECT, &disconnect.rq, nullptr), 0);
    }
    // Nobody listening at all.
    first.stop();
    EXPECT_EQ(zsession::info(name, &fi, nullptr), FS_ENETWORK);
}

TEST_F(Network, ServerCodesComeBackWithTheDispatchersRecord) {
    const std::string name = on(kFirst, "cust.zor");
    makeFile(name, {"0001one"});
    uint16_t h = kFsNoHandle;
    ASSERT_EQ(zsession::attach(name, FS_RDACCESS, &h), 0);
    std::string record;
    ASSERT_EQ(zsession::read(h, FS_EQ, "0001", &record), 0);
    // The end-of-file code from the server must leave exactly one record in the caller's error
    // chain.
    EXPECT_EQ(zsession::read(h, FS_NEXT, "", &record), FS_EENDOFFILE);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    // The 50 characters from position 44 hold the record's fixed-width fields, compared as one
    // string.
    EXPECT_EQ(chain[0].substr(44, 50), "SERVER      fs_network                      10000 ");
}

TEST_F(Network, RequestsThatCannotBeSentAreRefusedBeforehand) {
    const std::string name = on(kFirst, "cust.zor");
    makeFile(name, {"0001one"});
    uint16_t h = kFsNoHandle;
    ASSERT_EQ(zsession::attach(name, FS_RDACCESS | FS_WRACCESS, &h), 0);
    const size_t writes = first.requestsOf(FS_WRITE).size();
    // A 40000-byte record is refused before sending, so no write request reaches the server.
    std::string huge(40000, 'x');
    memcpy(huge.data(), "0002", 4);
    EXPECT_EQ(zsession::write(h, FS_INSERT, huge), FS_ERECSIZE);
    EXPECT_EQ(first.requestsOf(FS_WRITE).size(), writes);

    // A driver field without a remote driver name.
    for (const char* spec : {"", "SERVER"}) {
        fake::Request r(spec, name);
        FsFileInfo fi{};
        EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &fi, nullptr), FS_EARGUMENT) << spec;
    }
    // An unresolvable host leaves no address to connect to.
    fsiSetResolverForTests([](const std::string&) { return std::string(); });
    FsFileInfo fi{};
    EXPECT_EQ(zsession::info("nowhere:cust.zor", &fi, nullptr), FS_ENETWORK);
    fsiSetResolverForTests(nullptr);
    EXPECT_EQ(zsession::all(h), "0001one");
}

}  // namespace
