// Thread-local slots: the refusal rules, errno left alone, and release when a thread ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "test_env.h"
#include "zvbus/buslog.h"
#include "zvbus/threadglob.h"

namespace {

TEST(ThreadLocals, SlotRules) {
  std::thread([] {
    int a = 0, b = 0;
    errno = EDEADLK;
    EXPECT_EQ(thGetThreadLocals(4), nullptr);  // no block yet
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_EQ(thSetThreadLocals(3, &a), 1);    // creates the block on the way
    EXPECT_EQ(thSetThreadLocals(3, &b), 0);    // no overwrite with another pointer
    EXPECT_EQ(thGetThreadLocals(3), &a);
    EXPECT_EQ(thSetThreadLocals(3, nullptr), 1);
    EXPECT_EQ(thSetThreadLocals(3, &b), 1);
    for (int n : {0, 11, -1}) {
      EXPECT_EQ(thSetThreadLocals(n, &a), 0) << n;
      EXPECT_EQ(thGetThreadLocals(n), nullptr) << n;
    }
    EXPECT_EQ(thSetThreadLocals(10, &a), 1);
    errno = EDEADLK;
    EXPECT_EQ(thGetThreadLocals(10), &a);
    EXPECT_EQ(errno, EDEADLK);
    thSetThreadLocals(3, nullptr);
    thSetThreadLocals(10, nullptr);
  }).join();
}

size_t openDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

int g_released = 0;

TEST(ThreadLocals, RecordsAreReleasedWhenTheThreadEnds) {
  ASSERT_TRUE(testenv::writeFile(testenv::tmpdir() + "/zvbus.log", ""));
  thSetSlotRelease(8, [](void* p) { g_released += *static_cast<int*>(p); });
  const size_t before = openDescriptors();
  for (int i = 0; i < 20; ++i)
    std::thread([] {
      static int one = 1;
      thSetThreadLocals(8, &one);
      logWrite("worker\n", -1);  // opens the bus log for this thread
    }).join();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(g_released, 20);
}

}  // namespace
