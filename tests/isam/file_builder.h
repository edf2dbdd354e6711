// Builds data-file images byte by byte for tests: well-formed trees and damaged ones.
// It writes the format with its own byte writers, so a fixture does not depend on the
// engine's codec.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testisam {

class FileBuilder {
 public:
  // A file of `pages` pages, every byte 0xFF, with page 0's headers filled in (height 1,
  // no free list) and every other page looking freshly appended (used 0, level 0xFF).
  FileBuilder(int keyLength, int pageSize, int pages) : K(keyLength), P(pageSize) {
    bytes.assign(size_t(P) * pages, 0xFF);
    for (int n = 0; n < pages; ++n) head(n, 0, 0, 0, 0xFF);
    le(0, 7, 0xFE91);
    le(0, 9, uint16_t(K));
    le(0, 11, uint16_t(P));
    header(0, 1);
  }

  void header(uint16_t freeHead, uint16_t height) {
    le(0, 13, freeHead);
    le(0, 15, height);
    for (int i = 17; i < 22; ++i) bytes[size_t(i)] = 0;
  }
  // Page header; `used` is set by leaf() and index().
  void head(int n, uint16_t used, uint16_t next, uint16_t prev, uint8_t level) {
    le(n, 0, used);
    le(n, 2, next);
    le(n, 4, prev);
    at(n)[6] = level;
  }
  void leaf(int n, uint16_t next, uint16_t prev, const std::vector<std::string>& records) {
    int pos = n == 0 ? 23 : 7;
    for (const auto& r : records) {
      be(n, pos, uint16_t(r.size()));
      std::copy(r.begin(), r.end(), at(n) + pos + 2);
      pos += 2 + int(r.size());
    }
    head(n, uint16_t(pos), next, prev, 0);
  }
  void index(int n, uint8_t level, uint16_t next, uint16_t prev,
             const std::vector<std::pair<uint16_t, std::string>>& entries) {
    int pos = n == 0 ? 23 : 7;
    for (const auto& [child, key] : entries) {
      be(n, pos, child);
      std::copy(key.begin(), key.end(), at(n) + pos + 2);
      pos += 2 + K;
    }
    head(n, uint16_t(pos), next, prev, level);
  }
  void freePage(int n, uint16_t next) { head(n, 7, next, 0, 0xFF); }

  uint8_t* at(int n) { return bytes.data() + size_t(n) * P; }
  void le(int n, int off, uint16_t v) {
    at(n)[off] = uint8_t(v);
    at(n)[off + 1] = uint8_t(v >> 8);
  }
  void be(int n, int off, uint16_t v) {
    at(n)[off] = uint8_t(v >> 8);
    at(n)[off + 1] = uint8_t(v);
  }
  std::string high() const { return std::string(size_t(K), '\xFF'); }

  int K, P;
  std::vector<uint8_t> bytes;
};

// The exact bytes of a new empty file with K = 8 and P = 512, written out from the
// format's description.
inline std::vector<uint8_t> goldenEmptyFile() {
  std::vector<uint8_t> f(1024, 0xFF);
  const uint8_t page0[] = {0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x91, 0xFE, 0x08, 0x00, 0x00,
                           0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,
                           0x00, 0x01};  // then eight 0xFF: the root's one key
  const uint8_t page1[] = {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  std::copy(std::begin(page0), std::end(page0), f.begin());
  std::copy(std::begin(page1), std::end(page1), f.begin() + 512);
  return f;
}

}  // namespace testisam
