// A helper program run by a test: commands go to its standard input one line at a
// time, and it answers each with one line on its standard output.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testchild {

class ChildProcess {
public:
    // Starts program with args; the child inherits the test's environment plus extraEnv
    // ("NAME=value" entries that replace the inherited ones).
    ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& extraEnv = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Sends one command and waits for its one-line answer.
    std::string ask(const std::string& command);
    void send(const std::string& command);
    // Waits for the next line ("" at end of output).
    std::string readLine();
    // True when a whole line can be read without waiting.
    bool lineReady();

    // Kills with SIGKILL and reaps the child.
    void kill();
    // Closes its input and waits for it to end; returns its exit status or -1.
    int finish();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
    bool fill(bool block);
};

}  // namespace testchild
