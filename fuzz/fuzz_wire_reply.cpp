// libFuzzer target: the network driver's reply checks. The first five bytes of an input
// say what the client asked (the service, the key length and the buffer size it sent);
// the rest is what the server answered. Whatever the answer, the checks must neither read
// outside it nor let through a payload that does not fit where the driver copies it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "srcfs/fs_wire.h"

namespace {

const uint16_t kServices[] = {FS_INQUIRE, FS_ACCESS, FS_INFO,   FS_CREATE, FS_CLEAR,
                              FS_ATTACH,  FS_DETACH, FS_REMOVE, FS_READ,   FS_WRITE,
                              FS_DELETE,  FS_UNLOCK, FS_COMMIT, FS_ROLL};

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Takes the reply as the driver does: header first, then the rest the header announces,
// then the checks; a reply that passes is copied into buffers of the sizes the client has.
void takeReply(const uint8_t* bytes, size_t size, const WireReplyExpect& expect) {
    if (size < kWireHeaderSize) return;
    const size_t total = wireReplyLength(bytes);
    if (total == 0) return;
    check(total >= kWireHeaderSize && total <= kWireBufferSize);
    if (total > size) return;
    // A copy of exactly the reply, so that reading past it is caught.
    const std::vector<uint8_t> reply(bytes, bytes + total);
    WireReply r;
    const WireFault fault = wireParseReply(reply.data(), reply.size(), expect, &r);
    if (fault != WireFault::None) {
        check(r.keyBytes == nullptr && r.record == nullptr && !r.described);
        return;
    }
    const uint8_t* end = reply.data() + reply.size();
    std::vector<uint8_t> key(expect.keyLength);
    std::vector<uint8_t> buffer(expect.bufferSize);
    if (r.keyBytes != nullptr) {
        check(r.keyBytes >= reply.data() && expect.keyLength <= size_t(end - r.keyBytes));
        // memcpy wants real pointers even for no bytes, and an empty vector has none.
        if (expect.keyLength > 0) std::memcpy(key.data(), r.keyBytes, expect.keyLength);
    }
    if (r.record != nullptr) {
        check(r.recordLength <= expect.bufferSize);
        check(r.record >= reply.data() && r.recordLength <= size_t(end - r.record));
        if (r.recordLength > 0) std::memcpy(buffer.data(), r.record, r.recordLength);
    }
    if (r.described) check(r.key.partCount <= kFsMaxParts && r.key.name == nullptr);
    if (expect.service == FS_READ && r.code == 0) check(r.keyBytes != nullptr);
    if (expect.service == FS_ATTACH && r.code == 0) check(r.described && r.handleOrLength != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    WireReplyExpect expect;
    expect.service = kServices[data[0] % (sizeof kServices / sizeof kServices[0])];
    expect.keyLength = wireGet16(data + 1);
    expect.bufferSize = wireGet16(data + 3);
    data += 5;
    size -= 5;
    takeReply(data, size, expect);
    // The same bytes taken whole, whatever their header says.
    const std::vector<uint8_t> whole(data, data + size);
    WireReply r;
    if (wireParseReply(whole.data(), whole.size(), expect, &r) == WireFault::None)
        check(whole.size() >= kWireHeaderSize && wireGet32(whole.data()) == whole.size());
    return 0;
}
