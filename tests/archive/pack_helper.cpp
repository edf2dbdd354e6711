// pack_helper PATH STEP [RECORD]: packs PATH as the Manage dialog does and stops at STEP
// ("opened", "copying" after record RECORD, "copied" or "replaced"): it prints "at STEP"
// and waits there for the test to kill it. With STEP "closing" it goes on past the rename
// and kills itself (SIGKILL) at call number RECORD of the engine's file table from then
// on, in the close of the file it replaced. Box texts go to standard error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/manage_core.h"
#include "archive/prompts.h"
#include "isam/os_file.h"
#include "isam/zi.h"

namespace {

struct ErrorBoxes : UiPrompts {
    void Message(const std::string& text, BoxIcon) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    bool AskYesNo(const std::string&) override { return false; }
};

struct NoStatus : StatusSink {
    void SetPaneText(int, const std::string&) override {}
};

const char* stepName(PackStep step) {
    switch (step) {
        case PackStep::Opened: return "opened";
        case PackStep::Copying: return "copying";
        case PackStep::Copied: return "copied";
        case PackStep::Replaced: return "replaced";
    }
    return "";
}

// The file table's calls, counted until the one that kills the process.
zorvik::isam::OsFileIo g_system;
zorvik::isam::OsFileIo g_counted;
long g_callsLeft = 0;

void countCall() {
    if (--g_callsLeft == 0) ::kill(::getpid(), SIGKILL);
}

void dieAtCall(long n) {
    g_callsLeft = n;
    g_system = g_counted = zorvik::isam::osFileIo();
    g_counted.open = [](const char* path, int flags) {
        countCall();
        return g_system.open(path, flags);
    };
    g_counted.pread = [](int fd, void* b, size_t n, off_t at) {
        countCall();
        return g_system.pread(fd, b, n, at);
    };
    g_counted.pwrite = [](int fd, const void* b, size_t n, off_t at) {
        countCall();
        return g_system.pwrite(fd, b, n, at);
    };
    g_counted.size = [](int fd) {
        countCall();
        return g_system.size(fd);
    };
    g_counted.close = [](int fd) {
        countCall();
        return g_system.close(fd);
    };
    g_counted.truncate = [](int fd, off_t size) {
        countCall();
        return g_system.truncate(fd, size);
    };
    zorvik::isam::setOsFileIo(&g_counted);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string stopAt = argv[2];
    const int record = argc > 3 ? std::atoi(argv[3]) : 1;
    if (zorvik::isam::ziinit() != 0) return 1;
    ErrorBoxes boxes;
    NoStatus status;
    CPackRun run(boxes, status);
    run.m_stepHook = [&](PackStep step) {
        if (stopAt == "closing" && step == PackStep::Replaced) dieAtCall(record);
        if (stopAt == stepName(step) && (step != PackStep::Copying || run.m_nFileCount == record)) {
            std::printf("at %s\n", stepName(step));
            std::fflush(stdout);
            for (;;) ::pause();
        }
        return true;
    };
    const bool packed = run.PackFile(argv[1]);
    std::printf("%s\n", packed ? "packed" : "failed");
    return packed ? 0 : 1;
}
