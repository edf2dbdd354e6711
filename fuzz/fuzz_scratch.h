// What the fuzz targets that read files share: a scratch folder of the process (made at
// start-up in $TMPDIR, else /tmp, and removed however the process ends), the input written
// out as a file in it, and a check that stops the target when an invariant fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace fuzzscratch {

inline std::string& folderPath() {
    static std::string path;
    return path;
}

// A target that stops on a finding (a trap, a sanitizer's report, a time-out) ends without
// running its exit handlers: a process of its own removes the folder once this one is gone,
// which it learns from the end of a pipe that only this process holds open.
inline void removeWhenGone(const std::string& path) {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        // Nothing of the target's stays open here (a pipe a supervisor reads to its end).
        for (int fd = 0; fd < 1024; ++fd)
            if (fd != ends[0]) close(fd);
        signal(SIGINT, SIG_IGN);  // a ^C to the fuzzer's group ends the fuzzer, then this
        char byte;
        while (read(ends[0], &byte, 1) != 0) {
        }
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        _exit(0);
    }
    close(ends[0]);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

// The folder temporary files go in: $TMPDIR when set, else /tmp.
inline std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The scratch folder, made on the first call; the process stops when it cannot be made.
inline const std::string& folder() {
    if (folderPath().empty()) {
        std::string dir = temporaryFolder() + "/zorvik-fuzz-XXXXXX";
        if (!mkdtemp(dir.data())) std::abort();
        folderPath() = dir;
        removeWhenGone(dir);
    }
    return folderPath();
}

// Writes one input over the file at `path`, whatever it held before.
inline void writeInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace fuzzscratch
