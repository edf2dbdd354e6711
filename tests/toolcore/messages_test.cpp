/*
 * Checks the message queue and its helpers, and the GrowBuffer calls. Messages come out in the
 * order they were pushed and are cut at 499 characters. errnoText reports errno once and then
 * clears it. lowerCase changes ASCII letters only. A GrowBuffer keeps its contents and length as
 * it grows, and bufFree empties it.
 */
#include "toolcore/grow_buffer.h"
#include "toolcore/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

TEST(MessageQueue, FirstInFirstOut) {
    EXPECT_FALSE(popMessage().has_value());
    // The format is printf-style and each push queues one finished text; once the queue is
    // drained, popMessage returns an empty optional.
    pushMessage("Error opening %s; %s.", "a.out", "gone");
    pushMessage("second %d", 2);
    EXPECT_EQ(popMessage().value_or("?"), "Error opening a.out; gone.");
    EXPECT_EQ(popMessage().value_or("?"), "second 2");
    EXPECT_FALSE(popMessage().has_value());
}

TEST(MessageQueue, LongTextIsCutAt499) {
    // 600 characters plus the format's own text overflow the limit, so the test checks the kept
    // length and that the start of the text survives the cut.
    std::string name(600, 'n');
    pushMessage("Cannot process %s;", name.c_str());
    std::string text = popMessage().value_or("");
    EXPECT_EQ(text.size(), 499u);
    EXPECT_EQ(text.substr(0, 20), "Cannot process nnnnn");
}

TEST(MessageQueue, ErrnoTextGivesTheReasonOnce) {
    // A second call sees the cleared errno, so the reason is given only by the first.
    errno = ENOENT;
    EXPECT_STREQ(errnoText(), std::strerror(ENOENT));
    EXPECT_EQ(errno, 0);
    EXPECT_STREQ(errnoText(), "errno = 0");
}

TEST(MessageQueue, LowerCaseTouchesAsciiLettersOnly) {
    char text[] = "CUST.Zor\xC4\xE9-9";
    lowerCase(text);
    EXPECT_STREQ(text, "cust.zor\xC4\xE9-9");
}

TEST(GrowBuffer, ReserveAndAssign) {
    GrowBuffer buf;
    ASSERT_EQ(bufReserve(buf, 8), 0);
    EXPECT_EQ(buf.data[0], '\0');  // a fresh text buffer reads as an empty text
    EXPECT_EQ(buf.length, 0);

    // The 8 bytes include the terminating zero, so the length counts it and the data still reads
    // as a C string.
    ASSERT_EQ(bufAssign(buf, "abcdefg", 8), 0);
    EXPECT_EQ(buf.length, 8);
    char* before = buf.data;
    EXPECT_EQ(bufReserve(buf, 4), 0);  // already large enough: nothing changes
    EXPECT_EQ(buf.data, before);
    EXPECT_EQ(buf.capacity, 8);

    ASSERT_EQ(bufReserve(buf, 4096), 0);  // growing keeps the contents and the length
    EXPECT_EQ(buf.capacity, 4096);
    EXPECT_EQ(buf.length, 8);
    EXPECT_STREQ(buf.data, "abcdefg");

    bufFree(buf);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.capacity, 0);
    EXPECT_EQ(buf.length, 0);
}
