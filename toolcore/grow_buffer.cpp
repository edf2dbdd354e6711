/*
 * Owns a malloc'd block: moves hand the pointer to the target and leave the source empty, while
 * the destructor and bufFree release it with free. bufReserve grows the block with realloc, so
 * contents survive growth.
 */
#include "toolcore/grow_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

GrowBuffer::GrowBuffer(GrowBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      length(std::exchange(other.length, 0)) {}

GrowBuffer& GrowBuffer::operator=(GrowBuffer&& other) noexcept {
    // Guards self-move: otherwise bufFree would release the storage it is about to take over.
    if (this != &other) {
        bufFree(*this);
        data = std::exchange(other.data, nullptr);
        capacity = std::exchange(other.capacity, 0);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

GrowBuffer::~GrowBuffer() { bufFree(*this); }

GrowBuffer& bufInit(GrowBuffer& buf) {
    bufFree(buf);
    return buf;
}

void bufFree(GrowBuffer& buf) {
    std::free(buf.data);
    buf.data = nullptr;
    buf.capacity = 0;
    buf.length = 0;
}

void bufSetLength(GrowBuffer& buf, std::int32_t n) { buf.length = n; }

int bufReserve(GrowBuffer& buf, std::int32_t n) {
    // Never shrinks: a request within capacity succeeds at once.
    if (buf.capacity >= n) return 0;
    bool fresh = buf.data == nullptr;
    void* block = fresh ? std::malloc(std::size_t(n)) : std::realloc(buf.data, std::size_t(n));
    // On failure realloc leaves the old block in place, so the buffer is unchanged.
    if (block == nullptr) return 1;
    buf.data = static_cast<char*>(block);
    if (fresh) buf.data[0] = '\0';
    buf.capacity = n;
    return 0;
}

int bufAssign(GrowBuffer& buf, const void* source, std::int32_t n) {
    if (bufReserve(buf, n) != 0) return -1;
    if (n > 0) std::memmove(buf.data, source, std::size_t(n));
    buf.length = n;
    return 0;
}
