// qelmarlock: makes the shared lock file of Add Mode Locking with the stand-in record
// manager (page size 4096, 259-byte records, a unique 255-byte key 0), which the Btrieve
// driver opens but never creates.
//
//   qelmarlock <path>
//
// The file is made anew when it exists. Exit status 0, or 1 with the record manager's
// status on standard error.
#include <cstdio>
#include <cstring>
#include <string>

#include "srcfs/btrv_api.h"

extern "C" std::int16_t ZORBTRVID(std::uint16_t, void*, void*, std::uint16_t*, void*,
                                  std::int16_t, const std::uint8_t*);

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0' || std::strlen(argv[1]) > kBtrvMaxKey) {
        std::fprintf(stderr, "usage: qelmarlock <lock file path>\n");
        return 1;
    }
    unsigned char spec[kBtrvLockFileSpecSize];
    btrvLockFileSpec(spec, kAmlPageSize);
    unsigned char block[kBtrvPositionBlockSize] = {};
    const std::uint8_t client[kBtrvClientIdSize] = {'q', 'e', 'l', 'm', 'a', 'r', 'l', 'o', 'c', 'k'};
    std::string name(argv[1]);
    std::uint16_t length = sizeof spec;
    const std::int16_t status = ZORBTRVID(B_CREATE, block, spec, &length, name.data(), 0, client);
    if (status != B_OK) {
        std::fprintf(stderr, "qelmarlock: cannot make %s; status %d\n", argv[1], status);
        return 1;
    }
    return 0;
}
