// Long random runs of writes, replaces, deletes and reads of every mode against a
// std::map, with the raw-file checker after every batch (the file closed and reopened).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "isam/isam_handle.h"
#include "isam/zi_errors.h"
#include "test_env.h"
#include "tree_checker.h"
#include "tree_harness.h"

using namespace zorvik::isam;
using testisam::TreeHarness;

namespace {

struct Shape {
  int K;
  int P;
  int maxRecord;  // longest record written (at most (P - 11) / 2)
  int keySpace;   // distinct keys drawn from
  int batches;
  int opsPerBatch;
  int minHeight;  // the tree must have grown at least this high at some point
};
void PrintTo(const Shape& s, std::ostream* os) { *os << "K " << s.K << ", P " << s.P; }

class ModelRun {
 public:
  ModelRun(const Shape& s, uint32_t seed) : s_(s), rng_(seed) {
    path_ = testenv::makeDir("model") + "/model.zor";
  }

  std::string key(int i) {
    // Big-endian number padded with a fixed pattern: ordered like the number.
    std::string k(size_t(s_.K), 'k');
    uint32_t v = uint32_t(i) * 2654435761u % uint32_t(s_.keySpace);
    const int bytes = std::min(s_.K, 4);
    for (int b = bytes - 1; b >= 0; --b, v >>= 8) k[size_t(b)] = char(v & 0xFF);
    if (s_.K == 1) k[0] = char(uint8_t(v % 255));
    return k;
  }
  std::string record(const std::string& k) {
    std::uniform_int_distribution<int> len(s_.K, s_.maxRecord);
    int n = len(rng_);
    if (rng_() % 8 == 0) n = s_.maxRecord;
    std::string r = k;
    r.resize(size_t(n), char('a' + rng_() % 26));
    return r;
  }
  int pick() { return int(rng_() % uint32_t(s_.keySpace)); }

  void checkFile() {
    t_.close();
    const auto report = treecheck::checkFile(path_);
    ASSERT_TRUE(report.ok()) << report.text();
    std::vector<std::string> expected;
    for (const auto& [k, v] : model_) expected.push_back(v);
    ASSERT_EQ(report.records, expected);
    maxHeight_ = std::max<int>(maxHeight_, report.height);
    ASSERT_EQ(t_.open(path_), 0);
    h_ = t_.firstHandle();
  }

  void probe(const std::string& q) {
    std::string buf = q;
    auto lb = model_.lower_bound(q);
    auto ub = model_.upper_bound(q);
    struct {
      int mode;
      bool found;
      std::string value;
      int missing;
    } expect[] = {
        {ZI_EQ, lb != model_.end() && lb->first == q, lb != model_.end() ? lb->second : "", ZI_ENOTFOUND},
        {ZI_GE, lb != model_.end(), lb != model_.end() ? lb->second : "", ZI_ENOTFOUND},
        {ZI_GT, ub != model_.end(), ub != model_.end() ? ub->second : "", ZI_ENOTFOUND},
        {ZI_LT, lb != model_.begin(), lb != model_.begin() ? std::prev(lb)->second : "", ZI_EEOF},
        {ZI_LE, ub != model_.begin(), ub != model_.begin() ? std::prev(ub)->second : "", ZI_EEOF},
    };
    for (const auto& e : expect) {
      buf = q;
      const int rc = t_.read(h_, e.mode, buf);
      if (e.found) {
        ASSERT_EQ(rc, 0) << "mode " << e.mode;
        ASSERT_EQ(buf, e.value) << "mode " << e.mode;
        ASSERT_EQ(t_.read(h_, ZI_CURR, buf), 0);
        ASSERT_EQ(buf, e.value) << "current record after mode " << e.mode;
      } else {
        ASSERT_EQ(rc, e.missing) << "mode " << e.mode;
      }
    }
  }

  void scanBothWays() {
    std::string buf(size_t(s_.K), '\0');
    std::vector<std::string> forward, backward;
    int rc = t_.read(h_, ZI_GE, buf);
    while (rc == 0) {
      forward.push_back(buf);
      rc = t_.read(h_, ZI_NEXT, buf);
    }
    ASSERT_EQ(rc, model_.empty() ? ZI_ENOTFOUND : ZI_EEOF);
    buf.assign(size_t(s_.K), '\xFF');
    rc = t_.read(h_, ZI_LE, buf);
    while (rc == 0) {
      backward.push_back(buf);
      rc = t_.read(h_, ZI_PREV, buf);
    }
    ASSERT_EQ(rc, ZI_EEOF);
    std::vector<std::string> expected;
    for (const auto& [k, v] : model_) expected.push_back(v);
    ASSERT_EQ(forward, expected);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(backward, expected);
  }

  void step() {
    const std::string k = key(pick());
    const bool exists = model_.count(k) != 0;
    switch (rng_() % 10) {
      case 0: case 1: case 2: {  // ZI_WRITE: insert or replace, now and then packing
        const std::string r = record(k);
        ASSERT_EQ(t_.write(h_, r, ZI_WRITE | (rng_() % 4 == 0 ? ZI_SEQLOAD : 0)), 0);
        model_[k] = r;
        break;
      }
      case 3: {
        const std::string r = record(k);
        ASSERT_EQ(t_.write(h_, r, ZI_INSERT), exists ? ZI_EEXISTS : 0);
        if (!exists) model_[k] = r;
        break;
      }
      case 4: {
        const std::string r = record(k);
        ASSERT_EQ(t_.write(h_, r, ZI_REWRITE), exists ? 0 : ZI_ENOTFOUND);
        if (exists) model_[k] = r;
        break;
      }
      case 5: case 6: case 7:
        ASSERT_EQ(t_.del(h_, k), exists ? 0 : ZI_ENOTFOUND);
        model_.erase(k);
        break;
      default:
        probe(k);
        break;
    }
  }

  void run() {
    ASSERT_EQ(t_.create(path_, s_.K, s_.P), 0);
    h_ = t_.firstHandle();
    for (int b = 0; b < s_.batches; ++b) {
      // Alternate growing and shrinking phases so pages split, empty and are reused.
      for (int i = 0; i < s_.opsPerBatch; ++i) {
        ASSERT_NO_FATAL_FAILURE(step());
      }
      ASSERT_NO_FATAL_FAILURE(scanBothWays());
      ASSERT_NO_FATAL_FAILURE(checkFile());
    }
    // Empty the file completely: every page but the root and the last leaf is freed.
    while (!model_.empty()) {
      ASSERT_EQ(t_.del(h_, model_.begin()->first), 0);
      model_.erase(model_.begin());
    }
    ASSERT_NO_FATAL_FAILURE(scanBothWays());
    ASSERT_NO_FATAL_FAILURE(checkFile());
  }

 private:
  Shape s_;
  std::mt19937 rng_;
  std::string path_;
  TreeHarness t_;
  int h_ = -1;
  std::map<std::string, std::string> model_;

 public:
  int maxHeight_ = 0;
};

class BtreeModel : public ::testing::TestWithParam<Shape> {};

TEST_P(BtreeModel, RandomOperationsMatchAMap) {
  ModelRun run(GetParam(), 12345u + uint32_t(GetParam().K * 7 + GetParam().P));
  run.run();
  EXPECT_GE(run.maxHeight_, GetParam().minHeight);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BtreeModel,
    ::testing::Values(Shape{1, 512, 60, 255, 8, 400, 1},        // one-byte keys
                      Shape{8, 512, 250, 600, 8, 700, 2},       // records up to the limit
                      Shape{64, 512, 120, 800, 6, 800, 3},      // a deeper tree
                      Shape{242, 512, 250, 300, 8, 300, 4},     // the longest key P = 512 allows
                      Shape{250, 1024, 506, 300, 8, 300, 3},    // the longest key
                      Shape{16, 4096, 2042, 400, 8, 400, 1},    // mid-size pages, long records
                      Shape{8, 32256, 16122, 200, 5, 250, 1}),  // largest pages and records
    [](const auto& info) {
      return "K" + std::to_string(info.param.K) + "P" + std::to_string(info.param.P);
    });

}  // namespace
