// libFuzzer target of the data-file opener and reader: every input is written out as a
// data file, opened through the engine calls and read in every way a caller can (scans
// in both directions, keyed reads of every mode, the current record), then written to
// once and closed. A damaged file must be refused or read with an error number: no
// crash, no access out of bounds, no endless loop.
//
// The engine runs in a private folder and IPC namespace made at start-up, with a small
// page cache. Build and run: scripts/fuzz.sh (see README.md).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "fuzz_scratch.h"
#include "isam/zi.h"

using namespace zorvik::isam;

namespace {

std::string g_file;

// Reads at most `limit` records with `mode` after `first`: a scan of a sound file ends
// long before, and one that does not is a fault the fuzzer reports as a hang instead.
void scan(int h, int first, uint8_t fill, int next, int limit) {
  std::string buf(32767, char(fill));
  int mode = first;
  for (int i = 0; i < limit; ++i) {
    if (ziread(h, buf.data(), int(buf.size()), mode) < 0) return;
    mode = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = fuzzscratch::folder();
  std::filesystem::create_directories(root + "/windir");
  std::ofstream(root + "/windir/system.reg")
      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n\"MAXFILES\"=\"20\"\n";
  setenv("ZORVIK_WINDIR", (root + "/windir").c_str(), 1);
  // A namespace of this process: the given one (scripts/fuzz.sh names one per run) with
  // the process id, as parallel jobs must not share one.
  const char* given = std::getenv("ZORVIK_IPC_NAMESPACE");
  const std::string ns = std::string(given && *given ? given : "zorvik-fuzz") + "-" +
                         std::to_string(getpid());
  setenv("ZORVIK_IPC_NAMESPACE", ns.c_str(), 1);
  g_file = root + "/f.zor";
  if (ziinit() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzscratch::writeInput(g_file, data, size);
  const int h = ziopen(g_file.c_str(), 0);
  if (h < 0) return 0;
  const int K = zikeylen(h);
  scan(h, ZI_NEXT, 0x00, ZI_NEXT, 4000);
  scan(h, ZI_PREV, 0xFF, ZI_PREV, 4000);
  // Keyed reads of keys taken from the input, each followed by moves from where it left
  // the cursor.
  std::string key(size_t(K > 0 ? K : 1), '\0');
  for (size_t at = 0, round = 0; round < 8; ++round, at += 97) {
    for (size_t i = 0; i < key.size(); ++i) key[i] = char(size ? data[(at + i) % size] : 0);
    const int modes[] = {ZI_EQ, ZI_GT, ZI_LT, ZI_GE, ZI_LE};
    std::string buf = key + std::string(300, '\0');
    static_cast<void>(ziread(h, buf.data(), int(buf.size()), modes[round % 5]));
    scan(h, ZI_CURR, 0x00, round % 2 ? ZI_PREV : ZI_NEXT, 16);
  }
  // A write and a delete of a key from the input: on a damaged file they are refused
  // (or succeed) without reading or writing outside a page.
  std::string record = key + std::string(24, 'w');
  static_cast<void>(ziwrite(h, record.data(), int(record.size()), ZI_WRITE));
  scan(h, ZI_CURR, 0x00, ZI_NEXT, 16);
  static_cast<void>(zidelet(h, key.data()));
  scan(h, ZI_NEXT, 0x00, ZI_PREV, 16);
  ziclose(h);
  return 0;
}
