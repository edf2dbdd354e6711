#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

#include "heap_walker.h"
#include "isam/shared_memory.h"

using namespace zorvik::isam;
using enginetest::HeapWalk;
using enginetest::walkHeap;

namespace {

// A heap in private memory (no lock) and helpers to read its words.
struct PlainHeap {
    explicit PlainHeap(std::int64_t size) : memory(static_cast<std::size_t>(size) + 64, 0xAB) {
        heap.base = memory.data();
        heap.size = size;
        EXPECT_EQ(shmHeapInit(heap.base, size), 0);
    }
    std::uint32_t word(std::uint32_t offset) const {
        std::uint32_t w;
        std::memcpy(&w, heap.base + offset, 4);
        return w;
    }
    void setWord(std::uint32_t offset, std::uint32_t value) { std::memcpy(heap.base + offset, &value, 4); }
    std::uint32_t offsetOf(void* p) const {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t*>(p) - heap.base);
    }
    HeapWalk walk() const { return walkHeap(heap.base, heap.size); }

    std::vector<std::uint8_t> memory;
    ShmHeap heap;
};

TEST(SharedHeap, FormattedHeapOfTheDefaultSize) {
    PlainHeap h(369800);
    HeapWalk w = h.walk();
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.sentinel, 369796u);
    EXPECT_EQ(w.rover, 4u);
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_FALSE(w.blocks[0].allocated);
    EXPECT_EQ(w.blocks[0].size, 369792u);
    EXPECT_EQ(h.word(369796), 5u);
    EXPECT_EQ(shmHeapInit(h.heap.base, 15), -1);
}

// Heap of 100 bytes: free space from 4 to the sentinel at 96, one header and 88 bytes.
TEST(SharedHeap, ExactFitLeavesNoRemainderAndOneWordLessLeavesAHeaderOnly) {
    struct Case {
        std::int64_t n;
        std::vector<std::uint32_t> expectedBlocks;  // sizes, first allocated
        std::uint32_t rover;
    } cases[] = {
        {88, {92}, 96},
        {85, {92}, 96},  // rounded up to whole words
        {84, {88, 4}, 92},
        {1, {8, 84}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        PlainHeap h(100);
        void* p = shmHeapAlloc(&h.heap, c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(h.offsetOf(p), 8u);
        HeapWalk w = h.walk();
        ASSERT_EQ(w.error, "");
        EXPECT_EQ(w.rover, c.rover);
        ASSERT_EQ(w.blocks.size(), c.expectedBlocks.size());
        for (std::size_t i = 0; i < w.blocks.size(); ++i) {
            EXPECT_EQ(w.blocks[i].size, c.expectedBlocks[i]);
            EXPECT_EQ(w.blocks[i].allocated, i == 0);
        }
    }
    PlainHeap h(100);
    EXPECT_EQ(shmHeapAlloc(&h.heap, 89), nullptr);
    EXPECT_EQ(shmHeapAlloc(&h.heap, 0), nullptr);
    EXPECT_EQ(shmHeapAlloc(&h.heap, -5), nullptr);
    EXPECT_EQ(shmHeapAlloc(&h.heap, INT64_MAX), nullptr);
    EXPECT_EQ(h.walk().error, "");
}

TEST(SharedHeap, FreedNeighboursAreMergedByTheSearchThatPassesThem) {
    PlainHeap h(100);
    void* a = shmHeapAlloc(&h.heap, 8);   // 4..16
    void* b = shmHeapAlloc(&h.heap, 8);   // 16..28
    void* c = shmHeapAlloc(&h.heap, 64);  // 28..96, the heap is full
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(shmHeapAlloc(&h.heap, 1), nullptr);
    shmHeapFree(&h.heap, a);
    shmHeapFree(&h.heap, b);
    EXPECT_EQ(h.word(0), 16u);  // the rover names the last freed block
    HeapWalk w = h.walk();
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.blocks.size(), 3u);  // freeing merges nothing

    // No fit anywhere: the search goes once round, merging a and b, and leaves the rover
    // at the merged block where it started.
    EXPECT_EQ(shmHeapAlloc(&h.heap, 21), nullptr);
    w = h.walk();
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.blocks.size(), 2u);
    EXPECT_EQ(w.blocks[0].size, 24u);
    EXPECT_FALSE(w.blocks[0].allocated);
    EXPECT_EQ(w.rover, 4u);

    // Their combined size fits exactly.
    void* ab = shmHeapAlloc(&h.heap, 20);
    EXPECT_EQ(ab, a);
    w = h.walk();
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.freeBytes, 0);
}

TEST(SharedHeap, MergeReachesBackOverTheStartBlock) {
    PlainHeap h(100);
    void* a = shmHeapAlloc(&h.heap, 8);
    void* b = shmHeapAlloc(&h.heap, 8);
    void* c = shmHeapAlloc(&h.heap, 64);
    ASSERT_TRUE(a && b && c);
    shmHeapFree(&h.heap, a);
    shmHeapFree(&h.heap, b);  // the search starts at b; it reaches a only after the wrap
    EXPECT_EQ(shmHeapAlloc(&h.heap, 20), a);
    EXPECT_EQ(h.walk().error, "");
}

TEST(SharedHeap, BrokenChainGivesNullAndResetsTheRover) {
    PlainHeap h(100);
    void* a = shmHeapAlloc(&h.heap, 8);
    void* b = shmHeapAlloc(&h.heap, 8);
    ASSERT_TRUE(a && b);
    struct Case {
        const char* what;
        std::uint32_t offset, value;
    } cases[] = {
        {"backward link", 16, 8 | 1},  // only a link to offset 4 may lead backwards
        {"self link", 16, 16 | 1},
        {"beyond the heap", 16, 200 | 1},
        {"rover off the chain", 0, 10},
        {"rover beyond the heap", 0, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t saved = h.word(c.offset);
        h.setWord(0, 16);
        h.setWord(c.offset, c.value);
        EXPECT_EQ(shmHeapAlloc(&h.heap, 70), nullptr);
        EXPECT_EQ(h.word(0), 4u);
        h.setWord(c.offset, saved);
        h.setWord(0, 4);
    }
    EXPECT_EQ(h.walk().error, "");
}

TEST(SharedHeap, FreeOfSomethingNotAllocatedChangesNothing) {
    PlainHeap h(100);
    auto* a = static_cast<std::uint8_t*>(shmHeapAlloc(&h.heap, 8));
    ASSERT_NE(a, nullptr);
    std::vector<std::uint8_t> before(h.memory);
    for (void* p : {static_cast<void*>(a + 4), static_cast<void*>(h.heap.base),
                    static_cast<void*>(h.heap.base + 96), static_cast<void*>(h.heap.base + 400),
                    static_cast<void*>(nullptr)})
        shmHeapFree(&h.heap, p);
    EXPECT_EQ(h.memory, before);
    shmHeapFree(&h.heap, a);
    before = h.memory;
    shmHeapFree(&h.heap, a);  // twice
    EXPECT_EQ(h.memory, before);
}

// Random allocations and frees: after every step the chain is sound, every live block
// keeps its own bytes (no two allocations overlap) and the accounting adds up.
TEST(SharedHeap, RandomSequencesKeepTheChainSound) {
    PlainHeap h(4096);
    std::mt19937 rng(12345);
    std::map<std::uint8_t*, std::pair<std::int64_t, std::uint8_t>> live;  // size, fill byte
    std::uint8_t fill = 0;
    for (int step = 0; step < 2000; ++step) {
        bool doAlloc = live.empty() || rng() % 3 != 0;
        if (doAlloc) {
            std::int64_t n = 1 + rng() % 200;
            auto* p = static_cast<std::uint8_t*>(shmHeapAlloc(&h.heap, n));
            if (p) {
                ASSERT_EQ(live.count(p), 0u);
                ++fill;
                std::memset(p, fill, static_cast<std::size_t>(n));
                live[p] = {n, fill};
            }
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const auto& [n, f] = it->second;
            ASSERT_TRUE(std::all_of(it->first, it->first + n, [f = f](std::uint8_t b) { return b == f; }))
                << "step " << step;
            shmHeapFree(&h.heap, it->first);
            live.erase(it);
        }
        HeapWalk w = h.walk();
        ASSERT_EQ(w.error, "") << "step " << step;
        std::int64_t liveBlocks = 0;
        for (const auto& b : w.blocks) {
            if (!b.allocated) continue;
            ++liveBlocks;
            auto it = live.find(h.heap.base + b.offset + 4);
            ASSERT_NE(it, live.end()) << "allocated block with no owner at " << b.offset;
            EXPECT_GE(b.size, it->second.first + 4);
        }
        ASSERT_EQ(liveBlocks, static_cast<std::int64_t>(live.size()));
    }
}

// A heap whose lock cannot be taken is left as it is: allocations fail, and a release
// keeps its block allocated rather than change the heap unguarded.
TEST(SharedHeap, ALockThatCannotBeTakenLeavesTheHeapAlone) {
    PlainHeap h(400);
    void* p = shmHeapAlloc(&h.heap, 40);
    ASSERT_NE(p, nullptr);
    const std::vector<std::uint8_t> before = h.memory;
    ShmLock broken{};
    broken.mutexNumber = -1;
    h.heap.lock = &broken;
    EXPECT_EQ(shmHeapAlloc(&h.heap, 40), nullptr);
    shmHeapFree(&h.heap, p);
    EXPECT_EQ(h.memory, before);
}

}  // namespace
