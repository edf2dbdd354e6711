// Routing of requests: by driver name, by server prefix and by handle; the argument lists
// the drivers receive; requests the dispatcher refuses.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "fake_driver.h"
#include "srcfs/fsi.h"
#include "srcfs/fsi_testing.h"

namespace {

std::string resolveForTests(const std::string& host) {
    if (host == "srv") return "10.1.1.1";
    if (host == "ab") return "10.2.2.2";
    if (host == "a") return "10.3.3.3";
    if (host == ".") return "10.4.4.4";
    return "";
}

class Routing : public fake::Session {
protected:
    Routing() {
        rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        fsiSetResolverForTests(resolveForTests);
    }
};

const char* const kExpectRecord = "FSI         fs_serve                        ";

}  // namespace

TEST_F(Routing, DriverFieldPicksTheRowByTheTextAfterTheFirstComma) {
    struct Case {
        const char* spec;
        FsCode code;
        int row;  // row that received FS_INFO, -1 for none
    } cases[] = {
        {"ZOR-ISAM", 0, 4},
        {"x,ZOR-ISAM", 0, 4},
        {"Btrieve", 0, 7},
        {"C-Library", 0, 5},
        {"a,b,ZOR-ISAM", FS_EARGUMENT, -1},  // "b,ZOR-ISAM" names no row
        {"zor-isam", FS_EARGUMENT, -1},      // names compare exactly
        {"", FS_EARGUMENT, -1},
        {"FSI", FS_EARGUMENT, -1},     // the dispatcher's own row is never a target
        {"SERVER", FS_EARGUMENT, -1},  // the network row needs a server prefix
        {"ZOR-ISAM,SERVER", FS_EARGUMENT, -1},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::Request r(c.spec, "cust.zor");
        FsFileInfo info{};
        FsKeyDesc* keys[2] = {};
        EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, keys), c.code) << c.spec;
        auto infos = fake::callsOf(FS_INFO);
        if (c.row < 0) {
            EXPECT_TRUE(infos.empty()) << c.spec;
            auto chain = fake::readErrors();
            ASSERT_EQ(chain.size(), 1u) << c.spec;
            EXPECT_EQ(chain[0].substr(44, 50),
                      "FSI         recogName                       10005 ");
        } else {
            ASSERT_EQ(infos.size(), 1u) << c.spec;
            EXPECT_EQ(infos[0].row, c.row) << c.spec;
            EXPECT_EQ(infos[0].name, "cust.zor");
        }
    }
    fake::Request none("", "cust.zor");
    none.rq.driver = nullptr;
    FsFileInfo info{};
    EXPECT_EQ(fsInfo(none.nameLen(), &none.rq, &info, nullptr), FS_EARGUMENT);
}

TEST_F(Routing, ServerPrefixFormsAndLocalNames) {
    struct Case {
        const char* name;
        int row;
        const char* server;  // what the driver saw in the server field
        const char* rest;    // the name the driver saw
        int longer = 0;      // the caller's name length runs this far past the name
    } cases[] = {
        {"\\\\srv\\data\\cust.zor", 12, "10.1.1.1", "data\\cust.zor"},
        {"ab:x.zor", 12, "10.2.2.2", "x.zor"},
        {"nowhere:x.zor", 12, "", "x.zor"},       // unresolvable: empty address, still routed
        // There are no drive letters: a one-letter host is a host like any other.
        {"a:cust.zor", 12, "10.3.3.3", "cust.zor"},
        {".:cust.zor", 12, "10.4.4.4", "cust.zor"},
        {"C:\\x.zor", 12, "", "\\x.zor"},
        {"./a:cust.zor", 4, "(null)", "./a:cust.zor"},
        {"cust.zor", 4, "(null)", "cust.zor"},
        {"/data/a:b.zor", 4, "(null)", "/data/a:b.zor"},  // a host never holds a separator
        {"a\\b:c.zor", 4, "(null)", "a\\b:c.zor"},
        {"\\\\h/x\\y.zor", 4, "(null)", "\\\\h/x\\y.zor"},
        {"\\\\srv", 4, "(null)", "\\\\srv"},          // no backslash after the host
        {"\\\\\\x.zor", 4, "(null)", "\\\\\\x.zor"},  // empty host
        {":x.zor", 4, "(null)", ":x.zor"},
        // A length past the name's end is cut to the name, with a prefix or without.
        {"cust.zor", 4, "(null)", "cust.zor", 40},
        {"ab:x.zor", 12, "10.2.2.2", "x.zor", 40},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::Request r("ZOR-ISAM", c.name);
        const uint16_t nameLen = static_cast<uint16_t>(r.nameLen() + c.longer);
        ASSERT_EQ(fs_serve(FS_ACCESS, FS_RDACCESS, nameLen, &r.rq), 0) << c.name;
        auto seen = fake::callsOf(FS_ACCESS);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].row, c.row) << c.name;
        EXPECT_EQ(seen[0].server, c.server) << c.name;
        EXPECT_EQ(seen[0].name, c.rest) << c.name;
        EXPECT_EQ(seen[0].a2, std::string(c.rest).size()) << c.name;
        EXPECT_EQ(seen[0].driver, c.row == 12 ? "ZOR-ISAM,SERVER" : "ZOR-ISAM") << c.name;
    }
}

TEST_F(Routing, RequestGetsTheCallersFieldsBack) {
    fake::Request r("ZOR-ISAM", "\\\\srv\\data\\cust.zor");
    r.withServer("caller");
    const char* driver = r.rq.driver;
    const char* server = r.rq.server;
    FsFileInfo info{};
    uint16_t handle = 0;
    FsKeyDesc* keys[2] = {};
    ASSERT_EQ(fsAttach(FS_RDACCESS, r.nameLen(), &r.rq, &handle, &info, keys), 0);
    EXPECT_EQ(r.rq.driver, driver);
    EXPECT_EQ(r.rq.server, server);
    // A caller that reuses its request finds its own name, prefix and all.
    EXPECT_STREQ(r.rq.buffer, "\\\\srv\\data\\cust.zor");
    EXPECT_EQ(info.remote, 1);
    EXPECT_EQ(fake::callsOf(FS_ATTACH).at(0).server, "10.1.1.1");

    // A driver field that already holds a comma names no row once ",SERVER" is added.
    fake::Request twice("x,ZOR-ISAM", "srv:cust.zor");
    EXPECT_EQ(fsInfo(twice.nameLen(), &twice.rq, &info, keys), FS_EARGUMENT);
    EXPECT_EQ(twice.rq.driver, twice.driverText.c_str());
}

TEST_F(Routing, InquiryItem13NamesItsHostInTheServerField) {
    uint16_t answer = 0;
    fake::Request r("ZOR-ISAM");
    r.withServer("srv");
    ASSERT_EQ(fsInquire(FS_INQ_DISCONNECT, &r.rq, &answer), 0);
    auto seen = fake::callsOf(FS_INQUIRE);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].row, 12);
    EXPECT_EQ(seen[0].server, "10.1.1.1");
    EXPECT_STREQ(r.rq.server, "srv");

    fake::Request noHost("ZOR-ISAM");
    EXPECT_EQ(fsInquire(FS_INQ_DISCONNECT, &noHost.rq, &answer), FS_EARGUMENT);
    // Other items go to the named row, started or not.
    ASSERT_EQ(fsInquire(FS_INQ_DEFEXT, &noHost.rq, &answer), 0);
    EXPECT_EQ(fake::callsOf(FS_INQUIRE).back().row, 4);
}

TEST_F(Routing, DriversReceiveTheConventionsArguments) {
    uint16_t handle = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "cust.zor", &handle, FS_RDACCESS | FS_RDSHARE | FS_OPTIMISE),
              0);
    EXPECT_EQ(fake::callsOf(FS_ATTACH).at(0).a1, FS_RDACCESS | FS_RDSHARE);

    char record[64] = {};
    FsRequest rq;
    rq.buffer = record;
    rq.key = record;
    uint16_t size = sizeof record;
    uint16_t length = 999;
    ASSERT_EQ(fsRead(handle, FS_GE, &rq, &size, &length), 0);
    ASSERT_EQ(fsWrite(handle, FS_INSERT, &rq, &size), 0);
    ASSERT_EQ(fsDelete(handle, FS_EQ, &rq), 0);
    const fake::Call read = fake::callsOf(FS_READ).at(0);
    EXPECT_EQ(read.a1, 100);  // the driver's own handle
    EXPECT_EQ(read.a2, FS_GE);
    EXPECT_EQ(read.size, 64);
    EXPECT_EQ(read.out, 10);  // the key length, in
    EXPECT_EQ(length, 42);    // the record length, out
    const fake::Call write = fake::callsOf(FS_WRITE).at(0);
    EXPECT_EQ(write.size, 64);
    EXPECT_EQ(write.out, 10);
    const fake::Call del = fake::callsOf(FS_DELETE).at(0);
    EXPECT_EQ(del.size, 10);
    EXPECT_EQ(del.out, 10);
}

TEST_F(Routing, UnknownServiceLeavesOneDispatcherRecord) {
    EXPECT_EQ(fs_serve(36), FS_EARGUMENT);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].substr(0, 44), kExpectRecord);
    EXPECT_EQ(chain[0].substr(44, 50), "FSI         fs_serve                        10005 ");
    EXPECT_EQ(fake::messageOf(chain[0]), "FS_EARGUMENT: Bad argument passed");
}

TEST_F(Routing, HandleOutsideTheTableIsNotAttached) {
    for (uint16_t handle : {uint16_t{1}, uint16_t{19}, uint16_t{500}, uint16_t{0xFFFF}}) {
        EXPECT_EQ(fsDetach(handle), FS_EUNATTACHED) << handle;
        auto chain = fake::readErrors();
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_EQ(chain[0].substr(44, 50), "FSI         fs_serve                        10006 ");
    }
    EXPECT_TRUE(fake::calls.empty());
}

TEST_F(Routing, DottedHostNeedsNoNameService) {
    fsiSetResolverForTests(nullptr);
    for (const char* name : {"127.0.0.1:x.zor", "\\\\127.0.0.1\\x.zor"}) {
        fake::reset();
        fake::Request r("ZOR-ISAM", name);
        ASSERT_EQ(fs_serve(FS_ACCESS, 0, r.nameLen(), &r.rq), 0) << name;
        EXPECT_EQ(fake::callsOf(FS_ACCESS).at(0).server, "127.0.0.1") << name;
    }
}

TEST_F(Routing, KeyLengthOfADamagedDescriptionCountsSixteenParts) {
    FsKeyDesc damaged{};
    damaged.partCount = 200;
    for (FsKeyPart& part : damaged.parts) part.length = 3;
    fake::handedKey = &damaged;
    uint16_t handle = 0;
    ASSERT_EQ(fake::attach("ZOR-ISAM", "a.zor", &handle), 0);
    char record[64];
    FsRequest rq;
    rq.buffer = rq.key = record;
    uint16_t size = sizeof record, length = 0;
    ASSERT_EQ(fsRead(handle, FS_NEXT, &rq, &size, &length), 0);
    EXPECT_EQ(fake::callsOf(FS_READ).at(0).out, 48);
}

TEST_F(Routing, NoExceptionLeavesTheDispatcher) {
    fake::answer = [](const fake::Call&) -> FsCode { throw std::bad_alloc(); };
    fake::Request r("ZOR-ISAM", "srv:a.zor");
    FsFileInfo info{};
    EXPECT_EQ(fsInfo(r.nameLen(), &r.rq, &info, nullptr), FS_EMEMORY);
    EXPECT_EQ(r.rq.driver, r.driverText.c_str());
    EXPECT_EQ(r.rq.server, nullptr);
    auto chain = fake::readErrors();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(fake::messageOf(chain[0]), "FS_EMEMORY: Unable to get memory");
}
