// The byte images of the network messages, against golden bytes, and the checks a reply
// passes before anything of it is used.
#include <gtest/gtest.h>

#include <vector>

#include "srcfs/fs_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes a file-information record to its 16-byte image and back, then key descriptions of 0, 1
// and 16 parts to 72 bytes, then refuses a part count of 17 in both directions.
TEST(Wire, FileInformationAndKeyDescriptionImages) {
    FsFileInfo info{};
    info.reserved = 0x01020304;
    info.maxRecLen = 0x0506;
    info.fixedRecLen = 0x0708;
    info.transactions = 1;
    info.keyed = 1;
    info.fileType = FS_TEMPORARY;
    info.keyCount = 3;
    info.remote = 1;
    Bytes image(16);
    wireEncodeFileInfo(info, image.data());
    // Multi-byte fields go most significant byte first: reserved 0x01020304 fills bytes 0–3 and
    // 0x0506 and 0x0708 follow. Transactions and keyed take two bytes each, file type and key
    // count one byte each, and remote the last two.
    EXPECT_EQ(image, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 1, 0x10, 3, 0, 1}));
    const FsFileInfo back = wireDecodeFileInfo(image.data());
    // Decoding must restore every field, so the two structures are compared as raw 16-byte memory.
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&back),
                    reinterpret_cast<const uint8_t*>(&back) + 16),
              Bytes(reinterpret_cast<const uint8_t*>(&info),
                    reinterpret_cast<const uint8_t*>(&info) + 16));

    for (int count : {0, 1, 16}) {
        SCOPED_TRACE(count);
        FsKeyDesc key{};
        for (int i = 0; i < 16; ++i)  // parts beyond the count hold stale values
            key.parts[i] = FsKeyPart{1, uint8_t(10 + i), uint16_t(0x0100 * i + 2)};
        key.partCount = uint8_t(count);
        key.dupes = 1;
        key.name = "stale name";
        // Prefilling with 0xEE shows that the encoder writes all 72 bytes, the zeros included.
        Bytes out(72, 0xEE);
        ASSERT_TRUE(wireEncodeKeyDesc(key, out.data()));
        Bytes expected(72, 0);
        // Four bytes per part: type, length, then the offset's high byte and low byte.
        for (int i = 0; i < count; ++i) {
            expected[4 * i] = 1;
            expected[4 * i + 1] = uint8_t(10 + i);
            expected[4 * i + 2] = uint8_t(i);
            expected[4 * i + 3] = 2;
        }
        // The part count sits at byte 64 and the two-byte duplicates flag ends at byte 67; the set
        // name never reaches the image.
        expected[64] = uint8_t(count);
        expected[67] = 1;
        EXPECT_EQ(out, expected);
        FsKeyDesc again{};
        ASSERT_TRUE(wireDecodeKeyDesc(out.data(), &again));
        EXPECT_EQ(again.partCount, count);
        EXPECT_EQ(again.dupes, 1);
        EXPECT_EQ(again.name, nullptr);
        for (int i = 0; i < 16; ++i) {
            // Slots past the count come back zeroed, not with the stale values, and the name comes
            // back null.
            const FsKeyPart want = i < count ? key.parts[i] : FsKeyPart{0, 0, 0};
            EXPECT_EQ(again.parts[i].type, want.type);
            EXPECT_EQ(again.parts[i].length, want.length);
            EXPECT_EQ(again.parts[i].offset, want.offset);
        }
    }
    // Seventeen parts exceed the 16 slots, so encoding refuses, and an image whose count byte says
    // 17 is refused on decode.
    FsKeyDesc tooMany{};
    tooMany.partCount = 17;
    Bytes out(72, 0xEE);
    EXPECT_FALSE(wireEncodeKeyDesc(tooMany, out.data()));
    out.assign(72, 0);
    out[64] = 17;
    EXPECT_FALSE(wireDecodeKeyDesc(out.data(), &tooMany));
}

TEST(Wire, RequestsOfEveryShape) {
    // Eight bytes longer than a request may use and prefilled with 0xEE, so a write past the limit
    // would show.
    Bytes buffer(kWireBufferSize + 8, 0xEE);
    WireRequest detach(buffer.data(), kWireBufferSize);
    detach.header(FS_DETACH, 7, 0, 0);
    // With no items the request is just the 16-byte header, whose first four bytes hold that
    // total.
    ASSERT_EQ(detach.finish(0), 16u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16),
              (Bytes{0, 0, 0, 16, 0, 39, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}));

    WireRequest info(buffer.data(), kWireBufferSize);
    info.header(FS_INFO, 0, 3, 0);
    // Each item is a four-byte length and then its bytes: 4 + 3 = 7 here.
    info.item("a:b", 3);
    // Only the first 8 characters are copied, followed by a terminating zero, so the length reads
    // 9 and the item takes 4 + 9 = 13 bytes.
    info.textItem("ZOR-ISAM,SERVER", 8);
    // The count given to finish lands in header bytes 14–15, the 0, 2 that opens the compared
    // slice.
    ASSERT_EQ(info.finish(2), 16u + 7 + 13);
    EXPECT_EQ(Bytes(buffer.begin() + 14, buffer.begin() + 36),
              (Bytes{0, 2, 0, 0, 0, 3, 'a', ':', 'b', 0, 0, 0, 9, 'Z', 'O', 'R', '-', 'I', 'S',
                     'A', 'M', 0}));

    // Items that do not fit the buffer are refused whole.
    WireRequest write(buffer.data(), kWireBufferSize);
    write.header(FS_WRITE, 1, FS_INSERT, 0xFFFF);
    // The 16 header bytes, this item's 4-byte length and its data leave exactly 4 bytes. The next
    // item's length prefix would need those, so no room for data remains.
    write.item(nullptr, kWireBufferSize - 16 - 4 - 4);
    EXPECT_FALSE(write.overflowed());
    EXPECT_EQ(write.itemRoom(), 0u);
    // One more byte does not fit: the item is refused, the overflow is flagged and the byte past
    // the limit keeps its 0xEE.
    write.item(nullptr, 1);
    EXPECT_TRUE(write.overflowed());
    EXPECT_EQ(buffer[kWireBufferSize], 0xEE);
}

// Builds a 16-byte header plus `payload` bytes of `fill`, with the total at offset 0, the code at
// 6 and the service-dependent value at 12.
Bytes reply(uint32_t total, uint16_t code, uint16_t at12, size_t payload, uint8_t fill = 0) {
    Bytes r(16 + payload, fill);
    wirePut32(r.data(), total);
    wirePut16(r.data() + 6, code);
    wirePut16(r.data() + 12, at12);
    return r;
}

TEST(Wire, RepliesAreCheckedBeforeUse) {
    struct Case {
        const char* what;
        uint16_t service;
        Bytes bytes;
        WireFault fault;
        bool key;     // the key was taken
        int record;   // the record length taken, -1 for none
    } cases[] = {
        {"shorter than a header", FS_DETACH, Bytes(15, 0), WireFault::Framing, false, -1},
        {"total below 16", FS_DETACH, reply(15, 0, 0, 0), WireFault::Framing, false, -1},
        {"total not the length", FS_DETACH, reply(17, 0, 0, 0), WireFault::Framing, false, -1},
        {"total beyond the buffer", FS_DETACH, reply(33127, 0, 0, 33111), WireFault::Framing,
         false, -1},
        {"detach code", FS_DETACH, reply(16, FS_EUNATTACHED, 0, 0), WireFault::None, false, -1},
        {"read", FS_READ, reply(16 + 10 + 30, 0, 30, 40), WireFault::None, true, 30},
        {"read of an empty record", FS_READ, reply(26, 0, 0, 10), WireFault::None, true, -1},
        {"record beyond the buffer", FS_READ, reply(16 + 10 + 51, 0, 51, 61),
         WireFault::RecordSize, false, -1},
        {"record not carried", FS_READ, reply(16 + 10 + 20, 0, 30, 30), WireFault::Short, false,
         -1},
        {"key not carried", FS_READ, reply(16 + 5, 0, 0, 5), WireFault::Short, false, -1},
        {"error, bare header", FS_READ, reply(16, FS_EENDOFFILE, 12, 0), WireFault::None, false,
         -1},
        {"error with a key", FS_READ, reply(26, FS_ENOTFOUND, 0, 10), WireFault::None, true, -1},
        {"info", FS_INFO, reply(104, 0, 0, 88), WireFault::None, false, -1},
        {"info without payload", FS_INFO, reply(16, 0, 0, 0), WireFault::Short, false, -1},
        {"info error", FS_INFO, reply(16, FS_EFILEABSENT, 0, 0), WireFault::None, false, -1},
        {"attach handle 0", FS_ATTACH, reply(104, 0, 0, 88), WireFault::NoHandle, false, -1},
        {"attach", FS_ATTACH, reply(104, 0, 3, 88), WireFault::None, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WireReply r;
        // The expectation asks for 10 key bytes and a record of at most 50. Among the cases, 26
        // bytes carry just the key, 51 record bytes are too many, and an error code with a bare
        // header passes with nothing taken.
        EXPECT_EQ(wireParseReply(c.bytes.data(), c.bytes.size(), WireReplyExpect{c.service, 10, 50},
                                 &r),
                  c.fault);
        // Only what a reply really carries is pointed to; after any fault neither key nor record
        // is set.
        EXPECT_EQ(r.keyBytes != nullptr, c.key);
        EXPECT_EQ(r.record != nullptr ? int(r.recordLength) : -1, c.record);
    }

    // The 88 payload bytes are a 16-byte file-information image at offset 16 and a 72-byte key
    // description at 32; the value at 12 is the handle.
    Bytes attach = reply(104, 0, 9, 88);
    attach[16 + 13] = 2;       // key count
    attach[32 + 1] = 4;        // first part's length
    attach[32 + 64] = 1;       // part count
    attach[32 + 68] = 0xAB;    // the sender's name reference means nothing here
    WireReply r;
    ASSERT_EQ(wireParseReply(attach.data(), attach.size(), WireReplyExpect{FS_ATTACH}, &r),
              WireFault::None);
    // described is set once both images were decoded, and the name reference is dropped.
    EXPECT_TRUE(r.described);
    EXPECT_EQ(r.handleOrLength, 9);
    EXPECT_EQ(r.info.keyCount, 2);
    EXPECT_EQ(keyLength(r.key), 4);
    EXPECT_EQ(r.key.name, nullptr);
    // A part count above 16 fails the whole reply and clears described.
    attach[32 + 64] = 17;
    EXPECT_EQ(wireParseReply(attach.data(), attach.size(), WireReplyExpect{FS_ATTACH}, &r),
              WireFault::PartCount);
    EXPECT_FALSE(r.described);
    wirePut16(attach.data() + 6, FS_EFILEABSENT);  // an error does not excuse the part count
    EXPECT_EQ(wireParseReply(attach.data(), attach.size(), WireReplyExpect{FS_ATTACH}, &r),
              WireFault::PartCount);
}

}  // namespace
