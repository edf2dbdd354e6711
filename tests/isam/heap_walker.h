// Walks the block chain of a shared heap and checks what every heap must keep: links
// lead forwards from offset 4 to the sentinel, the sentinel (header 5) closes the
// chain, the blocks cover every byte between them, and the rover names a block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

struct HeapBlock {
    std::uint32_t offset;  // of the header
    std::uint32_t size;    // header and data
    bool allocated;
};

struct HeapWalk {
    std::string error;  // empty when the heap is sound
    std::vector<HeapBlock> blocks;
    std::uint32_t rover = 0;
    std::uint32_t sentinel = 0;
    std::int64_t freeBytes = 0;
    std::int64_t usedBytes = 0;
};

HeapWalk walkHeap(const std::uint8_t* base, std::int64_t size);

}  // namespace enginetest
