// Engine error texts and per-thread handle tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "isam/engine_config.h"
#include "isam/isam_handle.h"
#include "isam/zi_errors.h"
#include "platform/eventlog.h"

using namespace zorvik::isam;

namespace {

// Collects the ids of platform event reports for as long as it lives; the destructor installs an
// empty sink, so the reports of later tests reach no recorder.
struct EventRecorder {
  std::vector<uint32_t> ids;
  EventRecorder() {
    isamGetOsVersion();  // reports are made once the start-up has read the version
    platform::setEventSink([this](const platform::EventReport& r) { ids.push_back(r.id); });
  }
  ~EventRecorder() { platform::setEventSink({}); }
};

// Zeroes a table of handle records and binds it to the calling thread; the destructor unbinds it,
// so the table outlives every call made inside the scope.
struct TableBinding {
  std::vector<IsamHandle> records;
  explicit TableBinding(int capacity) : records(capacity) {
    std::memset(records.data(), 0, records.size() * sizeof(IsamHandle));
    bindThreadHandleTable(records.data(), capacity);
  }
  ~TableBinding() { unbindThreadHandleTable(); }
};

// Returns the number the engine wrote to h, and the test fails but goes on if the call does not
// give 0.
int allocOne() {
  int32_t h = -1;
  EXPECT_EQ(allocIsamHandle(&h), 0);
  return h;
}

}  // namespace

TEST(ErrorTexts, ExactTextsIncludingOddOnes) {
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {100, "100 - Too many files open"},
      {109, "109 - Record alread exists"},
      {119, "119 - Shared Memory full, can't lock record"},
      {124, "124 - Insufficient page buffer space for ZOR-ISAM"},
      {125, "125 - RAB exists for this file."},
      {127, "127 - Not Assigned                     "},
      {130, "130 - Not Assigned                     "},
      {131, "131 - No access permission             "},
      {134, "134 - Can not get the request handle pointer"},
      {139, "139 - Not Assigned"},
      {142, "142 - Attempt to release catalog that is not open"},
      {147, "147 - Maximum filesize reached: the file is full"},
      {148, "148 - File not found, or not a file that can be opened"},
      {149, "149 - Key reserved: a record of the key alone, all bytes 0xFF, is the file's end"},
      {150, "150 - System failure"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(zierrmsg(c.number), nullptr) << c.number;
    EXPECT_STREQ(zierrmsg(c.number), c.text);
  }
  // The texts from 127 to 131 keep their trailing spaces, 39 characters each.
  for (int n = 127; n <= 131; ++n) EXPECT_EQ(std::strlen(zierrmsg(n)), 39u) << n;
  for (int n = 100; n <= 150; ++n) {
    ASSERT_NE(zierrmsg(n), nullptr);
    // Every number from 100 to 150 has a text, and it starts with the number and " - ", six
    // characters in all.
    EXPECT_EQ(std::string(zierrmsg(n)).substr(0, 6), std::to_string(n) + " - ");
  }
}

TEST(ErrorTexts, OutsideTheEngineRange) {
  // Above 150 there is no text at all.
  EXPECT_EQ(zierrmsg(151), nullptr);
  EXPECT_EQ(zierrmsg(10000), nullptr);
  // Below 100: the C runtime's text of the number.
  EXPECT_STREQ(zierrmsg(2), std::strerror(2));
  EXPECT_STREQ(zierrmsg(0), std::strerror(0));
}

TEST(ErrorTexts, LastErrorIsPerThread) {
  // A new thread starts at 0, and a value it sets does not reach the thread that started it.
  setZierrno(116);
  std::thread other([] {
    EXPECT_EQ(zierrno(), 0);
    setZierrno(101);
  });
  other.join();
  EXPECT_EQ(zierrno(), 116);
}

TEST(Handles, LowestFreeNumberFirst) {
  TableBinding table(20);
  // Numbers start at 0 and the lowest free one goes out first: after 3 is freed, the next two are
  // 3 and then 6.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(allocOne(), i);
  EXPECT_EQ(freeIsamHandle(3), 0);
  EXPECT_EQ(allocOne(), 3);
  EXPECT_EQ(allocOne(), 6);
  IsamHandle* h = nullptr;
  ASSERT_EQ(getIsamHandle(6, &h), 0);
  EXPECT_EQ(h->number, 6);
  EXPECT_EQ(h->flags, HANDLE_IN_USE);
  EXPECT_EQ(h->owner, isamThreadId());
}

TEST(Handles, BadNumbersAreRefused) {
  TableBinding table(20);
  allocOne();
  allocOne();
  ASSERT_EQ(freeIsamHandle(1), 0);
  IsamHandle* h = nullptr;
  // With 0 in use and 1 freed: 1 is free, 2 and 19 were never given out, and -1, 20 and 1000 lie
  // outside the 20-record table; every one of them gives 134.
  for (int32_t bad : {-1, 1, 2, 19, 20, 1000}) EXPECT_EQ(getIsamHandle(bad, &h), 134) << bad;
  EXPECT_EQ(getIsamHandle(0, &h), 0);
}

TEST(Handles, OnlyTheOwnerThreadFindsItsHandle) {
  TableBinding table(20);
  int32_t mine = allocOne();
  IsamHandle* shared = table.records.data();
  std::thread other([&] {
    IsamHandle* h = nullptr;
    {
      // The same number in another thread names that thread's own (unused) record.
      TableBinding own(20);
      EXPECT_EQ(getIsamHandle(mine, &h), 134);
    }
    // Even with this thread's table, the record's owner is not this thread.
    bindThreadHandleTable(shared, 20);
    isamThreadState().highWater = 0;
    EXPECT_EQ(getIsamHandle(mine, &h), 134);
    unbindThreadHandleTable();
  });
  other.join();
  IsamHandle* h = nullptr;
  // Back in the owner thread, the same number still resolves.
  EXPECT_EQ(getIsamHandle(mine, &h), 0);
}

TEST(Handles, FailuresReportEvents) {
  EventRecorder events;
  {
    TableBinding table(20);
    // All 20 records are taken, so the next allocation finds none free.
    for (int i = 0; i < 20; ++i) allocOne();
    int32_t h = -1;
    EXPECT_EQ(allocIsamHandle(&h), 132);  // table full
    EXPECT_EQ(freeIsamHandle(7), 0);
    EXPECT_EQ(freeIsamHandle(7), 134);  // double free
    EXPECT_EQ(allocOne(), 7);
  }
  int32_t h = -1;
  // The table's scope has ended, so this thread has no table bound.
  EXPECT_EQ(allocIsamHandle(&h), 132);  // thread not attached
  // Each failure reports one event: 0xC000002D for both 132 results and 0xC000002E for the double
  // free.
  EXPECT_EQ(events.ids, (std::vector<uint32_t>{0xC000002D, 0xC000002E, 0xC000002D}));
}
