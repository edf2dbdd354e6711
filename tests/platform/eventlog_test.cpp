/*
 * Tests the platform layer's event reporting and process identity. A sink set with setEventSink
 * gets each reportEvent as a structured report, and eventText formats an id with its strings.
 * alert goes through a replaceable hook. ipcNamespace reads and checks the namespace from the
 * environment, and currentThreadId and currentProcessId give the caller's own kernel ids.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

TEST(EventLog, SinkReceivesReportsAndTextNamesIdAndStrings) {
    std::vector<platform::EventReport> seen;
    platform::setEventSink([&](const platform::EventReport& r) { seen.push_back(r); });
    platform::reportEvent("ZorIsam", platform::kEventError, 0xC0000021u, {"2"});
    // The sink is cleared here, before any ASSERT can return early, so it cannot outlive seen,
    // which it captures by reference.
    platform::setEventSink({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].source, "ZorIsam");
    EXPECT_EQ(seen[0].type, platform::kEventError);
    EXPECT_EQ(seen[0].id, 0xC0000021u);
    EXPECT_EQ(seen[0].strings, std::vector<std::string>{"2"});

    EXPECT_EQ(platform::eventText(0xC0000021u, {}), "event 0xC0000021");
    // The id is printed as eight upper-case hex digits, and any strings follow a colon, joined by
    // "; ". A "%s" string is copied as it stands and is not used as a format.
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
    // Unset and empty both give the default. A value with a dot or a slash gives an empty
    // namespace, not the default.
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

// Each thread reports its own kernel id, and a forked child its own thread and process
// ids, even when the forking thread had asked for them before the fork.
TEST(Process, ThreadIdIsTheCallersOwnInThreadsAndForkedChildren) {
    const std::int32_t mainId = platform::currentThreadId();
    EXPECT_EQ(platform::currentProcessId(), getpid());
    EXPECT_EQ(mainId, static_cast<std::int32_t>(gettid()));
    EXPECT_EQ(platform::currentThreadId(), mainId);

    // 0: the child's ids are its own; 1: the thread id is not; 2: the process id is not.
    auto childStatus = [](std::int32_t parentId) {
        pid_t pid = fork();
        if (pid == 0) {
            const std::int32_t id = platform::currentThreadId();
            // Exit code 1 covers both an id that differs from gettid and one equal to the
            // parent's. _exit keeps the child from running the test framework's exit handlers.
            int code = id == static_cast<std::int32_t>(gettid()) && id != parentId ? 0 : 1;
            if (code == 0 && platform::currentProcessId() != getpid()) code = 2;
            _exit(code);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        // A child that does not exit normally gives -1, which fails the comparison with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(childStatus(mainId), 0);
    EXPECT_EQ(platform::currentThreadId(), mainId);

    std::int32_t otherId = 0, otherChild = -1;
    std::thread t([&] {
        // This thread asks for its own id before it forks, so its child must not inherit that id
        // either.
        otherId = platform::currentThreadId();
        otherChild = childStatus(otherId);
    });
    t.join();
    EXPECT_NE(otherId, mainId);
    EXPECT_GT(otherId, 0);
    EXPECT_EQ(otherChild, 0);
}

}  // namespace
