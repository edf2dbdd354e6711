// shmAlloc on the engine's heap: retries, exhaustion and the offset conversions.
#include <gtest/gtest.h>
#include <string>

#include "isam/engine_config.h"
#include "isam/shared_memory.h"
#include "test_env.h"

using namespace zorvik::isam;

namespace {

// Exercises the shared-memory allocator on the engine heap and its conversions between offsets and
// pointers, in this process alone. attachWith builds the configuration from registry text, then
// attaches it as shared memory, so the retry settings come from the values each test passes. A
// counting sleeper replaces the real wait between allocation attempts, making retries countable
// and instant. The last test attaches mappings by name directly, with and without a size.
int g_sleeps = 0;
int g_lastDelay = -1;
// Installed through setShmSleeper, so a failed attempt records the delay instead of sleeping.
void countingSleeper(int ms) {
    ++g_sleeps;
    g_lastDelay = ms;
}

// Attaches a fresh "DefDBShm_ZOR" in this process's namespace with the given values.
void attachWith(const std::string& values) {
    ASSERT_TRUE(testenv::writeFile(testenv::windir() + "/system.reg",
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n" + values));
    // Order matters: the private configuration is filled from the registry and its total computed
    // first; only then does attachConfigShm switch getEngineConfig to the shared copy, which the
    // final assert checks.
    EngineConfig* own = privateEngineConfig();
    setEngineConfig(own);
    readIsamRegistry(own, nullptr);
    ASSERT_EQ(computeConfigTotal(own), 0);
    ASSERT_EQ(attachConfigShm(), 0);
    ASSERT_NE(getEngineConfig(), own);
}

// SHMRETRY as written to the registry, and the number of allocation attempts expected from it.
struct RetryCase {
    int shmRetry;
    int attempts;
};

class ShmAllocRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ShmAllocRetry, ExhaustedHeapIsTriedAsOftenAsConfiguredThenGivesNull) {
    attachWith("\"SHMRETRY\"=\"" + std::to_string(GetParam().shmRetry) + "\"" +
               "\n\"SHMDELAY\"=dword:7\n");
    setShmSleeper(countingSleeper);
    ShmLock* lock = getEngineHeap()->lock;
    int before = lock->attempts;
    // A request as large as the whole heap is expected to fail on every attempt and return null.
    EXPECT_EQ(shmAlloc(getEngineHeap()->size), nullptr);
    EXPECT_EQ(lock->attempts - before, GetParam().attempts);
    // The sleeper runs only between attempts, so it is called one time fewer than there are
    // attempts; with SHMDELAY 7 each wait asks for 7.
    EXPECT_EQ(g_sleeps, GetParam().attempts - 1);
    if (g_sleeps) {
        EXPECT_EQ(g_lastDelay, 7);
    }

    // A request that fits succeeds at the first attempt.
    g_sleeps = 0;
    before = lock->attempts;
    EXPECT_NE(shmAlloc(100), nullptr);
    EXPECT_EQ(lock->attempts - before, 1);
    EXPECT_EQ(g_sleeps, 0);
    // A holder of -1 shows shmAlloc released the heap lock after succeeding.
    EXPECT_EQ(lock->holder, -1);
}

// SHMRETRY 0 and 1 both give a single attempt; 30 gives 30.
INSTANTIATE_TEST_SUITE_P(Retries, ShmAllocRetry,
                         ::testing::Values(RetryCase{0, 1}, RetryCase{1, 1}, RetryCase{30, 30}));

TEST(SharedMemory, OffsetsAndPointersStayInsideTheHeap) {
    attachWith("");
    std::uint8_t* base = getHeapBase();
    std::int64_t size = getEngineHeap()->size;
    EXPECT_EQ(size, 369800);
    EXPECT_EQ(shmPtr(0), base);
    EXPECT_EQ(shmOffset(base), 0);
    // Valid offsets run from 0 to size minus 1; outside that, shmPtr gives null and shmOffset
    // gives -1, as it does for null.
    EXPECT_EQ(shmPtr(-1), nullptr);
    EXPECT_EQ(shmPtr(static_cast<std::int32_t>(size)), nullptr);
    EXPECT_EQ(shmPtr(static_cast<std::int32_t>(size - 1)), base + size - 1);
    EXPECT_EQ(shmOffset(nullptr), -1);
    EXPECT_EQ(shmOffset(base - 1), -1);
    EXPECT_EQ(shmOffset(base + size + 1), -1);

    void* p = shmAlloc(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(shmPtr(shmOffset(p)), p);
    shmFree(p);
    // The freed block is handed out again at the same address.
    EXPECT_EQ(shmAlloc(10), p);
}

TEST(SharedMemory, OpeningAMissingMappingWithoutSizeGives102) {
    isamGetOsVersion();
    ShmSegment seg{"NotThere"};
    // Without a size the attach only opens, so a missing mapping gives kErrNoMapping and leaves
    // view null.
    EXPECT_EQ(attachSharedMemory(&seg), kErrNoMapping);
    EXPECT_EQ(seg.view, nullptr);
    // With a size set, the same attach creates the mapping instead.
    seg.size = 4096;
    ASSERT_EQ(attachSharedMemory(&seg), 0);
    EXPECT_EQ(seg.mappedSize, 4096);
    ShmSegment again{"NotThere"};
    // A later attach without a size finds the mapping and learns its 4096-byte size from it.
    ASSERT_EQ(attachSharedMemory(&again), 0);
    EXPECT_EQ(again.mappedSize, 4096);
}

}  // namespace
