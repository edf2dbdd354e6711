// bench_engine: runs the same workloads on the native ISAM engine and on the embedded
// engines a user would otherwise pick (Berkeley DB, LMDB, SQLite), and prints operations
// per second for each engine and the native engine's ratio to each peer.
//
//   bench_engine [-n records] [-e engine,...] [-p processes] [-b batch] [-c cache-MB]
//                [-f maxfiles] [-s seed] [-m]
//
// Records are 100 bytes whose first 10 bytes are the key (the record number in ten
// decimal digits). Each engine works in a fresh folder under $TMPDIR, removed afterwards:
//   load in key order      n inserts into an empty store, keys ascending
//   load in random order   n inserts into another empty store, keys shuffled
//   random reads           n keyed reads of random keys of that store
//   scan in key order      every record, first to last
//   concurrent reads       the store is closed; p processes open it and each does n
//                          keyed reads of random keys at the same time
//   random replaces        n replaces (every record once, shuffled)
//   random deletes         n deletes (every record once, shuffled)
// Writes count until the engine has handed them to the OS file; nothing is fsynced.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/engine/backend.h"

extern char** environ;

namespace bench {
namespace {

constexpr int kKeyLen = 10;
constexpr int kRecLen = 100;

struct Options {
  uint64_t records = 1000000;
  std::vector<std::string> engines;
  int processes = 4;
  int batch = 10000;
  int cacheMb = 64;
  int maxFiles = 200;
  uint64_t seed = 20261216;
  bool markdown = false;
};

enum Workload { kLoadOrdered, kLoadRandom, kRead, kScan, kConcurrent, kReplace, kDelete, kWorkloads };

std::string workloadName(int w, const Options& opt) {
  static const char* const names[kWorkloads] = {"load in key order", "load in random order", "random reads",
                                                "scan in key order",  "",                     "random replaces",
                                                "random deletes"};
  if (w == kConcurrent) return "random reads, " + std::to_string(opt.processes) + " processes";
  return names[w];
}

void makeKey(uint64_t i, uint8_t* key) {
  for (int j = kKeyLen - 1; j >= 0; --j, i /= 10) key[j] = static_cast<uint8_t>('0' + i % 10);
}

// Record i of generation gen: its key, then bytes that depend on both.
void makeRecord(uint64_t i, unsigned gen, uint8_t* rec) {
  makeKey(i, rec);
  for (int j = kKeyLen; j < kRecLen; ++j) rec[j] = static_cast<uint8_t>(i * 131 + gen * 17 + j);
}

bool recordIs(const uint8_t* rec, uint64_t i, unsigned gen) {
  uint8_t want[kRecLen];
  makeRecord(i, gen, want);
  return std::memcmp(rec, want, kRecLen) == 0;
}

std::vector<uint32_t> shuffled(uint64_t n, std::mt19937_64& rng) {
  std::vector<uint32_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

std::vector<uint32_t> randomPicks(uint64_t n, std::mt19937_64& rng) {
  std::vector<uint32_t> v(n);
  std::uniform_int_distribution<uint64_t> pick(0, n - 1);
  for (auto& x : v) x = static_cast<uint32_t>(pick(rng));
  return v;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

Shape shapeOf(const Options& opt) {
  Shape s;
  s.keyLen = kKeyLen;
  s.recLen = kRecLen;
  s.records = opt.records;
  s.cacheMb = opt.cacheMb;
  s.maxFiles = opt.maxFiles;
  return s;
}

// Does n keyed reads of the given record numbers and checks each record.
int readAll(Backend& b, const std::vector<uint32_t>& picks) {
  uint8_t key[kKeyLen];
  uint8_t rec[kRecLen];
  for (uint32_t i : picks) {
    makeKey(i, key);
    if (int rc = b.read(key, rec)) return rc;
    if (!recordIs(rec, i, 0)) {
      std::fprintf(stderr, "%s: record %u read back wrong\n", b.name(), i);
      return -1;
    }
  }
  return 0;
}

// ---- reader processes of the concurrent workload ----------------------------------

// Runs in a child: opens the store, says "ready", waits for the go byte on stdin, reads,
// says "done" (or "error <text>").
int readerMain(const std::string& engine, const std::string& dir, const Options& opt) {
  std::unique_ptr<Backend> b = makeBackend(engine);
  std::mt19937_64 rng(opt.seed);
  std::vector<uint32_t> picks = randomPicks(opt.records, rng);
  if (!b || b->open(dir, shapeOf(opt)) != 0) {
    std::printf("error %s\n", b ? b->error().c_str() : "unknown engine");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char go;
  if (::read(0, &go, 1) != 1) return 1;
  int rc = readAll(*b, picks);
  if (rc == 0) std::printf("done\n");
  else std::printf("error %s\n", b->error().c_str());
  std::fflush(stdout);
  b->close();
  return rc == 0 ? 0 : 1;
}

struct Reader {
  pid_t pid = -1;
  int goFd = -1;
  FILE* report = nullptr;
};

bool expectLine(Reader& r, const char* want, const std::string& engine) {
  char line[512];
  if (std::fgets(line, sizeof line, r.report) == nullptr) {
    std::fprintf(stderr, "%s: reader process ended early\n", engine.c_str());
    return false;
  }
  if (std::strncmp(line, want, std::strlen(want)) == 0) return true;
  std::fprintf(stderr, "%s: reader process: %s", engine.c_str(), line);
  return false;
}

// Starts the reader processes (this program again, so each one sets up its engine from
// scratch), lets them read at once and returns the reads per second of all together,
// or a negative value when one failed.
double runReaders(const std::string& engine, const std::string& dir, const Options& opt) {
  std::vector<Reader> readers(opt.processes);
  std::string records = std::to_string(opt.records), cache = std::to_string(opt.cacheMb);
  std::string maxFiles = std::to_string(opt.maxFiles);
  bool ok = true;
  for (int i = 0; i < opt.processes && ok; ++i) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) break;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::string seed = std::to_string(opt.seed + 1 + i);
    const char* argv[] = {"bench_engine", "--reader", engine.c_str(), dir.c_str(), "-n", records.c_str(),
                          "-s",           seed.c_str(), "-c",       cache.c_str(), "-f",
                          maxFiles.c_str(), nullptr};
    ok = posix_spawn(&readers[i].pid, "/proc/self/exe", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    readers[i].goFd = toChild[1];
    readers[i].report = fdopen(fromChild[0], "r");
    if (!ok) readers[i].pid = -1;
  }
  for (auto& r : readers) ok = ok && r.pid > 0 && expectLine(r, "ready", engine);

  double rate = -1;
  if (ok) {
    auto start = std::chrono::steady_clock::now();
    for (auto& r : readers) ok = ::write(r.goFd, "g", 1) == 1 && ok;
    for (auto& r : readers) ok = expectLine(r, "done", engine) && ok;
    if (ok) rate = static_cast<double>(opt.records) * opt.processes / seconds(start);
  }
  for (auto& r : readers) {
    if (r.goFd >= 0) ::close(r.goFd);  // a reader still waiting for the go byte sees EOF
    if (r.report != nullptr) std::fclose(r.report);
    int status = 0;
    if (r.pid > 0 && (waitpid(r.pid, &status, 0) != r.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
      rate = -1;
  }
  return rate;
}

// ---- one engine ---------------------------------------------------------------------

struct Plan {
  std::vector<uint32_t> loadOrder, reads, replaces, deletes;
};

// Loads n records into a fresh store in dir, in the given order (ascending when empty).
int load(Backend& b, const std::string& dir, const Options& opt, const std::vector<uint32_t>* order,
         double& rate) {
  std::filesystem::create_directory(dir);
  if (int rc = b.create(dir, shapeOf(opt))) return rc;
  uint8_t rec[kRecLen];
  auto start = std::chrono::steady_clock::now();
  if (int rc = b.beginLoad(order == nullptr)) return rc;
  for (uint64_t k = 0; k < opt.records; ++k) {
    makeRecord(order != nullptr ? (*order)[k] : k, 0, rec);
    if (int rc = b.insert(rec)) return rc;
    if ((k + 1) % opt.batch == 0 && k + 1 < opt.records)
      if (int rc = b.commitLoadBatch()) return rc;
  }
  if (int rc = b.endLoad()) return rc;
  rate = opt.records / seconds(start);
  return 0;
}

// Runs every workload on one engine; results[w] stays NaN for what did not run.
void runEngine(const std::string& engine, const Options& opt, const Plan& plan, double* results) {
  std::unique_ptr<Backend> b = makeBackend(engine);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-" + engine + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::perror(pattern.c_str());
    return;
  }
  const std::string root = buf.data(), ordered = root + "/ordered", random = root + "/random";
  uint8_t rec[kRecLen];
  uint8_t key[kKeyLen];
  int w = kLoadOrdered;
  int rc = 0;
  auto progress = [&] { std::fprintf(stderr, "%s: %s\n", engine.c_str(), workloadName(w, opt).c_str()); };
  auto timed = [&](auto&& body) {
    auto start = std::chrono::steady_clock::now();
    rc = body();
    if (rc == 0) results[w] = opt.records / seconds(start);
    return rc;
  };
  do {
    progress();
    if ((rc = load(*b, ordered, opt, nullptr, results[w])) != 0) break;
    if ((rc = b->close()) != 0) break;
    b->destroy(ordered);
    std::filesystem::remove_all(ordered);

    ++w;
    progress();
    if ((rc = load(*b, random, opt, &plan.loadOrder, results[w])) != 0) break;

    ++w;
    progress();
    if (timed([&] { return readAll(*b, plan.reads); }) != 0) break;

    ++w;
    progress();
    uint64_t count = 0;
    if (timed([&] { return b->scan(count); }) != 0) break;
    if (count != opt.records) {
      std::fprintf(stderr, "%s: scan found %llu records\n", engine.c_str(), static_cast<unsigned long long>(count));
      results[w] = NAN;
      break;
    }

    ++w;
    progress();
    if ((rc = b->close()) != 0) break;
    double rate = runReaders(engine, random, opt);
    if (rate < 0) break;
    results[w] = rate;
    if ((rc = b->open(random, shapeOf(opt))) != 0) break;

    ++w;
    progress();
    if (timed([&] {
          for (uint32_t i : plan.replaces) {
            makeRecord(i, 1, rec);
            if (int r = b->replace(rec)) return r;
          }
          return b->flush();
        }) != 0)
      break;

    ++w;
    progress();
    if (timed([&] {
          for (uint32_t i : plan.deletes) {
            makeKey(i, key);
            if (int r = b->erase(key)) return r;
          }
          return b->flush();
        }) != 0)
      break;
    if ((rc = b->scan(count)) != 0 || count != 0) {
      std::fprintf(stderr, "%s: %llu records left after the deletes\n", engine.c_str(),
                   static_cast<unsigned long long>(count));
      results[w] = NAN;
      break;
    }
    ++w;
  } while (false);
  if (w < kWorkloads)
    std::fprintf(stderr, "%s: %s failed: %s\n", engine.c_str(), workloadName(w, opt).c_str(), b->error().c_str());
  b->close();
  std::error_code ec;
  for (const std::string& dir : {ordered, random})
    if (std::filesystem::exists(dir, ec)) b->destroy(dir);
  std::filesystem::remove_all(root, ec);
}

// ---- output -------------------------------------------------------------------------

std::string grouped(double v) {
  if (std::isnan(v)) return "failed";
  std::string digits = std::to_string(static_cast<unsigned long long>(std::llround(v)));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string ratio(double ours, double theirs) {
  if (std::isnan(ours) || std::isnan(theirs) || theirs <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3gx", ours / theirs);
  return buf;
}

void printTable(const std::string& corner, const std::vector<std::string>& columns,
                const std::vector<std::vector<std::string>>& rows, const Options& opt) {
  if (opt.markdown) {
    std::printf("| %s |", corner.c_str());
    for (auto& c : columns) std::printf(" %s |", c.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < columns.size(); ++i) std::printf("---:|");
    std::printf("\n");
    for (int w = 0; w < kWorkloads; ++w) {
      std::printf("| %s |", workloadName(w, opt).c_str());
      for (auto& cell : rows[w]) std::printf(" %s |", cell.c_str());
      std::printf("\n");
    }
  } else {
    std::printf("%-28s", corner.c_str());
    for (auto& c : columns) std::printf(" %14s", c.c_str());
    std::printf("\n");
    for (int w = 0; w < kWorkloads; ++w) {
      std::printf("%-28s", workloadName(w, opt).c_str());
      for (auto& cell : rows[w]) std::printf(" %14s", cell.c_str());
      std::printf("\n");
    }
  }
  std::printf("\n");
}

void usage() {
  std::fprintf(stderr,
               "usage: bench_engine [-n records] [-e engine,...] [-p processes] [-b batch] [-c cache-MB]\n"
               "                    [-f maxfiles] [-s seed] [-m]\n"
               "  -n  records per store (default 1000000)\n"
               "  -e  engines to run, from:");
  for (const char* const* n = backendNames(); *n != nullptr; ++n) std::fprintf(stderr, " %s", *n);
  std::fprintf(stderr,
               " (default all)\n"
               "  -p  reader processes of the concurrent workload (default 4)\n"
               "  -b  records per transaction of a load, for engines with transactions (default 10000)\n"
               "  -c  page cache of Berkeley DB and SQLite in MB (default 64)\n"
               "  -f  MAXFILES of the native engine, which has 5 page buffers per file (default 200, the engine's own)\n"
               "  -s  seed of the random orders\n"
               "  -m  print the tables in Markdown\n");
}

bool parseNumber(const char* text, uint64_t lo, uint64_t hi, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseOptions(int argc, char** argv, int first, Options& opt) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-m") {
      opt.markdown = true;
      continue;
    }
    if (a.size() != 2 || a[0] != '-' || i + 1 >= argc) return false;
    const char* v = argv[++i];
    uint64_t n = 0;
    switch (a[1]) {
      case 'n':
        if (!parseNumber(v, 1, 100000000, opt.records)) return false;
        break;
      case 'p':
        if (!parseNumber(v, 1, 64, n)) return false;
        opt.processes = static_cast<int>(n);
        break;
      case 'b':
        if (!parseNumber(v, 1, 100000000, n)) return false;
        opt.batch = static_cast<int>(n);
        break;
      case 'c':
        if (!parseNumber(v, 1, 65536, n)) return false;
        opt.cacheMb = static_cast<int>(n);
        break;
      case 'f':
        if (!parseNumber(v, 20, 6553, n)) return false;
        opt.maxFiles = static_cast<int>(n);
        break;
      case 's':
        if (!parseNumber(v, 0, UINT64_MAX, opt.seed)) return false;
        break;
      case 'e': {
        std::string list = v;
        for (size_t p = 0; p <= list.size();) {
          size_t q = list.find(',', p);
          if (q == std::string::npos) q = list.size();
          std::string name = list.substr(p, q - p);
          if (!makeBackend(name)) {
            std::fprintf(stderr, "bench_engine: no engine named \"%s\"\n", name.c_str());
            return false;
          }
          opt.engines.push_back(name);
          p = q + 1;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The engine removes its shared objects with its last process; the lock files of a
// namespace this run made for itself go when the run ends.
void removeOwnNamespace() {
  const std::string prefix = std::string(std::getenv("ZORVIK_IPC_NAMESPACE")) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
}

int run(int argc, char** argv) {
  // The native engine's shared objects live in a namespace of this run's own unless one
  // is set, so that two runs at once never share one engine; the reader processes
  // inherit the run's.
  const std::string ns = "zorvik-bench-" + std::to_string(getpid());
  if (setenv("ZORVIK_IPC_NAMESPACE", ns.c_str(), 0) == 0 && ns == std::getenv("ZORVIK_IPC_NAMESPACE"))
    std::atexit(removeOwnNamespace);

  Options opt;
  if (argc >= 4 && std::strcmp(argv[1], "--reader") == 0) {
    if (!parseOptions(argc, argv, 4, opt)) return 2;
    return readerMain(argv[2], argv[3], opt);
  }
  if (!parseOptions(argc, argv, 1, opt)) {
    usage();
    return 2;
  }
  // A reader process that died shows as a failed workload, not as a SIGPIPE here.
  signal(SIGPIPE, SIG_IGN);
  if (opt.engines.empty())
    for (const char* const* n = backendNames(); *n != nullptr; ++n) opt.engines.push_back(*n);

  std::mt19937_64 rng(opt.seed);
  Plan plan;
  plan.loadOrder = shuffled(opt.records, rng);
  plan.reads = randomPicks(opt.records, rng);
  plan.replaces = shuffled(opt.records, rng);
  plan.deletes = shuffled(opt.records, rng);

  std::vector<std::vector<double>> results(opt.engines.size(), std::vector<double>(kWorkloads, NAN));
  for (size_t e = 0; e < opt.engines.size(); ++e) runEngine(opt.engines[e], opt, plan, results[e].data());

  std::printf("\n%llu records of %d bytes with %d-byte keys; loads commit every %d records; %d MB caches; "
              "native MAXFILES %d; %ld CPUs\n\n",
              static_cast<unsigned long long>(opt.records), kRecLen, kKeyLen, opt.batch, opt.cacheMb,
              opt.maxFiles, sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<std::string> titles;
  for (auto& name : opt.engines) titles.push_back(makeBackend(name)->title());
  std::vector<std::vector<std::string>> rows(kWorkloads);
  for (int w = 0; w < kWorkloads; ++w)
    for (auto& r : results) rows[w].push_back(grouped(r[w]));
  printTable("operations per second", titles, rows, opt);

  auto native = std::find(opt.engines.begin(), opt.engines.end(), "native");
  if (!nativeBuilt()) {
    std::printf("The native ISAM engine is not built into this program (its zi calls are not available),\n"
                "so there are no ratios; the table shows the peers only.\n");
  } else if (native != opt.engines.end()) {
    size_t ours = native - opt.engines.begin();
    std::vector<std::string> peers;
    std::vector<std::vector<std::string>> ratios(kWorkloads);
    for (size_t e = 0; e < opt.engines.size(); ++e) {
      if (e == ours) continue;
      peers.push_back("vs " + titles[e]);
      for (int w = 0; w < kWorkloads; ++w) ratios[w].push_back(ratio(results[ours][w], results[e][w]));
    }
    if (!peers.empty()) printTable("native ISAM ops/s ratio", peers, ratios, opt);
  }
  for (auto& r : results)
    for (double v : r)
      if (std::isnan(v)) return 1;
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
