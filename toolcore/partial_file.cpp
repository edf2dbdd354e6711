// Removal of a partly written file when a signal ends the run.
#include "toolcore/partial_file.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

// The handler may only use what is safe in a signal.
char partialPath[PATH_MAX];
volatile std::sig_atomic_t partialArmed = 0;

extern "C" void removePartialAndEnd(int signal) {
    if (partialArmed) unlink(partialPath);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

PartialFileGuard::PartialFileGuard(const std::string& path) {
    if (path.size() >= sizeof partialPath) return;
    partialArmed = 0;
    std::memcpy(partialPath, path.c_str(), path.size() + 1);
    partialArmed = 1;
    struct sigaction act {};
    act.sa_handler = removePartialAndEnd;
    sigemptyset(&act.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        installed_[i] = sigaction(kSignals[i], nullptr, &saved_[i]) == 0 &&
                        saved_[i].sa_handler != SIG_IGN &&
                        sigaction(kSignals[i], &act, nullptr) == 0;
    }
}

PartialFileGuard::~PartialFileGuard() {
    partialArmed = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (installed_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
    }
}
