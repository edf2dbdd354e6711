// Shared set-up of the catalog, page-cache and start-up tests: a small engine (MAXFILES
// 20, so 100 page buffers) in the test's own namespace, and data files whose pages
// carry their own number.
#pragma once

#include <string>

#include "isam/catalog.h"

namespace cachetest {

inline constexpr int kMaxFiles = 20;

// Writes the machine hive with MAXFILES = maxFiles.
void writeEngineRegistry(int maxFiles = kMaxFiles);

// Writes the hive (unless one exists) and starts the engine; initEngine's result.
int startEngine();

// A data file of `pages` pages (key length 8) at path: a valid header, and every page
// n >= 1 carrying n in its bytes 7-8 (little-endian) and 0xFF elsewhere.
void writeDataFile(const std::string& path, int pages, int pageSize = 512);

// The page number a page image carries (see writeDataFile).
int markerOf(const unsigned char* image);

// The lock numbers the shared tables hold, in one line: catalog header, entry 0, last
// entry, name table, free list, bucket 0, bucket 31, then this process's mutex count.
std::string lockNumbers();

// Walks every bucket chain and the free list: "" when each buffer is on exactly one of
// them, links agree both ways, buckets hold only their pages and the free count is
// right; otherwise what is wrong.
std::string checkChains();

// The catalog entry of an index; the index of an entry.
zorvik::isam::CatalogEntry* entryAt(int index);
int indexOf(const zorvik::isam::CatalogEntry* entry);

}  // namespace cachetest
