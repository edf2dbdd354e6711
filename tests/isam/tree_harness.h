// Drives the B+tree the way the engine's calls do (open the catalog entry, record the
// operation in the handle, run isamAccess, handle the record lock and the positioned
// flag around it), so the tree can be tested on its own. The engine is started once per
// test process, with a small page cache (240 buffers).
#pragma once

#include <string>
#include <vector>

#include "isam/catalog.h"
#include "isam/isam_handle.h"

namespace testisam {

// The key of record i in the tests: eight decimal digits, ordered like the number.
std::string key8(int i);

// Starts the engine of this test process (once), with CURRCHK as given. 0 or 137.
int startTreeEngine(bool currchk = false);

class TreeHarness {
 public:
  TreeHarness();
  ~TreeHarness();

  // Creates (or empties) the file and writes the empty tree. 0 or an engine error.
  int create(const std::string& path, int keyLength, int pageSize);
  // Opens an existing file with one handle. 0 or an engine error.
  int open(const std::string& path);
  // Closes every handle and the file.
  void close();
  // Another handle on the open file, owned by the calling thread: its number, or
  // -error. A thread closes its own handles with closeHandle before the file is closed.
  int newHandle();
  void closeHandle(int handle);
  int firstHandle() const { return handles_.empty() ? -1 : handles_.front(); }

  // ziread: mode may include ZI_LOCK. On input buf holds the key; on success it holds
  // the bytes copied. bufLen < 0: a buffer of 32767 bytes.
  int read(int handle, int mode, std::string& buf, int bufLen = -1);
  // ziwrite: mode may include ZI_SEQLOAD.
  int write(int handle, const std::string& record, int mode = zorvik::isam::ZI_WRITE);
  // zidelet.
  int del(int handle, const std::string& key);
  int unlock(int handle);

  int keyLength() const { return keyLength_; }
  zorvik::isam::IsamHandle* record(int handle);
  zorvik::isam::CatalogEntry* entry();

 private:
  std::string path_;
  int keyLength_ = 0;
  std::vector<int> handles_;  // the creating thread's handles
  int owner_;
  zorvik::isam::CatalogEntry* entry_ = nullptr;
};

}  // namespace testisam
