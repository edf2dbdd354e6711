// Native ISAM data files for the archive utility's tests: sample records, a file made
// from records, and every record of a file in key order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/zi.h"
#include "zi_test_util.h"

using Records = std::vector<std::string>;

// count records with keys 10 apart, of keyLength digits, lengths varying, marked by tag.
inline Records sampleRecords(int count, int keyLength, char tag = 'a') {
    Records out;
    for (int i = 0; i < count; ++i) {
        out.push_back(zitest::record(i * 10, keyLength, keyLength + 5 + i % 23, tag));
    }
    return out;
}

inline void makeIsamFile(const std::string& path, int keyLength, const Records& records) {
    using namespace zorvik::isam;
    const int h = zicreat(path.c_str(), 0644, keyLength, 200);
    ASSERT_GE(h, 0) << path << ": " << zierrno();
    for (const auto& r : records) ASSERT_EQ(ziwrite(h, r.data(), int(r.size()), ZI_WRITE), 0);
    ASSERT_EQ(ziclose(h), 0);
}

inline Records readIsamFile(const std::string& path) {
    using namespace zorvik::isam;
    Records records;
    const int h = ziopen(path.c_str(), 0);
    EXPECT_GE(h, 0) << path << ": " << zierrno();
    if (h < 0) return records;
    zitest::scanForward(h, &records);
    ziclose(h);
    return records;
}
