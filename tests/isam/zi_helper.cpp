// Helper program of the multi-process tests of the engine calls. It attaches its main
// thread to the engine and then answers one line per command read from standard input:
//   open PATH MODE          handle, or -zierrno
//   close H | unlock H      0, or -zierrno
//   read H MODE N           the record's key, or -zierrno (N: the search key's number)
//   churn PATH COUNT SEED   COUNT random writes and deletes of keys that are not
//                           multiples of 10, below 600; "ok" and the keys present at the
//                           end as "n:length" items, or the failure
//   scans PATH ROUNDS STABLE  ROUNDS full scans, forwards and backwards in turn, and
//                           keyed reads, each checking that keys ascend and that the
//                           multiples of 10 below STABLE are all there once with
//                           40-byte records; "ok" or the failure. With ROUNDS 0 they go
//                           on until the next input line: then "ok N" (N rounds), or
//                           the first failure
//   writeloop PATH          answers "running" after its first write, then writes for ever
//   load PATH COUNT SEED [STABLE]
//                           COUNT random writes (lengths up to 100) and deletes of keys
//                           below 2000 (but the multiples of 10 below STABLE), each announced before the call ("+ w N LENGTH" or
//                           "+ d N") and answered after it ("= RC"), then the
//                           close's answer as "done RC"; for tests that kill it
//                           somewhere in between
//   probe PATH              until the next input line: keyed reads from random keys,
//                           each followed by a few ZI_NEXT, checking that keys ascend (a
//                           lost cursor, 107, starts a new read); then "ok N" with the
//                           number of reads, or the first failure
//   writer PATH COUNT SEED KEYS PARTS PART
//                           zitest::writerRun on its share of the keys; "ok" and the
//                           records present at the end as "n:length" items, or the failure
//   calls PATH              opens the file and tries each kind of call once: "open RC
//                           first RC write RC delete RC close RC" (RC: 0, a length,
//                           or -zierrno)
//   readonly                from now on every open of a file for writing is refused as
//                           for a user who may only read it (EACCES), so the engine
//                           opens the files read-only; "ok"
//   halt                    the next change of several pages stops for good once its
//                           mark, its journal's first record and one page written in
//                           place are in the file: "halted" is written then, and the
//                           process waits to be killed; "ok" at once
//   tear | tearwait | tearend
//                           the next write in place (it ends before the end of the
//                           file; with tearend, one that reaches the end) that crosses
//                           a 4 KiB boundary of the file stops at that boundary, as a
//                           kill there leaves it: with tear and tearend the process
//                           kills itself then, with tearwait it writes "torn" and waits
//                           to be killed (holding what it held); "ok" at once
//   dieat N | stallat N     the process kills itself (SIGKILL) at the Nth call of the
//                           engine's file table (open, read, write, size, close,
//                           truncate) from now on, before the call runs; or, with
//                           stallat, writes "stalled" there and waits to be killed,
//                           holding what it holds; "ok" at once
//   openwrites PATH FROM    until the next input line: opens the file, writes record N
//                           (N = FROM, FROM + 1, ...; 30 bytes) and closes it again, an
//                           open refused as in use (116) passing on to the next N; then
//                           "ok" and the N of every write whose open, write and close
//                           all answered 0, or the first other failure
//   put H N LENGTH TAG      ziwrite (ZI_WRITE) of record(N, LENGTH, TAG): 0 or -zierrno
//   del H N                 zidelet of key N: 0 or -zierrno
//   length H N              ziread ZI_EQ of key N: the record's length, or -zierrno
//   poke PATH OFFSET BYTE COUNT
//                           writes COUNT bytes BYTE at OFFSET of the file, past the
//                           engine: 0, or -errno
//   whole PATH              scans the file: "ok COUNT" when every record is whole (the
//                           bytes zitest::record gives for its key, length and tag), or
//                           the first that is not
//   keys PATH               scans the file: "ok" and every record as "n:length", then
//                           " close RC"; or the failure
// Keys are 8 bytes (zitest::key); records come from zitest::record.
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "isam/os_file.h"
#include "isam/zi.h"
#include "zi_test_util.h"

using namespace zorvik::isam;
using zitest::key;
using zitest::record;

namespace {

constexpr int K = 8;

std::string failure(const std::string& what) {
  return what + " failed: " + std::to_string(zierrno());
}

std::string churn(const std::string& path, int count, unsigned seed) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) return failure("ziopen");
  std::mt19937 rng(seed);
  std::map<int, int> present;
  for (int i = 0; i < count; ++i) {
    int n = int(rng() % 600);
    if (n % 10 == 0) ++n;
    const std::string k = key(n, K);
    if (rng() % 3 != 0) {
      const int length = K + int(rng() % 100);
      const std::string r = record(n, K, length);
      if (ziwrite(h, r.data(), length, ZI_WRITE) != 0) return failure("ziwrite " + k);
      present[n] = length;
    } else if (zidelet(h, k.data()) == 0) {
      present.erase(n);
    } else if (zierrno() != ZI_ENOTFOUND) {
      return failure("zidelet " + k);
    }
  }
  if (ziclose(h) != 0) return failure("ziclose");
  std::string answer = "ok";
  for (const auto& [n, length] : present) answer += " " + std::to_string(n) + ":" + std::to_string(length);
  return answer;
}

// One full scan (backwards in odd rounds) and one keyed read: "" or the failure.
std::string scanRound(int h, int round, int stable) {
  std::vector<std::string> got;
  const int end = round % 2 ? zitest::scanBackward(h, &got) : zitest::scanForward(h, &got);
  if (end != ZI_EEOF) return failure("scan");
  if (round % 2) got = std::vector<std::string>(got.rbegin(), got.rend());
  int next = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0 && got[i].compare(0, K, got[i - 1], 0, K) <= 0)
      return "keys out of order at " + got[i].substr(0, K);
    const int n = std::stoi(got[i].substr(0, K));
    if (n % 10 != 0 || n >= stable) continue;
    if (n != next || got[i] != record(n, K, 40)) return "stable record missing before " + std::to_string(n);
    next += 10;
  }
  if (next != stable) return "stable records end at " + std::to_string(next);
  std::string buf = key((round * 70) % stable, K) + std::string(200, '#');
  if (ziread(h, buf.data(), int(buf.size()), ZI_EQ) != 40) return failure("keyed read");
  return "";
}

// Whether the test has sent its next line (read ahead into the stream's buffer already,
// or waiting in the pipe); the line is consumed.
bool stopAsked() {
  struct pollfd input {0, POLLIN, 0};
  if (std::cin.rdbuf()->in_avail() <= 0 && poll(&input, 1, 0) <= 0) return false;
  std::string line;
  std::getline(std::cin, line);
  return true;
}

// ROUNDS rounds, or with ROUNDS 0 rounds until the test sends its next line: "ok" (with
// the number of rounds when open-ended) or the first failure.
std::string scans(const std::string& path, int rounds, int stable) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) return failure("ziopen");
  int round = 0;
  for (; rounds == 0 ? !stopAsked() : round < rounds; ++round) {
    const std::string failed = scanRound(h, round, stable);
    if (!failed.empty()) {
      std::string line;
      if (rounds == 0) std::getline(std::cin, line);  // the line that asks for the answer
      return failed;
    }
  }
  if (ziclose(h) != 0) return failure("ziclose");
  return rounds == 0 ? "ok " + std::to_string(round) : "ok";
}

std::string writer(const std::string& path, int count, unsigned seed, int keys, int parts,
                   int part) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) return failure("ziopen");
  std::map<int, std::string> model;
  const std::string failed = zitest::writerRun(h, count, seed, keys, parts, part, &model);
  if (!failed.empty()) return failed;
  if (ziclose(h) != 0) return failure("ziclose");
  std::string answer = "ok";
  for (const auto& [n, r] : model) answer += " " + std::to_string(n) + ":" + std::to_string(r.size());
  return answer;
}

void writeLoop(const std::string& path) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) {
    std::cout << failure("ziopen") << std::endl;
    return;
  }
  for (int i = 0;; ++i) {
    const int n = i % 5000;
    const std::string r = record(n, K, K + (i * 7) % 100);
    if (ziwrite(h, r.data(), int(r.size()), ZI_WRITE) != 0) {
      std::cout << failure("ziwrite") << std::endl;
      return;
    }
    if (i == 0) std::cout << "running" << std::endl;
  }
}

std::string openWrites(const std::string& path, int from) {
  std::string answer = "ok";
  struct pollfd input {0, POLLIN, 0};
  for (int n = from;; ++n) {
    if (std::cin.rdbuf()->in_avail() > 0 || poll(&input, 1, 0) > 0) {
      std::string line;
      std::getline(std::cin, line);
      return answer;
    }
    const int h = ziopen(path.c_str(), 0);
    if (h < 0) {
      if (zierrno() == ZI_EINUSE) continue;
      return failure("ziopen of " + std::to_string(n));
    }
    const std::string r = record(n, K, 30);
    if (ziwrite(h, r.data(), 30, ZI_WRITE) != 0) {
      const std::string failed = failure("ziwrite of " + std::to_string(n));
      ziclose(h);
      return failed;
    }
    if (ziclose(h) != 0) return failure("ziclose of " + std::to_string(n));
    answer += " " + std::to_string(n);
  }
}

std::string probe(const std::string& path) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) return failure("ziopen");
  std::mt19937 rng(7);
  int reads = 0;
  // Runs until the test sends its next line.
  for (;;) {
    // The line may be read ahead into the stream's buffer already, or wait in the pipe.
    struct pollfd input {0, POLLIN, 0};
    if (std::cin.rdbuf()->in_avail() > 0 || poll(&input, 1, 0) > 0) {
      std::string line;
      std::getline(std::cin, line);
      break;
    }
    std::string buf = key(int(rng() % 2000), K) + std::string(200, '#');
    int n = ziread(h, buf.data(), int(buf.size()), ZI_GE);
    ++reads;
    std::string last = n > 0 ? buf.substr(0, K) : "";
    for (int step = 0; n > 0 && step < 5; ++step) {
      n = ziread(h, buf.data(), int(buf.size()), ZI_NEXT);
      if (n > 0 && buf.compare(0, K, last) <= 0) return "keys out of order at " + buf.substr(0, K);
      if (n > 0) last = buf.substr(0, K);
    }
    // 108 past the last key, 110 at the end, 107 a cursor lost with a killed writer's
    // change.
    if (n < 0 && zierrno() != ZI_ENOTFOUND && zierrno() != ZI_EEOF && zierrno() != ZI_EBADINDEX)
      return failure("ziread");
  }
  if (ziclose(h) != 0) return failure("ziclose");
  return "ok " + std::to_string(reads);
}

// The system calls of the engine's file table, as the commands readonly and halt change
// them.
OsFileIo g_io;
bool g_readOnly = false;
int g_haltStep = 0;  // 1 armed, 2 marked, 3 journal begun
off_t g_journalAt = 0;
int g_tear = 0;  // 1 tear (and die), 2 tear and wait, 3 tear a write that reaches the end

int openAsReader(const char* path, int flags) {
  if (g_readOnly && (flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags);
}

// The mark of a change is five bytes at offset 17 starting 0x4A; the journal's first
// record follows, past the end of the file; a write below it is a page in place.
ssize_t haltingWrite(int fd, const void* buffer, size_t count, off_t offset) {
  struct stat st;
  const off_t boundary = (offset / 4096 + 1) * 4096;
  if (g_tear != 0 && offset + off_t(count) > boundary && ::fstat(fd, &st) == 0 &&
      (offset + off_t(count) < st.st_size) == (g_tear != 3)) {
    if (::pwrite(fd, buffer, size_t(boundary - offset), offset) != boundary - offset) _exit(3);
    if (g_tear != 2) ::kill(::getpid(), SIGKILL);
    std::cout << "torn" << std::endl;
    for (;;) pause();
  }
  const ssize_t n = ::pwrite(fd, buffer, count, offset);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (g_haltStep == 1 && offset == 17 && count == 5 && bytes[0] == 0x4A) {
    g_haltStep = 2;
  } else if (g_haltStep == 2) {
    g_journalAt = offset;
    g_haltStep = 3;
  } else if (g_haltStep == 3 && offset < g_journalAt) {
    std::cout << "halted" << std::endl;
    for (;;) pause();
  }
  return n;
}

void installIo() {
  g_io = osFileIo();
  g_io.open = openAsReader;
  g_io.pwrite = haltingWrite;
  setOsFileIo(&g_io);
}

void load(const std::string& path, int count, unsigned seed, int stable) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) {
    std::cout << failure("ziopen") << std::endl;
    return;
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    int n = int(rng() % 2000);
    if (n % 10 == 0 && n < stable) ++n;
    int rc;
    if (rng() % 3 != 0) {
      const int length = K + int(rng() % 93);
      std::cout << "+ w " << n << ' ' << length << std::endl;
      const std::string r = record(n, K, length);
      rc = ziwrite(h, r.data(), length, ZI_WRITE);
    } else {
      std::cout << "+ d " << n << std::endl;
      rc = zidelet(h, key(n, K).data());
    }
    std::cout << "= " << (rc == 0 ? 0 : zierrno()) << std::endl;
  }
  const int closed = ziclose(h);
  std::cout << "done " << (closed == 0 ? 0 : zierrno()) << std::endl;
}

// Every record whole: "ok COUNT", or the first record that is not.
std::string wholeRecords(const std::string& path) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) return failure("ziopen");
  std::vector<std::string> got;
  if (zitest::scanForward(h, &got) != ZI_EEOF) return failure("scan");
  size_t count = 0;
  for (const std::string& r : got) {
    if (r.size() == K && r == std::string(K, '\xFF')) continue;  // the sentinel
    const int n = std::stoi(r.substr(0, K));
    const char tag = r.size() > K ? char(r[K] - (n + K) % 7) : 'a';
    if (r != record(n, K, int(r.size()), tag)) return "damaged record " + r.substr(0, K);
    ++count;
  }
  if (ziclose(h) != 0) return failure("ziclose");
  return "ok " + std::to_string(count);
}

// Every record as " n:length", and the close's answer.
std::string keysOf(const std::string& path) {
  const int h = ziopen(path.c_str(), 0);
  if (h < 0) return failure("ziopen");
  std::vector<std::string> got;
  if (zitest::scanForward(h, &got) != ZI_EEOF) return failure("scan");
  std::string answer = "ok";
  for (const std::string& r : got) {
    if (r == std::string(K, '\xFF')) continue;  // the sentinel
    answer += " " + std::to_string(std::stoi(r.substr(0, K))) + ":" + std::to_string(r.size());
  }
  const int closed = ziclose(h);
  return answer + " close " + std::to_string(closed == 0 ? 0 : zierrno());
}

}  // namespace

int main() {
  // The stream keeps its own buffer, so that probe can see a line read ahead into it.
  std::ios::sync_with_stdio(false);
  if (int rc = ziinit()) {
    std::cout << "ziinit " << rc << std::endl;
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, path;
    int a = 0, b = 0, c = 0;
    in >> command;
    std::string answer;
    if (command == "open") {
      in >> path >> a;
      const int h = ziopen(path.c_str(), a);
      answer = std::to_string(h < 0 ? -zierrno() : h);
    } else if (command == "close" || command == "unlock") {
      in >> a;
      const int rc = command == "close" ? ziclose(a) : ziunlok(a);
      answer = std::to_string(rc < 0 ? -zierrno() : rc);
    } else if (command == "read") {
      in >> a >> b >> c;
      std::string buf = key(c, K) + std::string(200, '#');
      const int n = ziread(a, buf.data(), int(buf.size()), b);
      answer = n < 0 ? std::to_string(-zierrno()) : buf.substr(0, K);
    } else if (command == "calls") {
      in >> path;
      const int h = ziopen(path.c_str(), 0);
      auto rc = [](int r) { return std::to_string(r < 0 ? -zierrno() : r); };
      answer = "open " + rc(h);
      if (h >= 0) {
        std::string buf = key(0, K) + std::string(200, '#');
        answer += " first " + rc(ziread(h, buf.data(), int(buf.size()), ZI_GE));
        const std::string r = record(9999, K, 30);
        answer += " write " + rc(ziwrite(h, r.data(), 30, ZI_WRITE));
        answer += " delete " + rc(zidelet(h, buf.data()));
        answer += " close " + rc(ziclose(h));
      }
    } else if (command == "churn") {
      in >> path >> a >> b;
      answer = churn(path, a, unsigned(b));
    } else if (command == "scans") {
      in >> path >> a >> b;
      answer = scans(path, a, b);
    } else if (command == "load") {
      in >> path >> a >> b;
      if (!(in >> c)) c = 0;
      load(path, a, unsigned(b), c);
      continue;
    } else if (command == "probe") {
      in >> path;
      answer = probe(path);
    } else if (command == "writer") {
      int keys = 0, parts = 0, part = 0;
      in >> path >> a >> b >> keys >> parts >> part;
      answer = writer(path, a, unsigned(b), keys, parts, part);
    } else if (command == "readonly" || command == "halt") {
      if (command == "readonly") g_readOnly = true;
      else g_haltStep = 1;
      installIo();
      answer = "ok";
    } else if (command == "tear" || command == "tearwait" || command == "tearend") {
      g_tear = command == "tear" ? 1 : command == "tearwait" ? 2 : 3;
      installIo();
      answer = "ok";
    } else if (command == "dieat" || command == "stallat") {
      long n = 0;
      in >> n;
      if (command == "dieat") {
        zitest::killAtFileCall(n);
      } else {
        zitest::stopAtFileCall(n, [] {
          std::cout << "stalled" << std::endl;
          for (;;) pause();
        });
      }
      answer = "ok";
    } else if (command == "openwrites") {
      in >> path >> a;
      answer = openWrites(path, a);
    } else if (command == "put") {
      std::string tag;
      in >> a >> b >> c >> tag;
      const std::string r = record(b, K, c, tag.empty() ? 'a' : tag[0]);
      answer = std::to_string(ziwrite(a, r.data(), c, ZI_WRITE) == 0 ? 0 : -zierrno());
    } else if (command == "del") {
      in >> a >> b;
      answer = std::to_string(zidelet(a, key(b, K).data()) == 0 ? 0 : -zierrno());
    } else if (command == "length") {
      in >> a >> b;
      std::string buf = key(b, K) + std::string(32767 - K, '#');
      const int n = ziread(a, buf.data(), int(buf.size()), ZI_EQ);
      answer = std::to_string(n < 0 ? -zierrno() : n);
    } else if (command == "poke") {
      long offset = 0;
      in >> path >> offset >> a >> b;
      const std::string bytes(static_cast<size_t>(b), static_cast<char>(a));
      const int fd = ::open(path.c_str(), O_WRONLY);
      const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), offset) == ssize_t(bytes.size());
      answer = ok ? "0" : "-" + std::to_string(errno);
      if (fd >= 0) ::close(fd);
    } else if (command == "whole") {
      in >> path;
      answer = wholeRecords(path);
    } else if (command == "keys") {
      in >> path;
      answer = keysOf(path);
    } else if (command == "writeloop") {
      in >> path;
      writeLoop(path);
      continue;
    } else {
      answer = "unknown command";
    }
    std::cout << answer << std::endl;
  }
  ziexit();
  return 0;
}
