/*
 * Checks a shared heap's block chain straight from its bytes and returns the blocks found, the
 * rover, the sentinel offset and the first fault as text. Word 0 holds the rover, the chain starts
 * at offset 4, and each header's bits above the low two give the next block's offset, with bit 0
 * marking it allocated and bit 1 required clear.
 */
#include "heap_walker.h"

#include <cstring>

namespace enginetest {

namespace {

std::uint32_t wordAt(const std::uint8_t* base, std::uint32_t offset) {
    std::uint32_t w;
    std::memcpy(&w, base + offset, 4);
    return w;
}

}  // namespace

HeapWalk walkHeap(const std::uint8_t* base, std::int64_t size) {
    HeapWalk walk;
    // The last whole word of the heap: a size of 100 gives 97 & ~3 = 96.
    walk.sentinel = static_cast<std::uint32_t>(size - 3) & ~3u;
    walk.rover = wordAt(base, 0);
    if (wordAt(base, walk.sentinel) != 5) walk.error = "sentinel is not 5";
    // The rover may name the sentinel, which the loop never visits.
    bool roverFound = walk.rover == walk.sentinel;
    std::uint32_t cur = 4;
    while (walk.error.empty() && cur != walk.sentinel) {
        std::uint32_t header = wordAt(base, cur);
        std::uint32_t next = header & ~3u;
        if (header & 2) walk.error = "bit 1 set at " + std::to_string(cur);
        // Links must move strictly forwards and stop at the sentinel, which also keeps the walk
        // finite.
        if (next <= cur || next > walk.sentinel)
            walk.error = "link of " + std::to_string(cur) + " leads to " + std::to_string(next);
        if (!walk.error.empty()) break;
        bool allocated = header & 1;
        walk.blocks.push_back({cur, next - cur, allocated});
        (allocated ? walk.usedBytes : walk.freeBytes) += next - cur;
        if (cur == walk.rover) roverFound = true;
        cur = next;
    }
    if (walk.error.empty() && !roverFound) walk.error = "rover names no block";
    // For a 100-byte heap the blocks must add up to 96 - 4 = 92 bytes.
    if (walk.error.empty() && walk.usedBytes + walk.freeBytes != walk.sentinel - 4)
        walk.error = "blocks do not cover the heap";
    return walk;
}

}  // namespace enginetest
