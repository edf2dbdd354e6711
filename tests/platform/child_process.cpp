/*
 * Spawns a program whose stdin and stdout are pipes, with an environment merged from this
 * process's own plus overrides, and talks to it line by line. send writes a newline-terminated
 * command and readLine returns one buffered line, refilling from the pipe as needed. lineReady
 * only drains what is already available, without blocking. finish closes stdin and reaps the exit
 * status, kill sends SIGKILL and reaps, and the destructor kills any child still unreaped.
 */
#include "child_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testchild {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
    // Close-on-exec keeps the unused pipe ends out of the child; dup2 onto descriptors 0 and 1
    // clears that flag on the copies.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extraEnv)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // These are copies because argv needs non-const char pointers.
    std::string prog = program;
    argv.push_back(prog.data());
    std::vector<std::string> argsCopy = args;
    for (std::string& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent keeps the write end of the child's stdin and the read end of its stdout.
    in_ = toChild[1];
    out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

void ChildProcess::send(const std::string& command) {
    std::string line = command + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        if (n < 0 && errno == EINTR) continue;
        // On an error or a zero-byte write, the rest of the line is silently dropped.
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool ChildProcess::fill(bool block) {
    struct pollfd p{out_, POLLIN, 0};
    // A non-blocking call polls with a zero timeout; read returns 0 after the child closes stdout,
    // which also ends filling.
    if (::poll(&p, 1, block ? -1 : 0) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string ChildProcess::readLine() {
    for (;;) {
        std::size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        // At end of file or on error, the unterminated remainder is returned, possibly empty, and
        // the buffer is left cleared.
        if (!fill(true)) {
            std::string rest;
            rest.swap(buffered_);
            return rest;
        }
    }
}

bool ChildProcess::lineReady() {
    while (fill(false)) {
    }
    return buffered_.find('\n') != std::string::npos;
}

std::string ChildProcess::ask(const std::string& command) {
    send(command);
    return readLine();
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

int ChildProcess::finish() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Gives -1 when the child was killed by a signal or had already been reaped.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testchild
