// The two small functions over key descriptions and key bytes.
#include "srcfs/fs_types.h"

int keyLength(const FsKeyDesc& key) {
    // Capping the count keeps the loop inside the 16-element parts array, so a partCount of 20
    // reads only parts 0 to 15.
    int count = key.partCount < kFsMaxParts ? key.partCount : kFsMaxParts;
    int length = 0;
    for (int i = 0; i < count; ++i) length += key.parts[i].length;
    return length;
}

int byteCompare(const void* first, const void* second, std::size_t count) {
    const auto* a = static_cast<const unsigned char*>(first);
    const auto* b = static_cast<const unsigned char*>(second);
    for (std::size_t i = 0; i < count; ++i) {
        // Widening to int before subtracting keeps the sign, so 0x01 against 0xFF gives -254.
        if (a[i] != b[i]) return int(a[i]) - int(b[i]);
    }
    return 0;
}
