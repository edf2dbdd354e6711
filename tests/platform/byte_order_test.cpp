// The byte-order helpers against fixed byte images: every codec's integers go through
// them, so a wrong shift or a swapped half would change every file and message at once.
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

struct Image {
    std::uint8_t bytes[8];
    std::uint16_t be16;
    std::uint32_t be32;
    std::uint16_t le16;
    std::uint32_t le32;
    std::uint64_t le64;
};

const Image kImages[] = {
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0102, 0x01020304, 0x0201, 0x04030201,
     0x0807060504030201},
    {{0xFF, 0x80, 0x7F, 0x00, 0x00, 0x01, 0xFE, 0x81}, 0xFF80, 0xFF807F00, 0x80FF, 0x007F80FF,
     0x81FE0100007F80FF},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF,
     0xFFFFFFFFFFFFFFFF},
};

TEST(ByteOrder, LoadsAndStoresFixedImages) {
    for (const Image& c : kImages) {
        // At an odd address too: the helpers work at any address.
        std::uint8_t at[9] = {};
        for (int i = 0; i < 8; ++i) at[i + 1] = c.bytes[i];
        const std::uint8_t* p = at + 1;
        EXPECT_EQ(platform::be16(p), c.be16);
        EXPECT_EQ(platform::be32(p), c.be32);
        EXPECT_EQ(platform::le16(p), c.le16);
        EXPECT_EQ(platform::le32(p), c.le32);
        EXPECT_EQ(platform::le64(p), c.le64);

        // Each store writes its image's first bytes and nothing around them.
        auto stored = [&](auto put, auto value, int width) {
            std::uint8_t out[10] = {};
            put(out + 1, value);
            return std::memcmp(out + 1, c.bytes, std::size_t(width)) == 0 && out[0] == 0 &&
                   out[width + 1] == 0;
        };
        EXPECT_TRUE(stored(platform::putBe16, c.be16, 2));
        EXPECT_TRUE(stored(platform::putBe32, c.be32, 4));
        EXPECT_TRUE(stored(platform::putLe16, c.le16, 2));
        EXPECT_TRUE(stored(platform::putLe32, c.le32, 4));
        EXPECT_TRUE(stored(platform::putLe64, c.le64, 8));
    }
}

}  // namespace
