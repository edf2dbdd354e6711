// A recording stand-in driver for the dispatcher's tests.
//
// install(row) puts it into a row of the driver table (from the next fsiInit on). Every
// call is recorded with what the dispatcher passed; `answer` decides the code (0 when
// unset). A successful FS_ATTACH gives driver handles 100, 101, ... and hands back one key
// of 10 bytes; FS_READ gives a record length of 42; FS_MSGTEXT writes "text <code>".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "srcfs/fsi.h"
#include "srcfs/fsi_errors.h"

namespace fake {

struct Call {
    int row = 0;
    uint16_t service = 0;
    uint16_t a1 = 0;
    uint16_t a2 = 0;
    std::string driver;  // the request's driver field as the driver saw it
    std::string server;  // the request's server field ("(null)" when unset)
    std::string name;    // the request's buffer for the name length (name services)
    int size = -1;       // *size as passed (u16 services), -1 when null
    int out = -1;        // *out as passed (FS_READ, FS_WRITE, FS_DELETE), -1 when null
};

extern std::vector<Call> calls;
extern std::function<FsCode(const Call&)> answer;
extern FsKeyDesc* handedKey;  // the key FS_ATTACH hands back instead of the 10-byte one

void install(int row);
void uninstallAll();  // every row gets its own entry back
void reset();

// Calls of one service, in order.
std::vector<Call> callsOf(uint16_t service);
// "SERVICE@row" for each recorded call, e.g. "DETACH@4", in order.
std::string trail();

// A thread's use of the interface, fsiInit to FS_QUIT, with the stand-in in `rows`.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        for (int row : rows) install(row);
        reset();
        fsiInit();
    }
    void TearDown() override {
        fsQuit();
        uninstallAll();
    }
    std::vector<int> rows{4, 5, 7, 12};
};

// A request for `driver` naming `name`; owns its strings.
struct Request {
    std::string nameText;
    std::string driverText;
    std::string serverText;
    FsRequest rq;
    explicit Request(const std::string& driver, const std::string& name = "file.zor");
    uint16_t nameLen() const { return static_cast<uint16_t>(nameText.size()); }
    void withServer(const std::string& s);
};

// Attaches `name` through `driver`; returns the code, the handle in *handle.
FsCode attach(const std::string& driver, const std::string& name, uint16_t* handle,
              uint16_t bits = FS_RDACCESS, uint8_t fileType = FS_INDEXED);

// Reads the records of the error pseudo-file with `mode` until it fails.
std::vector<std::string> readErrors(uint16_t mode = FS_NEXT);

// The message field (offset 94) of an error record.
std::string messageOf(const std::string& record);

}  // namespace fake
