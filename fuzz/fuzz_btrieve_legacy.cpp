// libFuzzer target of the stand-in Btrieve record manager's reader of its two earlier
// layouts: every input is a file of an earlier layout followed by its journal (from the
// journal's magic "ZQBTRVJ" on; none when the input holds no such magic past its first
// bytes). The file is read as it stands by a read-only open, with the journal's
// transaction rolled back in memory, then carried over into the store by an open for
// writing and used as fuzz_btrieve.h says.
//
// Build and run: scripts/fuzz.sh SECONDS 1 btrieve_legacy (see README.md).
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_btrieve.h"
#include "fuzz_scratch.h"

namespace {

std::string g_file;

void removeAll() {
    for (const char* side : {"", "-wal", "-shm", "-journal", ".zqj"}) unlink((g_file + side).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = fuzzscratch::folder() + "/f.btr";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kJournal[] = "ZQBTRVJ";
    size_t split = size;
    for (size_t at = 8; at + sizeof kJournal - 1 <= size; ++at) {
        if (memcmp(data + at, kJournal, sizeof kJournal - 1) == 0) {
            split = at;
            break;
        }
    }
    removeAll();
    fuzzscratch::writeInput(g_file, data, split);
    if (split < size) fuzzscratch::writeInput(g_file + ".zqj", data + split, size - split);
    fuzzbtrieve::exercise(g_file, B_MODE_READONLY, data, size, true);
    fuzzbtrieve::exercise(g_file, B_MODE_NORMAL, data, size, true);
    removeAll();
    return 0;
}
