// Raw-file checker for data files; see tree_checker.h.
#include "tree_checker.h"

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace treecheck {
namespace {

// Checks a data file's raw bytes as a B-tree of fixed-size pages, appending each problem found to
// the Report as one text line. Checker reads the header from page 0, then parses pages on demand
// into a cache and walks the tree from the root, page 0, recording every reached page and each
// level's pages in left-to-right order. Sibling chains, key order along each level, the high key,
// the sentinel and the free list are then checked against that walk. The walk must run first,
// since the later checks read its results. Only a damaged header stops the run early.
uint16_t rdLe(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Entry length prefixes and child page numbers are big-endian, while the page and file header
// fields read with rdLe are little-endian.
uint16_t rdBe(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Index entries fill child and key; leaf entries fill record, with key taken as its first K bytes.
struct Entry {
  uint16_t child = 0;        // index entries
  std::string key;           // K bytes
  std::string record;        // leaf entries
};

// used is the byte offset where a page's entries end; parsed keeps a page from being read twice.
struct Page {
  uint16_t used = 0, next = 0, prev = 0;
  uint8_t level = 0;
  std::vector<Entry> entries;
  bool parsed = false;
};

class Checker {
 public:
  Checker(const std::vector<uint8_t>& file, const Options& o, Report& r)
      : f_(file), o_(o), r_(r) {}

  // A failed header ends the run, because every later read depends on K, P and the page count.
  void run() {
    if (!header()) return;
    walkTree();
    chains();
    sentinel();
    freeList();
  }

 private:
  // A fold expression streams all parts into one message.
  template <class... A>
  void fail(A&&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    r_.problems.push_back(s.str());
  }

  // No bounds check here; callers pass page numbers already known to be below the page count.
  const uint8_t* pageBytes(uint32_t n) const { return f_.data() + size_t(n) * P_; }

  // Page 0 layout: magic at byte 7, key length at 9, page size at 11, free-list head at 13, height
  // at 15, zero bytes 17 to 21 and byte 22; 23 bytes in all.
  bool header() {
    if (f_.size() < 23) {
      fail("file shorter than a header: ", f_.size(), " bytes");
      return false;
    }
    const uint8_t* p = f_.data();
    if (rdLe(p + 7) != 0xFE91) fail("bad magic ", rdLe(p + 7));
    K_ = rdLe(p + 9);
    P_ = rdLe(p + 11);
    r_.keyLength = K_;
    r_.pageSize = P_;
    r_.freeHead = rdLe(p + 13);
    r_.height = rdLe(p + 15);
    if (K_ < 1 || K_ > 250) fail("key length ", K_, " out of range");
    if (P_ < 512 || P_ > 32256 || P_ % 512 != 0) fail("page size ", P_, " not allowed");
    // Stops before P is used as a divisor or to size pages when K or P is bad.
    if (!r_.problems.empty()) return false;
    if (f_.size() % P_ != 0) fail("file size ", f_.size(), " not a multiple of ", P_);
    // A size that is not a multiple is reported but rounded down, so 4101 bytes with P 512 still
    // gives 8 pages.
    r_.pages = uint32_t(f_.size() / P_);
    if (r_.pages < 2 || r_.pages > 65534) fail("page count ", r_.pages, " out of range");
    for (int i = 17; i < 22; ++i)
      if (p[i] != 0) fail("header byte ", i, " is not zero");
    if (o_.expectByte22 && p[22] != 0xFF) fail("header byte 22 changed");
    if (r_.height < 1 || r_.height > 64) {
      fail("height ", r_.height, " out of range");
      return false;
    }
    // A page count out of range does not stop the run above, so fewer than two pages must end it
    // here before page 0 is read.
    if (r_.pages < 2) return false;
    pages_.resize(r_.pages);
    return true;
  }

  // Reads the entries of page n; false when its bytes are damaged.
  bool parse(uint32_t n) {
    Page& pg = pages_[n];
    if (pg.parsed) return true;
    const uint8_t* b = pageBytes(n);
    pg.used = rdLe(b);
    pg.next = rdLe(b + 2);
    pg.prev = rdLe(b + 4);
    pg.level = b[6];
    // Page 0 entries start after the 23-byte file header, other pages after their own 7-byte
    // header of used, next, prev and level.
    const int first = n == 0 ? 23 : 7;
    if (pg.used < first || pg.used > P_) {
      fail("page ", n, ": used ", pg.used, " out of range");
      return false;
    }
    if (pg.level == 0) {
      for (int at = first; at < pg.used;) {
        if (at + 2 > pg.used) {
          fail("page ", n, ": entry prefix at ", at, " crosses used");
          return false;
        }
        const int len = rdBe(b + at);
        // A record must hold at least a whole key and at most (P - 11) / 2 bytes, which is 250
        // when P is 512.
        if (len < K_ || len > (P_ - 11) / 2) {
          fail("page ", n, ": record length ", len, " at ", at, " out of range");
          return false;
        }
        if (at + 2 + len > pg.used) {
          fail("page ", n, ": record at ", at, " crosses used");
          return false;
        }
        Entry e;
        e.record.assign(reinterpret_cast<const char*>(b + at + 2), size_t(len));
        e.key = e.record.substr(0, K_);
        pg.entries.push_back(std::move(e));
        at += 2 + len;
      }
    } else {
      // Each index entry is a 2-byte child number plus a K-byte key, so with K 4 the index bytes
      // must be a multiple of 6.
      if ((pg.used - first) % (K_ + 2) != 0) {
        fail("page ", n, ": index bytes ", pg.used - first, " not whole entries");
        return false;
      }
      for (int at = first; at < pg.used; at += K_ + 2) {
        Entry e;
        e.child = rdBe(b + at);
        e.key.assign(reinterpret_cast<const char*>(b + at + 2), K_);
        pg.entries.push_back(std::move(e));
      }
    }
    pg.parsed = true;
    return true;
  }

  // Descends from the root: levels, reachability, key order and parent keys.
  void walkTree() {
    // levels_ has one list per level, from 0 (the leaves) up to the height (the root).
    levels_.assign(r_.height + 1, {});
    if (!parse(0)) return;
    if (pages_[0].level != r_.height)
      fail("root level ", int(pages_[0].level), " differs from height ", r_.height);
    if (pages_[0].next != 0 || pages_[0].prev != 0) fail("root has siblings");
    inTree_.insert(0);
    visit(0, r_.height, 0);
  }

  // Pages are appended depth-first, left to right, so each level's list comes out in key order for
  // chains().
  void visit(uint32_t n, int level, int depth) {
    Page& pg = pages_[n];
    levels_[level].push_back(uint16_t(n));
    // Tolerant mode allows empty pages, except the root.
    if (pg.entries.empty() && (o_.strict || n == 0)) fail("page ", n, " has no entries");
    for (size_t i = 1; i < pg.entries.size(); ++i)
      if (!(pg.entries[i - 1].key < pg.entries[i].key))
        fail("page ", n, ": keys not ascending at entry ", i);
    if (level == 0) return;
    for (size_t i = 0; i < pg.entries.size(); ++i) {
      const uint16_t c = pg.entries[i].child;
      // Child 0 is rejected along with numbers past the end, since page 0 is the root.
      if (c < 1 || c >= r_.pages) {
        fail("page ", n, ": child ", c, " out of range");
        continue;
      }
      // Marking a page reached before descending stops a page from being walked twice, which also
      // keeps a cycle from recursing forever.
      if (!inTree_.insert(c).second) {
        fail("page ", c, " reached twice");
        continue;
      }
      // The child's level is read from its raw byte before parsing, so a wrong level is reported
      // even if its entries are damaged.
      const int childLevel = pageBytes(c)[6];
      if (childLevel != level - 1) {
        fail("page ", c, ": level ", childLevel, " under a level-", level, " page");
        continue;
      }
      if (!parse(c)) continue;
      Page& ch = pages_[c];
      visit(c, level - 1, depth + 1);
      if (ch.entries.empty()) continue;
      const std::string& high = ch.entries.back().key;
      const std::string& sep = pg.entries[i].key;
      // Strict mode needs the parent's key to equal the child's last key; tolerant mode only needs
      // it to be no smaller.
      if (o_.strict ? sep != high : sep < high)
        fail("page ", n, ": key of child ", c, " does not match its last key");
      if (!o_.strict && i + 1 < pg.entries.size() && !(sep < pg.entries[i + 1].key))
        fail("page ", n, ": separators not ascending");
    }
  }

  // Each level's next chain equals the walk's order; prev mirrors next.
  void chains() {
    for (size_t lv = 0; lv < levels_.size(); ++lv) {
      const auto& order = levels_[lv];
      if (order.empty()) continue;
      for (size_t i = 0; i < order.size(); ++i) {
        const Page& pg = pages_[order[i]];
        // Expected links come from the walk order: with leaves 1, 2, 3, 4, page 2 must have next 3
        // and prev 1, and page 4 next 0.
        const uint16_t wantNext = i + 1 < order.size() ? order[i + 1] : 0;
        const uint16_t wantPrev = i > 0 ? order[i - 1] : 0;
        // The root's links were already checked in walkTree.
        if (order[i] == 0) continue;
        if (pg.next != wantNext)
          fail("page ", order[i], ": next ", pg.next, " but the tree says ", wantNext);
        if (pg.prev != wantPrev)
          fail("page ", order[i], ": prev ", pg.prev, " but the tree says ", wantPrev);
      }
      // Strictly ascending keys along the level, across pages.
      const std::string* last = nullptr;
      for (uint16_t n : order)
        for (const Entry& e : pages_[n].entries) {
          // last runs across page boundaries, so a key equal to the previous page's last key is
          // caught too.
          if (last && !(*last < e.key)) fail("level ", lv, ": keys repeat or descend at page ", n);
          last = &e.key;
        }
      // The rightmost page of every level ends with the high key.
      const Page& right = pages_[order.back()];
      // The high key is K bytes of 0xFF.
      if (!right.entries.empty() && right.entries.back().key != std::string(K_, '\xFF'))
        fail("level ", lv, ": rightmost page ", order.back(), " does not end with the high key");
    }
    if (!levels_.empty())
      for (uint16_t n : levels_[0]) {
        const Page& pg = pages_[n];
        r_.leaves.push_back(n);
        r_.leafUsed.push_back(pg.used);
        // Entry size includes its 2-byte length prefix.
        r_.leafFirstEntry.push_back(pg.entries.empty() ? 0 : int(pg.entries[0].record.size()) + 2);
      }
  }

  void sentinel() {
    const std::string high(K_, '\xFF');
    int found = 0;
    const std::string* lastRecord = nullptr;
    if (levels_.empty()) return;
    for (uint16_t n : levels_[0])
      for (const Entry& e : pages_[n].entries) {
        // Only a record exactly equal to the high key counts as the sentinel; all other records go
        // to the report as user records.
        if (e.record == high) ++found;
        else r_.records.push_back(e.record);
        lastRecord = &e.record;
      }
    // The sentinel, or a user's record of the high key that took its place.
    if (!lastRecord || lastRecord->compare(0, K_, high) != 0)
      fail("the last record is not the sentinel");
    if (found > 1) fail("the sentinel appears ", found, " times");
  }

  void freeList() {
    std::set<uint32_t> seen;
    // The list runs from the header's free head through each page's next field until 0.
    uint32_t n = r_.freeHead;
    while (n != 0) {
      // Both checks end the walk, since a bad number cannot be read and a cycle would loop
      // forever.
      if (n >= r_.pages) {
        fail("free page ", n, " past the end of the file");
        break;
      }
      if (!seen.insert(n).second) {
        fail("free list cycles at page ", n);
        break;
      }
      if (inTree_.count(n)) fail("free page ", n, " is also in the tree");
      const uint8_t* b = pageBytes(n);
      // Free pages carry level byte 0xFF and prev 0.
      if (b[6] != 0xFF) fail("free page ", n, " has level ", int(b[6]));
      if (rdLe(b + 4) != 0) fail("free page ", n, " has prev ", rdLe(b + 4));
      r_.freePages.push_back(uint16_t(n));
      n = rdLe(b + 2);
    }
    if (!o_.expectNoLeaks) return;
    // Page 0 is left out, as it is always the root.
    for (uint32_t p = 1; p < r_.pages; ++p)
      if (!inTree_.count(p) && !seen.count(p)) fail("page ", p, " leaked: in neither the tree nor the free list");
  }

  const std::vector<uint8_t>& f_;
  const Options& o_;
  Report& r_;
  // Key length and page size, set from the header.
  int K_ = 0, P_ = 0;
  std::vector<Page> pages_;
  std::vector<std::vector<uint16_t>> levels_;
  // Every page the walk reached, root included; freeList() tests its pages against this set.
  std::set<uint32_t> inTree_;
};

}  // namespace

std::string Report::text() const {
  std::string s;
  for (const auto& p : problems) s += p + "\n";
  return s;
}

// The Checker only borrows the bytes, options and report, so it is built and run within this call.
Report checkBytes(const std::vector<uint8_t>& file, const Options& options) {
  Report r;
  Checker(file, options, r).run();
  return r;
}

Report checkFile(const std::string& path, const Options& options) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file yields a report with one problem and no other fields filled.
  if (!in) {
    Report r;
    r.problems.push_back("cannot read " + path);
    return r;
  }
  in.seekg(0, std::ios::end);
  // The buffer is sized from the end position found by seeking.
  std::vector<uint8_t> bytes(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return checkBytes(bytes, options);
}

}  // namespace treecheck
