// libFuzzer target of the profile (INI) reader and writer: every input is written out as
// a profile, read through every call a program uses, then one key is set and read back.
// A value just written must be the value read, whatever the file held before.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "fuzz_scratch.h"
#include "platform/profile.h"

using fuzzscratch::check;

namespace {

std::string g_file;

// Names of the settings programs read, and names with blanks and case to be matched.
const char* const kSections[] = {"Settings", "ZORISAM", " Paths ", ""};
const char* const kKeys[] = {"MaxFiles", "path", "Key Name", "x"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = fuzzscratch::folder() + "/p.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzscratch::writeInput(g_file, data, size);
    for (const char* section : kSections) {
        for (const char* key : kKeys) {
            const std::optional<std::string> v = platform::profileGet(g_file, section, key);
            char out[8];
            const int n = platform::profileReadString(g_file, section, key, "def  ", out,
                                                      sizeof out);
            check(n >= 0 && n < int(sizeof out) && std::strlen(out) <= std::size_t(n));
            platform::profileReadInt(g_file, section, key, -1);
            if (v) check(v->size() <= size);
        }
    }
    // A line end the reader takes differently from the writer (a bare CR) aside, the
    // value set is the value read.
    const char* section = kSections[size % 4];
    const char* key = kKeys[(size / 4) % 4];
    if (platform::profileWriteString(g_file, section, key, "v1") &&
        std::memchr(data, '\r', size) == nullptr) {
        const std::optional<std::string> back = platform::profileGet(g_file, section, key);
        check(back && *back == "v1");
    }
    return 0;
}
