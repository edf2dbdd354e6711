// Event reports of the runtime support: the per-thread level gate and what reaches the
// event log.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog.h"
#include "test_env.h"
#include "zvbus/buslog.h"

namespace {

// The sink may run on the reporting thread, so the collected reports are guarded by g_mutex.
std::mutex g_mutex;
std::vector<platform::EventReport> g_reports;

void capture() {
  platform::setEventSink([](const platform::EventReport& r) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(r);
  });
}

// Writes the ini, then runs body on a new thread so that thread reads its report level from this
// ini; returns a copy of what the sink collected.
std::vector<platform::EventReport> reportsOnNewThread(const char* ini, void (*body)()) {
  testenv::writeFile(testenv::windir() + "/zorvik.ini", ini);
  g_reports.clear();
  std::thread(body).join();
  return g_reports;
}

TEST(EventReport, LevelGateAndTypes) {
  capture();
  // Reports each kind from 1 to 5 once; each case lists the platform types of the reports that get
  // past the gate.
  auto kinds = [] {
    for (int kind = 1; kind <= 5; ++kind) eventLogReport(kind, 0xC0000001u, 1, "text");
  };
  struct Case {
    const char* ini;
    std::vector<int> types;  // platform types of the reports made
  } cases[] = {
      {"", {platform::kEventError, platform::kEventWarning}},
      {"[Zorvik Bus]\nZVEventReportLevel=5\n",
       {platform::kEventError, platform::kEventWarning, platform::kEventInformation,
        platform::kEventInformation, platform::kEventInformation}},
      {"[Zorvik Bus]\nZVEventReportLevel=x5\n", {platform::kEventError, platform::kEventWarning}},
      {"[Zorvik Bus]\nZVEventReportLevel=0\n", {}},
      {"[Zorvik Bus]\nZVEventReportLevel=99999999999999\n",
       {platform::kEventError, platform::kEventWarning, platform::kEventInformation,
        platform::kEventInformation, platform::kEventInformation}},
  };
  // With no level set, or with "x5", only kinds 1 and 2 pass, as error and warning. Level 0 passes
  // none. Both 5 and the overlong number pass all five, with kinds 3 to 5 reported as information.
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const auto& r : reportsOnNewThread(c.ini, kinds)) {
      EXPECT_EQ(r.source, "Zor32Srv");
      EXPECT_EQ(r.id, 0xC0000001u);
      EXPECT_EQ(r.strings, std::vector<std::string>{"text"});
      got.push_back(r.type);
    }
    EXPECT_EQ(got, c.types) << c.ini;
  }
}

TEST(EventReport, AtMostTenTexts) {
  capture();
  auto r = reportsOnNewThread("", [] {
    // Twelve texts are passed but the report keeps only the first ten; a count of -3 gives a
    // report with no texts.
    eventLogReport(1, 7, 12, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12");
    eventLogReport(1, 8, -3);
  });
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].strings,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_TRUE(r[1].strings.empty());
}

}  // namespace
