// GrowBuffer: a growable byte buffer that owns its storage.
//
// It holds the names, paths and record buffers of the sequential file and the database
// file. `length` is the number of bytes in use and is set only by bufSetLength and
// bufAssign; for a text it counts the terminating NUL. Sizes are signed 32-bit.
#pragma once

#include <cstdint>

struct GrowBuffer {
    char* data = nullptr;        // null while nothing was ever reserved
    std::int32_t capacity = 0;   // bytes allocated at data
    std::int32_t length = 0;     // bytes in use

    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    GrowBuffer(GrowBuffer&& other) noexcept;
    GrowBuffer& operator=(GrowBuffer&& other) noexcept;
    ~GrowBuffer();
};

// Resets the buffer to no storage (freeing any it held) and returns it.
GrowBuffer& bufInit(GrowBuffer& buf);
// Frees the storage and resets all three fields.
void bufFree(GrowBuffer& buf);
// length := n; nothing else changes.
void bufSetLength(GrowBuffer& buf, std::int32_t n);
// Makes the capacity at least n, keeping the contents. 0, or 1 when memory runs out
// (the buffer is then unchanged). A buffer's first storage starts with a NUL, so a
// fresh text buffer reads as an empty text.
[[nodiscard]] int bufReserve(GrowBuffer& buf, std::int32_t n);
// Makes the capacity at least n, copies n bytes from source to the start and sets
// length := n. 0, or -1 when memory runs out.
[[nodiscard]] int bufAssign(GrowBuffer& buf, const void* source, std::int32_t n);
