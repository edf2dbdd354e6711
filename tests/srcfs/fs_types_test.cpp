/*
 * Checks two helpers: keyLength adds up the part lengths of a key up to partCount, never past the
 * sixteen parts that exist (4+6+14×1 = 24), and byteCompare compares bytes as unsigned and returns
 * their difference.
 */
#include "srcfs/fs_types.h"

#include <gtest/gtest.h>

TEST(FsTypes, KeyLengthCountsOnlyThePartsInUse) {
    FsKeyDesc key{};
    key.parts[0].length = 4;
    key.parts[1].length = 6;
    for (int i = 2; i < kFsMaxParts; ++i) key.parts[i].length = 1;
    struct Case { std::uint8_t partCount; int length; };
    for (Case c : {Case{2, 10}, Case{1, 4}, Case{0, 0}, Case{16, 24},
                   Case{200, 24} /* damaged count: only the 16 parts that exist */}) {
        key.partCount = c.partCount;
        EXPECT_EQ(keyLength(key), c.length) << "partCount " << int(c.partCount);
    }
}

TEST(FsTypes, ByteCompareIsUnsigned) {
    const char a[] = {0x01, char(0x80)};
    const char b[] = {0x01, 0x7F};
    EXPECT_GT(byteCompare(a, b, 2), 0);
    EXPECT_LT(byteCompare(b, a, 2), 0);
    EXPECT_EQ(byteCompare(a, b, 1), 0);
    EXPECT_EQ(byteCompare(a, b, 0), 0);
    // 0x80 read as unsigned is one more than 0x7F, so the result is +1 rather than a negative
    // number.
    EXPECT_EQ(byteCompare(a, b, 2), 0x80 - 0x7F);
}
