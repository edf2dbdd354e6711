// The shape of a tree whatever order its keys come in: long keys on small pages (a page
// holds three to five index entries), written ascending, descending, inward from both
// ends, outward to both ends and at random, with deletes mixed in. Every file reopens,
// scans whole, passes the checker, stays as shallow as a B-tree of half-full pages and
// within a small factor of the ascending file's size.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "isam/zi.h"
#include "test_env.h"
#include "tree_checker.h"
#include "zi_test_util.h"

using namespace zorvik::isam;
using zitest::key;

namespace {

enum class Order { kAscending, kDescending, kInward, kOutward, kRandom, kRandomDeletes };

const char* name(Order o) {
  switch (o) {
    case Order::kAscending: return "ascending";
    case Order::kDescending: return "descending";
    case Order::kInward: return "inward";
    case Order::kOutward: return "outward";
    case Order::kRandom: return "random";
    case Order::kRandomDeletes: return "random with deletes";
  }
  return "?";
}

// The key numbers 0..n-1 in the order's sequence. Inward: lowest, highest, next lowest,
// ...; outward: from the middle, alternately below and above everything written.
std::vector<int> sequence(Order o, int n) {
  std::vector<int> s;
  switch (o) {
    case Order::kAscending:
    case Order::kDescending:
      for (int i = 0; i < n; ++i) s.push_back(o == Order::kAscending ? i : n - 1 - i);
      break;
    case Order::kInward:
      for (int lo = 0, hi = n - 1; lo <= hi; ++lo, --hi) {
        s.push_back(lo);
        if (hi != lo) s.push_back(hi);
      }
      break;
    case Order::kOutward:
      for (int lo = n / 2 - 1, hi = n / 2; lo >= 0 || hi < n; --lo, ++hi) {
        if (hi < n) s.push_back(hi);
        if (lo >= 0) s.push_back(lo);
      }
      break;
    case Order::kRandom:
    case Order::kRandomDeletes: {
      for (int i = 0; i < n; ++i) s.push_back(i);
      std::mt19937 rng(unsigned(n) * 31u + 7u);
      std::shuffle(s.begin(), s.end(), rng);
      break;
    }
  }
  return s;
}

// The height a B-tree of `records` records needs when its leaves hold half of what
// records of `maxRecord` bytes fill and its index pages half of the entries they can
// hold (at least two children each); the root holds at least two.
int halfFullHeight(int records, int K, int P, int maxRecord) {
  const int perLeaf = std::max(1, ((P - 7) / (maxRecord + 2) + 1) / 2);
  const int perIndex = std::max(2, ((P - 7) / (K + 2) + 1) / 2);
  const int rootHolds = (P - 23) / (K + 2);
  int pages = (records + 1 + perLeaf - 1) / perLeaf;
  int height = 1;
  while (pages > rootHolds) {
    pages = (pages + perIndex - 1) / perIndex;
    ++height;
  }
  return height;
}

struct Outcome {
  std::string failure;  // "" when every check passed
  int height = 0;
  off_t size = 0;
};

class ZiOrder : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zitest::writeEngineRegistry(testenv::windir()));
    ASSERT_EQ(ziinit(), 0);
    dir = testenv::makeDir("order");
  }
  void TearDown() override { ziexit(); }

  // Writes `n` records of K-byte keys in the order (with the sequential-load hint on
  // every write when `hint`), records of K to K + 40 bytes on the
  // pages zicreat picks for K + 40; with deletes, every third key written so far is
  // deleted again once the next two are in. Then closes, reopens, scans and checks.
  Outcome run(Order order, int K, int n, bool hint = false) {
    Outcome out;
    const std::string path = dir + "/" + name(order) + std::to_string(K) + "_" + std::to_string(n) +
                             (hint ? "h" : "") + ".zor";
    const int maxRecord = K + 40;
    int h = zicreat(path.c_str(), 0644, K, maxRecord);
    if (h < 0) return {"zicreat: " + std::to_string(zierrno())};
    std::map<std::string, std::string> model;
    const std::vector<int> keys = sequence(order, n);
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string r = zitest::record(keys[i], K, K + keys[i] % 41);
      if (ziwrite(h, r.data(), int(r.size()), ZI_WRITE + (hint ? ZI_SEQLOAD : 0)) != 0) {
        out.failure = "write " + std::to_string(i) + ": " + std::to_string(zierrno());
        ziclose(h);
        return out;
      }
      model[r.substr(0, size_t(K))] = r;
      if (order == Order::kRandomDeletes && i % 3 == 2) {
        const std::string k = key(keys[i - 2], K);
        if (zidelet(h, k.data()) != 0) {
          out.failure = "delete " + std::to_string(i) + ": " + std::to_string(zierrno());
          ziclose(h);
          return out;
        }
        model.erase(k);
      }
    }
    if (ziclose(h) != 0) return {"close: " + std::to_string(zierrno())};

    h = ziopen(path.c_str(), 0);
    if (h < 0) return {"reopen: " + std::to_string(zierrno())};
    std::vector<std::string> forward, backward;
    const int endForward = zitest::scanForward(h, &forward);
    const int endBackward = zitest::scanBackward(h, &backward);
    ziclose(h);
    std::vector<std::string> expected;
    for (const auto& [k, r] : model) expected.push_back(r);
    if (endForward != 110 || forward != expected)
      return {"forward scan: " + std::to_string(forward.size()) + " of " + std::to_string(expected.size()) +
              " records, end " + std::to_string(endForward)};
    std::reverse(backward.begin(), backward.end());
    if (endBackward != 110 || backward != expected)
      return {"backward scan: " + std::to_string(backward.size()) + " records, end " +
              std::to_string(endBackward)};

    const treecheck::Report report = treecheck::checkFile(path);
    if (!report.ok()) return {"checker: " + report.text()};
    out.height = report.height;
    const int bound = halfFullHeight(n, K, report.pageSize, maxRecord);
    if (out.height > bound)
      return {"height " + std::to_string(out.height) + " above " + std::to_string(bound)};
    struct stat st{};
    stat(path.c_str(), &st);
    out.size = st.st_size;
    return out;
  }

  std::string dir;
};

// For each key length K (the parameter).
TEST_P(ZiOrder, EveryOrderKeepsTheTreeShallowAndTheFileSmall) {
  struct Case {
    Order order;
    int records;
    bool hint = false;
  };
  const Case cases[] = {
      {Order::kDescending, 300}, {Order::kInward, 300},  {Order::kOutward, 300},
      {Order::kRandom, 300},     {Order::kRandom, 3000}, {Order::kRandomDeletes, 1500},
      {Order::kOutward, 1500},   {Order::kDescending, 300, true}, {Order::kRandom, 3000, true},
  };
  const int K = GetParam();
  const Outcome ascending = run(Order::kAscending, K, 300);
  ASSERT_EQ(ascending.failure, "") << "ascending";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.order)) + ", " + std::to_string(c.records) + " records" +
                 (c.hint ? ", load hint" : ""));
    const Outcome o = run(c.order, K, c.records, c.hint);
    ASSERT_EQ(o.failure, "");
    // Against the ascending file of as many records (pages half full where ascending
    // ones are fuller): at most four times its size.
    const double scale = double(c.records) / 300.0;
    EXPECT_LE(double(o.size), 4.0 * scale * double(ascending.size)) << "height " << o.height;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, ZiOrder, ::testing::Values(100, 127, 128, 250),
                         [](const ::testing::TestParamInfo<int>& i) { return "K" + std::to_string(i.param); });

}  // namespace
