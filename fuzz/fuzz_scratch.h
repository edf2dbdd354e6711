// What the fuzz targets that read files share: a scratch folder of the process (made at
// start-up, removed at exit), the input written out as a file in it, and a check that
// stops the target when an invariant fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace fuzzscratch {

inline std::string& folderPath() {
    static std::string path;
    return path;
}

inline void removeFolder() {
    std::error_code ec;
    std::filesystem::remove_all(folderPath(), ec);
}

// The scratch folder, made on the first call; the process stops when it cannot be made.
inline const std::string& folder() {
    if (folderPath().empty()) {
        char dir[] = "/tmp/zorvik-fuzz-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        folderPath() = dir;
        std::atexit(removeFolder);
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
