#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

TEST(EventLog, SinkReceivesReportsAndTextNamesIdAndStrings) {
    std::vector<platform::EventReport> seen;
    platform::setEventSink([&](const platform::EventReport& r) { seen.push_back(r); });
    platform::reportEvent("ZorIsam", platform::kEventError, 0xC0000021u, {"2"});
    platform::setEventSink({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].source, "ZorIsam");
    EXPECT_EQ(seen[0].type, platform::kEventError);
    EXPECT_EQ(seen[0].id, 0xC0000021u);
    EXPECT_EQ(seen[0].strings, std::vector<std::string>{"2"});

    EXPECT_EQ(platform::eventText(0xC0000021u, {}), "event 0xC0000021");
    EXPECT_EQ(platform::eventText(0x21u, {"2", "%s"}), "event 0x00000021: 2; %s");
}

TEST(EventLog, AlertHookIsReplaceable) {
    std::string got;
    platform::setAlertHook([&](const std::string& t, const std::string& x) { got = t + "|" + x; });
    platform::alert("vexlo", "cannot start");
    platform::setAlertHook({});
    EXPECT_EQ(got, "vexlo|cannot start");
}

TEST(Process, NamespaceIsTakenFromTheEnvironmentAndValidated) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "zorvik"}, {"", "zorvik"}, {"test_1-a", "test_1-a"},
        {"a.b", ""},         {"../x", ""},   {"a/b", ""},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("ZORVIK_IPC_NAMESPACE", c.value, 1);
        else
            unsetenv("ZORVIK_IPC_NAMESPACE");
        EXPECT_EQ(platform::ipcNamespace(), c.expected) << (c.value ? c.value : "(unset)");
    }
    EXPECT_GT(platform::currentThreadId(), 0);
    EXPECT_EQ(platform::currentProcessId(), getpid());
}

}  // namespace
