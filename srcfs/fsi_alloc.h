// The memory of the file service interface.
//
// While the trace class DEBUG is on, each block gets a size header and the 12-byte guard
// "MagicString" behind the caller's bytes, and allocations, releases and bytes in use are
// counted; FS_QUIT reports the balance. A block is reallocated and released in the mode it
// was obtained in, whatever DEBUG says by then. Results are 0 or FS_EMEMORY.
#pragma once

#include <cstddef>
#include <cstdint>

#include "srcfs/fs_types.h"

FsCode fsMalloc(void** out, size_t size);
FsCode fsRealloc(void** inOut, size_t size);  // on failure *inOut still holds the old block
void fsFree(void* p);
// A new block of count+1 bytes holding the bytes and a NUL.
FsCode fsStrDup(const char* bytes, size_t count, char** out);

template <typename T>
FsCode fsMalloc(T** out, size_t size) {
    void* p = nullptr;
    FsCode code = fsMalloc(&p, size);
    if (code == 0) *out = static_cast<T*>(p);
    return code;
}

template <typename T>
FsCode fsRealloc(T** inOut, size_t size) {
    void* p = *inOut;
    FsCode code = fsRealloc(&p, size);
    if (code == 0) *inOut = static_cast<T*>(p);
    return code;
}
