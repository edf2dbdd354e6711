// The open-file catalog, the name table and the OS file table, in one process.
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cache_fixture.h"
#include "isam/isam_handle.h"
#include "isam/os_file.h"
#include "isam/page_cache.h"
#include "test_env.h"

using namespace zorvik::isam;

namespace {

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cachetest::startEngine(), 0);
    dir = testenv::makeDir("data");
  }
  std::string file(const std::string& name, int pages = 4) {
    std::string path = dir + "/" + name;
    cachetest::writeDataFile(path, pages);
    return path;
  }
  std::string dir;
};

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

int64_t sizeOf(const std::string& path) { return int64_t(std::filesystem::file_size(path)); }

// Every entry free and no name registered for path.
void expectNothingLeft(const std::string& path) {
  for (int i = 0; i < catalogEntryCount(); ++i) {
    EXPECT_EQ(catalogEntryAt(i)->flags, 0) << i;
    EXPECT_EQ(osFileRefs(i), 0) << i;
  }
  EXPECT_EQ(getCatalogKey(path.c_str(), 0), -1) << path;
}

}  // namespace

TEST_F(Catalog, OneEntryAndOneDescriptorPerFileInAProcess) {
  std::string path = file("orders.zor");
  std::filesystem::create_directory_symlink(dir, dir + "-link");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const int fdsBefore = openFds();

  CatalogEntry* a = nullptr;
  CatalogEntry* b = nullptr;
  CatalogEntry* c = nullptr;
  ASSERT_EQ(openCatalogEntry(&a, path.c_str(), 0), 0);
  ASSERT_EQ(openCatalogEntry(&b, "./orders.zor", 0), 0);
  ASSERT_EQ(openCatalogEntry(&c, (dir + "-link//orders.zor").c_str(), 0), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a->openCount, 3);
  EXPECT_EQ(a->flags, CATALOG_IN_USE | CATALOG_OPEN);
  EXPECT_EQ(a->keyLength, 8);
  EXPECT_EQ(a->pageSize, 512);
  EXPECT_EQ(a->height, 1);
  EXPECT_EQ(a->fileSize, 4 * 512);
  EXPECT_EQ(osFileRefs(a->osSlot), 3);
  EXPECT_EQ(openFds(), fdsBefore + 1);  // one descriptor serves every open

  const char* d = nullptr;
  const char* n = nullptr;
  ASSERT_EQ(getCatalogNames(a->key, &d, &n), 0);
  EXPECT_EQ(std::string(d) + n, std::filesystem::canonical(path).string());

  EXPECT_EQ(closeCatalogEntry(a), 0);
  EXPECT_EQ(closeCatalogEntry(a), 0);
  EXPECT_EQ(a->openCount, 1);
  EXPECT_EQ(osFileRefs(a->osSlot), 1);
  EXPECT_EQ(closeCatalogEntry(a), 0);  // the last close frees the entry and its name
  EXPECT_EQ(openFds(), fdsBefore);
  expectNothingLeft(path);
  EXPECT_EQ(closeCatalogEntry(a), 142);
}

TEST_F(Catalog, NamesDifferingOnlyInCaseAreTwoFiles) {
  std::string upper = file("A.zor");
  std::string lower = file("a.zor");
  CatalogEntry* a = nullptr;
  CatalogEntry* b = nullptr;
  ASSERT_EQ(openCatalogEntry(&a, upper.c_str(), 0), 0);
  ASSERT_EQ(openCatalogEntry(&b, lower.c_str(), 0), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->osSlot, b->osSlot);
  closeCatalogEntry(a);
  closeCatalogEntry(b);
}

TEST_F(Catalog, OneNameEntryServesTwoDirectories) {
  std::string other = testenv::makeDir("other");
  std::string p1 = file("same.zor");
  std::string p2 = other + "/same.zor";
  cachetest::writeDataFile(p2, 3);
  CatalogEntry* a = nullptr;
  CatalogEntry* b = nullptr;
  ASSERT_EQ(openCatalogEntry(&a, p1.c_str(), 0), 0);
  ASSERT_EQ(openCatalogEntry(&b, p2.c_str(), 0), 0);
  EXPECT_EQ(a->key & 0xFFFF, b->key & 0xFFFF);  // one file-name slot
  EXPECT_NE(a->key >> 16, b->key >> 16);        // two directories
  closeCatalogEntry(a);
  const char* d = nullptr;
  const char* n = nullptr;
  EXPECT_EQ(getCatalogNames(b->key, &d, &n), 0);  // the other directory keeps the name
  EXPECT_STREQ(n, "same.zor");
  closeCatalogEntry(b);
  EXPECT_EQ(getCatalogKey(p2.c_str(), 0), -1);
}

TEST_F(Catalog, ExclusiveOpens) {
  std::string path = file("excl.zor");
  CatalogEntry* e = nullptr;
  CatalogEntry* x = nullptr;
  ASSERT_EQ(openCatalogEntry(&e, path.c_str(), 0), 0);
  EXPECT_EQ(openCatalogEntry(&x, path.c_str(), ZI_OPEN_EXCL), 116);  // open anywhere
  EXPECT_EQ(e->openCount, 1);
  EXPECT_EQ(osFileRefs(e->osSlot), 1);
  closeCatalogEntry(e);

  ASSERT_EQ(openCatalogEntry(&x, path.c_str(), ZI_OPEN_EXCL), 0);
  EXPECT_EQ(x->flags & CATALOG_EXCLUSIVE, CATALOG_EXCLUSIVE);
  EXPECT_EQ(openCatalogEntry(&e, path.c_str(), 0), 116);  // held exclusively
  EXPECT_EQ(x->openCount, 1);
  closeCatalogEntry(x);
  ASSERT_EQ(openCatalogEntry(&e, path.c_str(), 0), 0);  // exclusivity ends with the open
  closeCatalogEntry(e);
}

TEST_F(Catalog, AnOpenFileIsNeverTruncated) {
  std::string path = file("keep.zor", 6);
  CatalogEntry* e = nullptr;
  CatalogEntry* t = nullptr;
  ASSERT_EQ(openCatalogEntry(&e, path.c_str(), 0), 0);
  EXPECT_EQ(openCatalogEntry(&t, path.c_str(), ZI_OPEN_EXCL | ZI_OPEN_TRUNC), 116);
  EXPECT_EQ(sizeOf(path), 6 * 512);
  ASSERT_EQ(openCatalogEntry(&t, path.c_str(), ZI_OPEN_TRUNC), 0);
  EXPECT_EQ(sizeOf(path), 6 * 512);
  closeCatalogEntry(t);
  closeCatalogEntry(e);
  // A file open nowhere is emptied.
  ASSERT_EQ(openCatalogEntry(&t, path.c_str(), ZI_OPEN_EXCL | ZI_OPEN_TRUNC), 0);
  EXPECT_EQ(sizeOf(path), 0);
  EXPECT_EQ(t->fileSize, 0);
  // Nothing of the header read before survives into the emptied file's entry.
  EXPECT_EQ(t->pageSize, 0);
  EXPECT_EQ(t->keyLength, 0);
  EXPECT_EQ(t->height, 0);
  EXPECT_EQ(closeCatalogEntry(t), 0);
}

TEST_F(Catalog, DamagedHeadersAreRefusedAndLeaveNothing) {
  // Another open file of the same name in another directory keeps its name.
  std::string good = testenv::makeDir("good") + "/bad.zor";
  cachetest::writeDataFile(good, 4);
  CatalogEntry* keep = nullptr;
  ASSERT_EQ(openCatalogEntry(&keep, good.c_str(), 0), 0);

  const struct {
    const char* what;
    int offset;  // little-endian u16 at this file offset, or -1 for none
    uint16_t value;
    int64_t size;  // file size to cut to, or -1
  } cases[] = {
      {"bad magic", 7, 0x1234, -1},
      {"key length 0", 9, 0, -1},
      {"key length 251", 9, 251, -1},
      {"page size 0", 11, 0, -1},
      {"page size above a buffer", 11, 32768, -1},
      {"page size not a multiple of 512", 11, 1000, -1},
      {"height 0", 15, 0, -1},
      {"height beyond any tree", 15, 40, -1},
      {"free-list head beyond the file", 13, 4, -1},
      {"a file shorter than two pages", -1, 0, 700},
      {"an empty file", -1, 0, 0},
      {"a short header", -1, 0, 12},
  };
  for (const auto& c : cases) {
    std::string path = file("bad.zor", 4);
    if (c.offset >= 0) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(c.offset);
      const char v[2] = {char(c.value & 0xFF), char(c.value >> 8)};
      f.write(v, 2);
    }
    if (c.size >= 0) std::filesystem::resize_file(path, uintmax_t(c.size));
    CatalogEntry* e = nullptr;
    EXPECT_EQ(openCatalogEntry(&e, path.c_str(), 0), 101) << c.what;
    for (int i = 0; i < catalogEntryCount(); ++i) {
      if (i == keep->osSlot) continue;
      EXPECT_EQ(catalogEntryAt(i)->flags, 0) << c.what;
      EXPECT_EQ(osFileRefs(i), 0) << c.what;
    }
  }
  const char* d = nullptr;
  const char* n = nullptr;
  EXPECT_EQ(getCatalogNames(keep->key, &d, &n), 0);
  EXPECT_STREQ(n, "bad.zor");
  EXPECT_EQ(keep->openCount, 1);
  closeCatalogEntry(keep);
  expectNothingLeft(good);
}

TEST_F(Catalog, PathsThatCannotBeOpened) {
  CatalogEntry* e = nullptr;
  EXPECT_EQ(openCatalogEntry(&e, (dir + "/missing.zor").c_str(), 0), 148);
  EXPECT_EQ(openCatalogEntry(&e, (dir + "/nodir/x.zor").c_str(), 0), 148);
  EXPECT_EQ(openCatalogEntry(&e, (dir + "/").c_str(), 0), 148);
  EXPECT_EQ(openCatalogEntry(&e, (dir + "/" + std::string(300, 'x')).c_str(), 0), 148);
  std::filesystem::create_directory(dir + "/sub.zor");
  EXPECT_EQ(openCatalogEntry(&e, (dir + "/sub.zor").c_str(), 0), 131);
  // A relative path without a current directory cannot be made absolute.
  std::string gone = testenv::makeDir("gone");
  file("rel.zor");
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  EXPECT_EQ(openCatalogEntry(&e, "rel.zor", 0), 148);
  expectNothingLeft(dir + "/missing.zor");
}

// A FIFO or a device named like a data file: the open neither waits for the FIFO's
// other end nor touches the device, for a user who may write them and for one who may
// only read them (whose read-write open is refused, so that the engine opens for
// reading), and the path is refused as a folder is.
TEST_F(Catalog, PathsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  const std::string fifo = dir + "/p.zor";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string device = dir + "/d.zor";
  std::filesystem::create_symlink("/dev/null", device);
  struct Reader {
    static int open(const char* path, int flags) {
      if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return -1;
      }
      return ::open(path, flags);
    }
  };
  OsFileIo reader = osFileIo();
  reader.open = Reader::open;
  const int fdsBefore = openFds();
  for (const bool mayWrite : {true, false}) {
    setOsFileIo(mayWrite ? nullptr : &reader);
    for (const std::string& path : {fifo, device}) {
      for (const int mode : {0, ZI_OPEN_EXCL, ZI_OPEN_TRUNC}) {
        CatalogEntry* e = nullptr;
        EXPECT_EQ(openCatalogEntry(&e, path.c_str(), mode), 131)
            << path << " mode " << mode << (mayWrite ? " writer" : " reader");
        expectNothingLeft(path);
      }
    }
  }
  setOsFileIo(nullptr);
  EXPECT_EQ(openFds(), fdsBefore);
  struct stat st {};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Catalog, AFullCatalogRefusesTheNextFile) {
  std::vector<CatalogEntry*> open;
  for (int i = 0; i < cachetest::kMaxFiles; ++i) {
    CatalogEntry* e = nullptr;
    ASSERT_EQ(openCatalogEntry(&e, file("f" + std::to_string(i) + ".zor", 2).c_str(), 0), 0);
    open.push_back(e);
  }
  CatalogEntry* e = nullptr;
  EXPECT_EQ(openCatalogEntry(&e, file("more.zor", 2).c_str(), 0), 143);
  // An already open file still opens.
  ASSERT_EQ(openCatalogEntry(&e, (dir + "/f3.zor").c_str(), 0), 0);
  EXPECT_EQ(e, open[3]);
  closeCatalogEntry(e);
  for (CatalogEntry* o : open) closeCatalogEntry(o);
  ASSERT_EQ(openCatalogEntry(&e, (dir + "/more.zor").c_str(), 0), 0);
  closeCatalogEntry(e);
}

TEST_F(Catalog, ReleasingIdleEntriesSkipsFreeOnes) {
  // The first name registered takes file-name slot 0, the slot a free entry's key 0
  // would name.
  std::string path = file("first.zor");
  CatalogEntry* e = nullptr;
  ASSERT_EQ(openCatalogEntry(&e, path.c_str(), 0), 0);
  ASSERT_EQ(e->key & 0xFFFF, 0);
  EXPECT_EQ(releaseIdleCatalogEntries(), 0);
  const char* d = nullptr;
  const char* n = nullptr;
  EXPECT_EQ(getCatalogNames(e->key, &d, &n), 0);
  EXPECT_EQ(getCatalogKey(path.c_str(), 0), e->key);
  EXPECT_EQ(e->openCount, 1);
  closeCatalogEntry(e);
  expectNothingLeft(path);
}

// A catalog lock whose mutex cannot be used refuses the open or close that needs it with
// 111 and leaves the catalog as it was.
TEST_F(Catalog, ALockThatCannotBeTakenRefusesTheOpenAndTheClose) {
  std::string path = file("locked.zor");
  CatalogEntry* e = nullptr;
  ASSERT_EQ(openCatalogEntry(&e, path.c_str(), 0), 0);
  const int32_t number = e->lock.mutexNumber;
  e->lock.mutexNumber = -1;
  CatalogEntry* other = nullptr;
  EXPECT_EQ(openCatalogEntry(&other, path.c_str(), 0), 111);
  EXPECT_EQ(closeCatalogEntry(e), 111);
  EXPECT_EQ(e->openCount, 1);
  e->lock.mutexNumber = number;
  EXPECT_EQ(closeCatalogEntry(e), 0);
  expectNothingLeft(path);
}

TEST(OsFile, SystemErrorsMapToEngineErrors) {
  const struct {
    int code;
    int engine;
  } cases[] = {
      {ENOENT, 148}, {ENOTDIR, 148}, {ENAMETOOLONG, 148}, {ELOOP, 148},
      {EMFILE, 100}, {ENFILE, 100},  {EACCES, 131},       {EPERM, 131},
      {EROFS, 131},  {EISDIR, 131},  {ENOMEM, 130},       {EAGAIN, 116},
      {EDEADLK, 116}, {EIO, 150},    {EINVAL, 150},       {EDQUOT, 150},
  };
  for (const auto& c : cases) EXPECT_EQ(mapSystemError(c.code), c.engine) << c.code;
}
