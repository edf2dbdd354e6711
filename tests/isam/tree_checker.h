// Test-side checker of a data file's raw bytes.
//
// It reads the file itself, with its own little byte readers, and shares no code with the
// engine, so the two cannot share a fault. It checks the file header, every page's used
// range, entry sizes, key order, levels, parent keys against their children, the sibling
// chains in both directions, the sentinel and the free list (no cycle, disjoint from the
// tree, and - unless told otherwise - no leaked page).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace treecheck {

struct Options {
  bool strict = true;           // no empty pages; parent key equals the child's last key
  bool expectNoLeaks = true;    // every page is in the tree or on the free list
  bool expectByte22 = true;     // byte 22 of page 0 is 0xFF (files this engine created)
};

struct Report {
  std::vector<std::string> problems;
  uint16_t keyLength = 0;
  uint16_t pageSize = 0;
  uint16_t height = 0;
  uint16_t freeHead = 0;
  uint32_t pages = 0;
  std::vector<std::string> records;     // user records along the leaf chain, in order
  std::vector<uint16_t> freePages;      // the free list from its head
  std::vector<uint16_t> leaves;         // leaf pages along the chain
  std::vector<int> leafUsed;            // their used fields
  std::vector<int> leafFirstEntry;      // the size of their first entry (0 when empty)
  bool ok() const { return problems.empty(); }
  std::string text() const;             // every problem, one per line
};

Report checkBytes(const std::vector<uint8_t>& file, const Options& options = {});
Report checkFile(const std::string& path, const Options& options = {});

}  // namespace treecheck
