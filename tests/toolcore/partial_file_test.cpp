// The removal of a partly written file when a signal ends the run, in child processes:
// each signal the guard handles, a signal the process ignores, and a guard no longer
// alive.
#include "toolcore/partial_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "test_env.h"

namespace {

enum class Setup { Guarded, Ignored, Released };

// Runs a child that makes `path`, sets itself up and waits; sends it `sig` once it is
// ready (then SIGKILL, in case it lives on) and returns how it ended.
int endChild(const std::string& path, Setup setup, int sig) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (!testenv::writeFile(path, "partial")) _exit(3);
        if (setup == Setup::Ignored) std::signal(sig, SIG_IGN);
        {
            PartialFileGuard guard(path);
            if (setup != Setup::Released) {
                (void)!write(ready[1], "r", 1);
                for (;;) pause();
            }
        }
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    kill(child, sig);
    if (setup == Setup::Ignored) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

TEST(PartialFileGuard, ASignalRemovesTheFileAndStillEndsTheProcess) {
    const std::string folder = testenv::makeDir("guard");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string path = folder + "/partial." + std::to_string(sig);
        EXPECT_EQ(endChild(path, Setup::Guarded, sig), sig);
        EXPECT_FALSE(exists(path)) << sig;
    }
    // An ignored signal stays ignored; a guard that is gone removes nothing.
    EXPECT_EQ(endChild(folder + "/ignored", Setup::Ignored, SIGTERM), SIGKILL);
    EXPECT_TRUE(exists(folder + "/ignored"));
    EXPECT_EQ(endChild(folder + "/released", Setup::Released, SIGTERM), SIGTERM);
    EXPECT_TRUE(exists(folder + "/released"));
}

}  // namespace
