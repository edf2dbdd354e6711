// A file that a run is still writing and that must not outlive the run: while a
// PartialFileGuard lives, an interrupt, a termination request or a hang-up (SIGINT,
// SIGTERM, SIGHUP) removes the file before the process ends as the signal asks. A signal
// the process ignores stays ignored. One guard is armed at a time per process.
#pragma once

#include <csignal>
#include <iterator>
#include <string>

class PartialFileGuard {
public:
    explicit PartialFileGuard(const std::string& path);
    ~PartialFileGuard();
    PartialFileGuard(const PartialFileGuard&) = delete;
    PartialFileGuard& operator=(const PartialFileGuard&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[std::size(kSignals)] {};
    bool installed_[std::size(kSignals)] = {};
};
