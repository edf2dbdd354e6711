// pack_helper PATH STEP [RECORD]: packs PATH as the Manage dialog does and stops at STEP
// ("opened", "copying" after record RECORD, "copied" or "replaced"): it prints "at STEP"
// and waits there for the test to kill it. With STEP "closing" it goes on past the rename
// and kills itself (SIGKILL) at call number RECORD of the engine's file table from then
// on, in the close of the file it replaced. Box texts go to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/manage_core.h"
#include "archive/prompts.h"
#include "isam/zi.h"
#include "zi_test_util.h"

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
        if (stopAt == "closing" && step == PackStep::Replaced) zitest::killAtFileCall(record);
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
