// bench_page_writes: one-page writes of the native engine on a file of a chosen page
// size, timed, and the writers and the checker of the kill loop (scripts/kill_writers.sh).
//
//   bench_page_writes time [-n records] [-o operations] [-P page-size] [-s seed]
//       a fresh file in a folder of its own under $TMPDIR (removed afterwards), loaded
//       with `records` records of random length (24 to 3000 bytes, 8-byte keys); then
//       times `operations` replaces of random records with random lengths, as many
//       inserts of new keys and as many deletes of them, and prints seconds for each
//   bench_page_writes make PATH [-n records] [-P page-size] [-s seed]
//   bench_page_writes write PATH [-s seed] [-m 1]
//       replaces random records until killed; with -m 1 also inserts and deletes
//   bench_page_writes check PATH             scans the file: every record must be whole
//       (its bytes are those its key, length and generation give); prints the count
//       and exits 0, or prints the first fault and exits 1
// make, write and check use the engine's configuration from the environment
// (ZORVIK_WINDIR, ZORVIK_IPC_NAMESPACE), so that they share the engine with the
// console tools.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "isam/zi.h"

namespace {

using namespace zorvik::isam;

constexpr int K = 8;
constexpr int kShortest = 24;
constexpr int kLongest = 3000;

struct Options {
  std::string path;
  uint64_t records = 20000;
  uint64_t operations = 100000;
  int pageSize = 6144;
  uint64_t seed = 20261217;
  bool mixed = false;  // write: inserts and deletes besides replaces
};

void keyOf(uint64_t n, char* key) {
  for (int i = K - 1; i >= 0; --i, n /= 10) key[i] = char('0' + n % 10);
}

// Record n of generation gen, `length` bytes: the key, the generation in 8 hex digits,
// then bytes that depend on all three, so that a record half of one write and half of
// another shows.
void makeRecord(uint64_t n, uint32_t gen, int length, char* rec) {
  keyOf(n, rec);
  std::snprintf(rec + K, 9, "%08x", gen);
  uint64_t h = (n * 0x9E3779B97F4A7C15ull) ^ (uint64_t(gen) << 20) ^ uint64_t(length);
  for (int i = K + 8; i < length; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    rec[i] = char('A' + (h >> 59));
  }
}

bool recordWhole(const char* rec, int length) {
  if (length < kShortest || length > kLongest) return false;
  uint64_t n = 0;
  for (int i = 0; i < K; ++i) {
    if (rec[i] < '0' || rec[i] > '9') return false;
    n = n * 10 + uint64_t(rec[i] - '0');
  }
  char gen[9] = {};
  std::memcpy(gen, rec + K, 8);
  char* end = nullptr;
  const uint32_t g = uint32_t(std::strtoul(gen, &end, 16));
  if (end != gen + 8) return false;
  std::vector<char> want(static_cast<size_t>(length));
  makeRecord(n, g, length, want.data());
  return std::memcmp(want.data(), rec, size_t(length)) == 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "bench_page_writes: %s failed: %d\n", what, zierrno());
  return 1;
}

// The longest record written: 3000 bytes, or less where the pages take less.
int g_longest = kLongest;

// Writes record n with a random length and generation; 0 or the call's error.
int writeRandom(int h, uint64_t n, std::mt19937_64& rng, int mode) {
  char rec[kLongest];
  const int length = kShortest + int(rng() % uint64_t(g_longest - kShortest + 1));
  makeRecord(n, uint32_t(rng()), length, rec);
  return ziwrite(h, rec, length, mode) == 0 ? 0 : zierrno();
}

int makeFile(const Options& opt) {
  const int h = zicreat(opt.path.c_str(), 0644, K, (opt.pageSize - 11) / 2);
  if (h < 0) return fail("zicreat");
  g_longest = std::min(kLongest, zireclen(h));
  std::mt19937_64 rng(opt.seed);
  for (uint64_t n = 0; n < opt.records; ++n)
    if (writeRandom(h, n * 2, rng, ZI_INSERT) != 0) return fail("ziwrite");
  return ziclose(h) == 0 ? 0 : fail("ziclose");
}

int writeForever(const Options& opt) {
  const int h = ziopen(opt.path.c_str(), 0);
  if (h < 0) return fail("ziopen");
  g_longest = std::min(kLongest, zireclen(h));
  // The records' count: the last key's number, halved.
  char last[kLongest];
  std::memset(last, 0xFF, K);
  if (ziread(h, last, kLongest, ZI_LE) < 0) return fail("ziread");
  const uint64_t count = std::strtoull(std::string(last, K).c_str(), nullptr, 10) / 2 + 1;
  std::mt19937_64 rng(opt.seed ^ uint64_t(getpid()));
  for (;;) {
    // Mixed: a third of the calls insert or replace a record of an odd key, a third
    // delete one (the file's own records, of even keys, are only replaced).
    const uint64_t pick = opt.mixed ? rng() % 3 : 0;
    const uint64_t n = (rng() % count) * 2 + (pick != 0 ? 1 : 0);
    int rc = 0;
    if (pick == 2) {
      char key[K];
      keyOf(n, key);
      rc = zidelet(h, key) == 0 ? 0 : zierrno();
    } else {
      rc = writeRandom(h, n, rng, pick == 1 ? ZI_WRITE : ZI_REWRITE);
    }
    if (rc != 0 && rc != ZI_ENOTFOUND) return fail(pick == 2 ? "zidelet" : "ziwrite");
  }
}

int checkFile(const Options& opt) {
  const int h = ziopen(opt.path.c_str(), 0);
  if (h < 0) return fail("ziopen");
  std::vector<char> rec(32767);
  uint64_t count = 0;
  int n = ziread(h, rec.data(), int(rec.size()), ZI_NEXT);
  for (; n > 0; n = ziread(h, rec.data(), int(rec.size()), ZI_NEXT)) {
    if (std::memcmp(rec.data(), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", K) == 0) continue;
    if (!recordWhole(rec.data(), n)) {
      std::printf("damaged record %.8s (%d bytes) after %llu whole records\n", rec.data(), n,
                  static_cast<unsigned long long>(count));
      return 1;
    }
    ++count;
  }
  if (zierrno() != ZI_EEOF && zierrno() != ZI_ENOTFOUND) {
    std::printf("scan stopped after %llu records: %d\n", static_cast<unsigned long long>(count), zierrno());
    return 1;
  }
  ziclose(h);
  std::printf("%llu whole records\n", static_cast<unsigned long long>(count));
  return 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int timeWrites(Options opt) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-page-writes-XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  const std::string windir = root + "/windir";
  std::filesystem::create_directories(windir);
  setenv("ZORVIK_WINDIR", windir.c_str(), 1);
  setenv("ZORVIK_IPC_NAMESPACE", ("bench-page-writes-" + std::to_string(getpid())).c_str(), 1);
  if (ziinit() != 0) return 1;
  opt.path = root + "/pages.zor";
  int rc = makeFile(opt);
  const int h = rc == 0 ? ziopen(opt.path.c_str(), 0) : -1;
  if (h < 0) rc = 1;
  std::mt19937_64 rng(opt.seed + 1);
  if (rc == 0) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < opt.operations && rc == 0; ++i)
      rc = writeRandom(h, (rng() % opt.records) * 2, rng, ZI_REWRITE);
    std::printf("%llu random-length replaces, %d-byte pages: %.3f s\n",
                static_cast<unsigned long long>(opt.operations), opt.pageSize, secondsSince(t0));
  }
  std::vector<uint64_t> fresh(opt.operations);
  for (uint64_t i = 0; i < opt.operations; ++i) fresh[i] = (rng() % (opt.records * 2)) | 1;
  if (rc == 0) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t n : fresh)
      if (int w = writeRandom(h, n, rng, ZI_WRITE); w != 0) rc = w;
    std::printf("%llu random-length inserts: %.3f s\n", static_cast<unsigned long long>(opt.operations),
                secondsSince(t0));
  }
  if (rc == 0) {
    auto t0 = std::chrono::steady_clock::now();
    char key[K];
    for (uint64_t n : fresh) {
      keyOf(n, key);
      if (zidelet(h, key) != 0 && zierrno() != ZI_ENOTFOUND) rc = zierrno();
    }
    std::printf("%llu deletes: %.3f s\n", static_cast<unsigned long long>(opt.operations), secondsSince(t0));
  }
  if (h >= 0) ziclose(h);
  ziexit();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (rc != 0) std::fprintf(stderr, "bench_page_writes: a call failed: %d\n", rc);
  return rc == 0 ? 0 : 1;
}

bool parse(int argc, char** argv, int first, Options& opt) {
  for (int i = first; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "-n" && v > 0 && v < 30000) opt.records = v;
    else if (a == "-o" && v > 0) opt.operations = v;
    else if (a == "-P" && v >= 512 && v <= 32256 && v % 512 == 0) opt.pageSize = int(v);
    else if (a == "-s") opt.seed = v;
    else if (a == "-m" && v <= 1) opt.mixed = v == 1;
    else return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool withPath = mode == "make" || mode == "write" || mode == "check";
  if (withPath && argc > 2) opt.path = argv[2];
  if ((mode != "time" && !(withPath && argc > 2)) || !parse(argc, argv, withPath ? 3 : 2, opt)) {
    std::fprintf(stderr,
                 "usage: bench_page_writes time [-n records] [-o operations] [-P page-size] [-s seed]\n"
                 "       bench_page_writes make PATH [-n records] [-P page-size] [-s seed]\n"
                 "       bench_page_writes write PATH [-s seed] [-m 1]\n"
                 "       bench_page_writes check PATH\n");
    return 2;
  }
  if (mode == "time") return timeWrites(opt);
  if (ziinit() != 0) return 1;
  const int rc = mode == "make" ? makeFile(opt) : mode == "write" ? writeForever(opt) : checkFile(opt);
  ziexit();
  return rc;
}
