// zorvik_make_sample: writes native ISAM data files of sample records through the engine
// calls, for tests and demonstrations.
//
//   zorvik_make_sample FILE COUNT [KEYLENGTH [MAXRECORD]]
//
// FILE is created (or emptied) with the key length (default 8) and maximum record length
// (default 200), and gets COUNT records in ascending key order. Record i has the key
// number 10 i as zero-padded decimal digits (so keys between two records exist), then
// the text " sample record i" and filler: 24 to 60 bytes more than the key, at most
// MAXRECORD.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "isam/zi.h"
#include "zi_test_util.h"

using namespace zorvik::isam;

namespace {

int usage() {
  std::fprintf(stderr, "usage: zorvik_make_sample FILE COUNT [KEYLENGTH [MAXRECORD]]\n");
  return 2;
}

bool number(const char* text, int low, int high, int* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *value = int(v);
  return true;
}

int engineError(const char* call, const std::string& path) {
  const int n = zierrno();
  const char* text = zierrmsg(n);
  std::fprintf(stderr, "zorvik_make_sample: %s %s: error %d (%s)\n", call, path.c_str(), n,
               text ? text : "no text");
  return 1;
}

std::string sampleRecord(int i, int keyLength, int maxRecord) {
  std::string r = zitest::key(i * 10, keyLength) + " sample record " + std::to_string(i);
  int length = keyLength + 24 + i % 37;
  if (length > maxRecord) length = maxRecord;
  if (length < keyLength) length = keyLength;
  while (int(r.size()) < length) r += " .";
  r.resize(size_t(length));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0, keyLength = 8, maxRecord = 200;
  if (argc < 3 || argc > 5 || !number(argv[2], 0, 10000000, &count) ||
      (argc > 3 && !number(argv[3], 1, 250, &keyLength)) ||
      (argc > 4 && !number(argv[4], 1, 16000, &maxRecord)))
    return usage();
  if (count > 0 && std::to_string(10LL * (count - 1)).size() > size_t(keyLength)) {
    std::fprintf(stderr, "zorvik_make_sample: %d keys do not fit in %d digits\n", count, keyLength);
    return 2;
  }
  const std::string path = argv[1];
  if (int rc = ziinit()) {
    std::fprintf(stderr, "zorvik_make_sample: the engine cannot start: error %d\n", rc);
    return 1;
  }
  const int h = zicreat(path.c_str(), 0666, keyLength, maxRecord);
  if (h < 0) return engineError("zicreat", path);
  for (int i = 0; i < count; ++i) {
    const std::string r = sampleRecord(i, keyLength, maxRecord);
    if (ziwrite(h, r.data(), int(r.size()), ZI_WRITE + ZI_SEQLOAD) != 0) {
      engineError("ziwrite", path);
      ziclose(h);
      ziexit();
      return 1;
    }
  }
  if (ziclose(h) != 0) return engineError("ziclose", path);
  ziexit();
  std::printf("%s: %d records\n", path.c_str(), count);
  return 0;
}
