/*
 * Test helpers for the shared page cache: they write the machine hive the engine reads its file
 * limit from, start the engine, build data files and inspect shared memory. writeDataFile marks
 * each page after page 0 with its own number, which markerOf reads back from bytes 7 and 8 of a
 * page image. checkChains walks every hash bucket and then the free list, and reports buffers met
 * twice, misplaced or never reached. lockNumbers lists the mutex numbers of several shared locks
 * and the count of named mutexes. Both read shared memory, so the engine must be started first.
 */
#include "cache_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "file_builder.h"
#include "isam/engine_config.h"
#include "isam/engine_start.h"
#include "isam/page_cache.h"
#include "isam/shared_memory.h"
#include "platform/named_mutex.h"

using namespace zorvik::isam;

namespace cachetest {

namespace {

// The machine hive of the namespace's engine. Read from the environment, which the
// test set up and a helper program inherits.
std::string hivePath() {
  const char* windir = std::getenv("ZORVIK_WINDIR");
  return std::string(windir ? windir : ".") + "/system.reg";
}

}  // namespace

// The value goes out as eight lowercase hex digits, as a dword line needs: 40 becomes 00000028.
void writeEngineRegistry(int maxFiles) {
  char dword[16];
  std::snprintf(dword, sizeof dword, "%08x", maxFiles);
  std::ofstream(hivePath(), std::ios::trunc) << ("Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n"
                     "\"MAXFILES\"=dword:" + std::string(dword) + "\n");
}

int startEngine() {
  struct stat st;
  // The hive is written, with writeEngineRegistry's default argument, only when it does not exist
  // yet, so a hive a test wrote first is kept.
  if (stat(hivePath().c_str(), &st) != 0) writeEngineRegistry();
  return initEngine(0);
}

void writeDataFile(const std::string& path, int pages, int pageSize) {
  testisam::FileBuilder fb(8, pageSize, pages);
  for (int n = 1; n < pages; ++n) fb.le(n, 7, uint16_t(n));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(fb.bytes.data()), std::streamsize(fb.bytes.size()));
}

int markerOf(const unsigned char* image) { return image[7] | (image[8] << 8); }

std::string lockNumbers() {
  const EngineConfig* c = getEngineConfig();
  auto* catalog = static_cast<CatalogHeader*>(shmPtr(c->catalogOffset));
  auto* entries = static_cast<CatalogEntry*>(shmPtr(catalog->entries));
  auto* names = static_cast<NameTable*>(shmPtr(c->nameTableOffset));
  PageCacheHeader* cache = pageCacheHeader();
  std::ostringstream out;
  out << catalog->lock.mutexNumber << ' ' << entries[0].lock.mutexNumber << ' '
      << entries[catalog->count - 1].lock.mutexNumber << ' ' << names->lock.mutexNumber << ' '
      << cache->freeLock.mutexNumber << ' ' << cache->buckets[0].lock.mutexNumber << ' '
      << cache->buckets[31].lock.mutexNumber << ' ' << platform::namedMutexCount();
  return out.str();
}

std::string checkChains() {
  const int count = pageBufferCount();
  std::vector<int> seen(count, 0);
  std::ostringstream err;
  // Links are byte offsets into the buffer array, so dividing by the buffer size gives the index.
  auto indexOfOffset = [&](int32_t off) { return off / int32_t(sizeof(PageBuffer)); };
  PageCacheHeader* h = pageCacheHeader();
  for (int k = 0; k < PAGE_BUCKETS; ++k) {
    // The first buffer's prev names the last.
    int32_t last = h->buckets[k].first;
    // Bounded by the buffer count, so a chain that loops cannot spin forever.
    for (int n = 0; last != -1 && n < count; ++n) {
      int j = indexOfOffset(last);
      if (j < 0 || j >= count) return "bad link";
      if (pageBufferAt(j)->next == -1) break;
      last = pageBufferAt(j)->next;
    }
    int32_t prev = last;
    for (int32_t off = h->buckets[k].first; off != -1;) {
      int j = indexOfOffset(off);
      if (j < 0 || j >= count) return "bad link";
      PageBuffer* b = pageBufferAt(j);
      if (seen[j]++) err << "buffer " << j << " twice; ";
      // Each buffer's prev must be the offset of the one before it.
      if (b->prev != prev) err << "buffer " << j << " prev " << b->prev << "; ";
      // A buffer's bucket is the low five bits of its page number: page 37 belongs in bucket 5.
      if ((b->pageNumber & 31) != k) err << "buffer " << j << " in bucket " << k << "; ";
      if (b->key == 0) err << "free buffer " << j << " hashed; ";
      // Stops at the first repeat, which ends a looping chain.
      if (seen[j] > 1) break;
      prev = off;
      off = b->next;
    }
  }
  int free = 0;
  for (int32_t off = h->firstFree; off != -1;) {
    int j = indexOfOffset(off);
    if (j < 0 || j >= count) return "bad free link";
    // The free list shares seen with the buckets, so a buffer both hashed and free is reported.
    if (seen[j]++) {
      err << "free buffer " << j << " twice; ";
      break;
    }
    ++free;
    off = pageBufferAt(j)->next;
  }
  if (free != h->freeCount) err << "free count " << h->freeCount << " but " << free << " free; ";
  // A buffer reached neither from a bucket nor from the free list is lost.
  for (int j = 0; j < count; ++j)
    if (!seen[j]) err << "buffer " << j << " lost; ";
  return err.str();
}

CatalogEntry* entryAt(int index) { return catalogEntryAt(index); }
int indexOf(const CatalogEntry* entry) { return int(entry - catalogEntryAt(0)); }

}  // namespace cachetest
