// Page latches: shared, exclusive, pinned, try, nesting, release by non-holders, and
// across processes.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "isam/page_latch.h"

using namespace zorvik::isam;

namespace {

// A buffer in shared memory, as the cache's buffers are.
struct SharedBuffer {
  PageBuffer* b;
  SharedBuffer() {
    void* p = mmap(nullptr, sizeof(PageBuffer), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    b = static_cast<PageBuffer*>(p);
    pageLatchInit(b, 7);
  }
  ~SharedBuffer() { munmap(b, sizeof(PageBuffer)); }
};

// Waits (without a clock) until another thread is inside an acquisition.
void awaitAcquiring(PageBuffer* b) {
  while (!(pageLatchFlags(b) & LATCH_ACQUIRING)) std::this_thread::yield();
}

}  // namespace

TEST(PageLatch, SharedHoldersAndAWaitingWriter) {
  SharedBuffer sb;
  PageBuffer* b = sb.b;
  std::atomic<int> stage{0};
  std::thread reader([&] {
    EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 1), 1);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    pageLatchRelease(b, LATCH_TYPE_SHARED);
  });
  while (stage != 1) std::this_thread::yield();
  EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 1), 1);
  EXPECT_EQ(pageLatchFlags(b), LATCH_SHARED);

  std::atomic<bool> granted{false};
  std::thread writer([&] {
    EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1), 1);
    granted = true;
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  });
  awaitAcquiring(b);
  // A waiting writer holds nothing: a new reader still gets in.
  EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 0), 1);
  pageLatchRelease(b, LATCH_TYPE_SHARED);
  pageLatchRelease(b, LATCH_TYPE_SHARED);
  EXPECT_FALSE(granted);  // the other reader still holds it
  stage = 2;
  reader.join();
  writer.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(pageLatchFlags(b), 0);
}

TEST(PageLatch, ExclusiveRulesForHolderAndOthers) {
  SharedBuffer sb;
  PageBuffer* b = sb.b;
  ASSERT_EQ(pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1), 1);
  ASSERT_EQ(pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1), 1);  // nested
  // The holder may also take it shared, even as a try.
  EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 0), 1);
  pageLatchRelease(b, LATCH_TYPE_SHARED);

  std::thread other([&] {
    EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 0), 0);  // try under exclusive
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);                // not the holder: nothing
    pageLatchRelease(b, LATCH_TYPE_SHARED);                   // holds none: nothing
  });
  other.join();
  EXPECT_TRUE(pageLatchHeldExclusive(b));
  EXPECT_EQ(pageLatchFlags(b), LATCH_EXCLUSIVE);

  pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  EXPECT_TRUE(pageLatchHeldExclusive(b));  // one acquisition left
  std::thread stillBlocked([&] { EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 0), 0); });
  stillBlocked.join();

  pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  EXPECT_FALSE(pageLatchHeldExclusive(b));
  EXPECT_EQ(b->latchHolder, -1);
  std::thread free([&] {
    EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1), 1);
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  });
  free.join();
}

TEST(PageLatch, PinIsOnlyAMark) {
  SharedBuffer sb;
  PageBuffer* b = sb.b;
  EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_PIN, 1), 1);
  EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1), 1);
  EXPECT_EQ(pageLatchFlags(b), LATCH_PINNED | LATCH_EXCLUSIVE);
  pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  EXPECT_EQ(pageLatchFlags(b), LATCH_PINNED);
  pageLatchRelease(b, LATCH_TYPE_PIN);
  EXPECT_EQ(pageLatchFlags(b), 0);
  EXPECT_EQ(pageLatchAcquire(b, 4, 1), 0);  // unknown type
}

TEST(PageLatch, AcquiringMarkCountsEveryWaiter) {
  SharedBuffer sb;
  PageBuffer* b = sb.b;
  ASSERT_EQ(pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1), 1);
  std::atomic<int> done{0};
  std::thread w1([&] { pageLatchAcquire(b, LATCH_TYPE_SHARED, 1); ++done; pageLatchRelease(b, LATCH_TYPE_SHARED); });
  std::thread w2([&] { pageLatchAcquire(b, LATCH_TYPE_SHARED, 1); ++done; });
  while (((std::atomic_ref<uint32_t>(b->latchWord).load() >> 16) & 0x7fff) != 2)
    std::this_thread::yield();
  pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
  w1.join();
  // The second reader still holds it shared: the buffer never looks free in between.
  w2.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(pageLatchFlags(b), LATCH_SHARED);
}

TEST(PageLatch, WorksAcrossProcesses) {
  SharedBuffer sb;
  PageBuffer* b = sb.b;
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    pageLatchAcquire(b, LATCH_TYPE_EXCLUSIVE, 1);
    (void)!write(toParent[1], "x", 1);
    (void)!read(toChild[0], &c, 1);
    pageLatchRelease(b, LATCH_TYPE_EXCLUSIVE);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 0), 0);
  EXPECT_FALSE(pageLatchHeldExclusive(b));
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  EXPECT_EQ(pageLatchAcquire(b, LATCH_TYPE_SHARED, 1), 1);  // woken by the child's release
  pageLatchRelease(b, LATCH_TYPE_SHARED);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
}
