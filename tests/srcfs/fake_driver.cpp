#include "fake_driver.h"

#include <cstdio>
#include <cstring>

#include "srcfs/fsi_testing.h"

namespace fake {

std::vector<Call> calls;
// When answer is set, its code is returned. A nonzero code skips the attach and read outputs, but
// not the MSGTEXT text.
std::function<FsCode(const Call&)> answer;
// When set, an attach hands out this key instead of tenByteKey.
FsKeyDesc* handedKey = nullptr;

namespace {

uint16_t nextHandle = 100;
// Two parts of 4 and 6 bytes make a ten-byte key; only the part lengths are set.
FsKeyDesc tenByteKey = [] {
    FsKeyDesc k{};
    k.partCount = 2;
    k.parts[0].length = 4;
    k.parts[1].length = 6;
    return k;
}();

const char* serviceName(uint16_t s) {
    switch (s) {
        case FS_SETUP: return "SETUP";
        case FS_QUIT: return "QUIT";
        case FS_COMMIT: return "COMMIT";
        case FS_ROLL: return "ROLL";
        case FS_MSGTEXT: return "MSGTEXT";
        case FS_INQUIRE: return "INQUIRE";
        case FS_PREPARE: return "PREPARE";
        case FS_ACCESS: return "ACCESS";
        case FS_INFO: return "INFO";
        case FS_CREATE: return "CREATE";
        case FS_CLEAR: return "CLEAR";
        case FS_ATTACH: return "ATTACH";
        case FS_DETACH: return "DETACH";
        case FS_REMOVE: return "REMOVE";
        case FS_READ: return "READ";
        case FS_WRITE: return "WRITE";
        case FS_DELETE: return "DELETE";
        case FS_UNLOCK: return "UNLOCK";
        default: return "?";
    }
}

// For these services the request buffer holds a file name, and a2 is its length.
bool namesAFile(uint16_t s) {
    return s == FS_ACCESS || s == FS_INFO || s == FS_CREATE || s == FS_CLEAR || s == FS_ATTACH ||
           s == FS_REMOVE;
}

FsCode serve(int row, uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* size,
             void* out, FsFileInfo* info, FsKeyDesc** keys) {
    Call c;
    c.row = row;
    c.service = service;
    c.a1 = a1;
    c.a2 = a2;
    if (rq != nullptr) {
        c.driver = rq->driver ? rq->driver : "(null)";
        c.server = rq->server ? rq->server : "(null)";
        // strnlen bounds the name by a2, so a name without a terminating NUL is still copied
        // safely.
        if (namesAFile(service) && rq->buffer) c.name.assign(rq->buffer, strnlen(rq->buffer, a2));
    }
    // Only for these services is size read as a uint16_t. For any other service, size is left
    // unread.
    bool u16Size =
        service == FS_READ || service == FS_WRITE || service == FS_DELETE || service == FS_MSGTEXT;
    if (u16Size && size != nullptr) c.size = *static_cast<uint16_t*>(size);
    if ((service == FS_READ || service == FS_WRITE || service == FS_DELETE) && out != nullptr)
        c.out = *static_cast<uint16_t*>(out);
    calls.push_back(c);
    FsCode code = answer ? answer(c) : 0;
    // The text is written before the answer's code is checked, so a failing answer still fills the
    // buffer. snprintf cuts it to size - 1 characters, and a size of 0 writes nothing at all.
    if (service == FS_MSGTEXT && rq != nullptr && size != nullptr) {
        char text[200];
        snprintf(text, sizeof text, "text %d", a2);
        uint16_t n = *static_cast<uint16_t*>(size);
        if (n > 0) {
            snprintf(rq->buffer, n, "%s", text);
            if (out) *static_cast<uint16_t*>(out) = static_cast<uint16_t>(strlen(rq->buffer));
        }
    }
    if (code != 0) return code;
    if (service == FS_ATTACH) {
        *static_cast<uint16_t*>(out) = nextHandle++;
        if (keys != nullptr) keys[0] = handedKey ? handedKey : &tenByteKey;
        if (info != nullptr) info->keyCount = 1;
    }
    // The read length is always reported as 42, and the buffer is never written.
    if (service == FS_READ && out != nullptr) *static_cast<uint16_t*>(out) = 42;
    return 0;
}

// A separate instantiation for each row lets serve record which table row was called.
template <int Row>
FsCode entry(uint16_t service, uint16_t a1, uint16_t a2, FsRequest* rq, void* size, void* out,
             FsFileInfo* info, FsKeyDesc** keys) {
    return serve(Row, service, a1, a2, rq, size, out, info, keys);
}

// Slot 0 is null, so install(0) clears row 0; rows 1 to 12 each get their own entry.
constexpr FsDriverEntry kEntries[] = {nullptr,   entry<1>,  entry<2>, entry<3>, entry<4>,
                                      entry<5>,  entry<6>,  entry<7>, entry<8>, entry<9>,
                                      entry<10>, entry<11>, entry<12>};

}  // namespace

void install(int row) {
    fsiSetDriverEntryForTests(row, kEntries[row]);
}

void uninstallAll() {
    for (int row = 1; row <= 12; ++row) fsiSetDriverEntryForTests(row, nullptr);
}

void reset() {
    nextHandle = 100;
    handedKey = nullptr;
    calls.clear();
    answer = nullptr;
}

std::vector<Call> callsOf(uint16_t service) {
    std::vector<Call> out;
    for (const Call& c : calls)
        if (c.service == service) out.push_back(c);
    return out;
}

std::string trail() {
    std::string out;
    for (const Call& c : calls) {
        if (!out.empty()) out += ' ';
        out += std::string(serviceName(c.service)) + "@" + std::to_string(c.row);
    }
    return out;
}

Request::Request(const std::string& driver, const std::string& name)
    : nameText(name), driverText(driver) {
    // rq points into this object's own strings, so the request is usable only while this Request
    // lives.
    rq.buffer = nameText.data();
    rq.driver = driverText.c_str();
}

void Request::withServer(const std::string& s) {
    serverText = s;
    rq.server = serverText.c_str();
}

FsCode attach(const std::string& driver, const std::string& name, uint16_t* handle, uint16_t bits,
              uint8_t fileType) {
    Request r(driver, name);
    FsFileInfo info{};
    info.fileType = fileType;
    // Four null key slots are passed for the driver to fill.
    FsKeyDesc* keys[4] = {};
    return fsAttach(bits, r.nameLen(), &r.rq, handle, &info, keys);
}

std::vector<std::string> readErrors(uint16_t mode) {
    std::vector<std::string> out;
    for (;;) {
        char buffer[175] = {};
        FsRequest rq;
        rq.buffer = buffer;
        uint16_t size = sizeof buffer;
        uint16_t length = 0;
        // The first read uses the caller's mode, for example FS_GE to start at the first record,
        // and every later read uses FS_NEXT. Any nonzero code, including the end of the chain,
        // stops the loop.
        if (fsRead(getErrorHandle(), mode, &rq, &size, &length) != 0) break;
        out.emplace_back(buffer, length);
        mode = FS_NEXT;
    }
    return out;
}

std::string messageOf(const std::string& record) {
    // The text starts after the 94-character fixed fields. A record that is no longer than that
    // gives an empty string.
    return record.size() > 94 ? record.substr(94) : std::string();
}

}  // namespace fake
