/*
 * Helpers for the engine tests: a registry configuration file, a counting layer over the engine's
 * file-call table, full scans through ziread, and a randomized writer checked against a map model.
 * stopAtFileCall saves the table in place into g_beneath, fills g_counted with wrappers that count
 * each call and then forward it there, and installs g_counted. The scans position once with a
 * boundary key and then step with ZI_NEXT or ZI_PREV until ziread stops returning a positive
 * length.
 */
#include "zi_test_util.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "isam/os_file.h"

using namespace zorvik::isam;

namespace zitest {

bool writeEngineRegistry(const std::string& windir, const std::string& extraLines) {
  std::ofstream out(windir + "/system.reg", std::ios::trunc);
  out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n\"MAXFILES\"=\"20\"\n" << extraLines;
  // The stream state is false when the file could not be opened or a write failed.
  return bool(out);
}

namespace {

OsFileIo g_beneath;  // the calls in place when killAtFileCall was called
OsFileIo g_counted;
// Each wrapped call decrements this before forwarding. Stop runs only at the call that brings it
// to exactly zero, so with n = 3 the third call runs stop before reaching the file.
long g_callsLeft = 0;
void (*g_stop)() = nullptr;

void countCall() {
  if (--g_callsLeft == 0) g_stop();
}

}  // namespace

void killAtFileCall(long n) {
  stopAtFileCall(n, [] { ::kill(::getpid(), SIGKILL); });
}

void stopAtFileCall(long n, void (*stop)()) {
  g_callsLeft = n;
  g_stop = stop;
  // Skipping the save when g_counted is already installed keeps a second call from making
  // g_beneath forward to itself and recurse for ever.
  if (&osFileIo() != &g_counted) g_beneath = osFileIo();
  g_counted.open = [](const char* path, int flags) {
    countCall();
    return g_beneath.open(path, flags);
  };
  g_counted.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    countCall();
    return g_beneath.pread(fd, buffer, count, offset);
  };
  g_counted.pwrite = [](int fd, const void* buffer, size_t count, off_t offset) {
    countCall();
    return g_beneath.pwrite(fd, buffer, count, offset);
  };
  g_counted.size = [](int fd) {
    countCall();
    return g_beneath.size(fd);
  };
  g_counted.close = [](int fd) {
    countCall();
    return g_beneath.close(fd);
  };
  g_counted.truncate = [](int fd, off_t size) {
    countCall();
    return g_beneath.truncate(fd, size);
  };
  setOsFileIo(&g_counted);
}

namespace {

int scan(int handle, std::vector<std::string>* records, int bufferLength, int first,
         int fill, int next) {
  // The prefilled byte makes the key field the lowest (0x00) or highest (0xFF) key for the first
  // ZI_GE or ZI_LT positioning.
  std::string buffer(static_cast<size_t>(bufferLength), static_cast<char>(fill));
  int mode = first;
  for (;;) {
    const int n = ziread(handle, buffer.data(), bufferLength, mode);
    // Any non-positive length ends the scan, whether at end of file or on a failure; the caller
    // tells these apart by the returned zierrno.
    if (n <= 0) return zierrno();
    records->push_back(buffer.substr(0, size_t(n)));
    mode = next;
  }
}

}  // namespace

int scanForward(int handle, std::vector<std::string>* records, int bufferLength) {
  return scan(handle, records, bufferLength, ZI_GE, 0x00, ZI_NEXT);
}

int scanBackward(int handle, std::vector<std::string>* records, int bufferLength) {
  return scan(handle, records, bufferLength, ZI_LT, 0xFF, ZI_PREV);
}

std::string writerRun(int h, int count, unsigned seed, int keys, int parts, int part,
                      std::map<int, std::string>* model) {
  constexpr int K = 8;
  std::mt19937 rng(seed);
  auto failed = [](const std::string& what, int n) {
    return what + " " + std::to_string(n) + ": zierrno " + std::to_string(zierrno());
  };
  for (int i = 0; i < count; ++i) {
    // Key numbers are those congruent to part modulo parts: with keys 400, parts 4 and part 1 they
    // are 1, 5, …, 397.
    const int n = int(rng() % unsigned(keys / parts)) * parts + part;
    const std::string k = key(n, K);
    const auto it = model->find(n);
    // Values 0 and 1 write, 2 and 3 delete, and 4 reads, so writes and deletes are each two fifths
    // of the calls.
    switch (rng() % 5) {
      case 0:
      case 1: {
        // Records of up to 200 bytes on 512-byte pages: two or three fill a leaf, so leaves
        // split and empty all the time.
        const std::string r = record(n, K, K + int(rng() % 193));
        if (ziwrite(h, r.data(), int(r.size()), ZI_WRITE) != 0) return failed("ziwrite", n);
        (*model)[n] = r;
        break;
      }
      case 2:
      case 3:
        // A delete must return 0 exactly when the model holds the key; otherwise it must return -1
        // with ZI_ENOTFOUND.
        if (zidelet(h, k.data()) != (it != model->end() ? 0 : -1) ||
            (it == model->end() && zierrno() != ZI_ENOTFOUND))
          return failed("zidelet", n);
        model->erase(n);
        break;
      default: {
        // 200 filler bytes after the key leave room for the longest record written above, K + 192
        // = 200 bytes.
        std::string buf = k + std::string(200, '#');
        const int got = ziread(h, buf.data(), int(buf.size()), ZI_EQ);
        if (it != model->end() ? got < 0 || buf.substr(0, size_t(got)) != it->second
                               : got != -1 || zierrno() != ZI_ENOTFOUND)
          return failed("ziread", n);
      }
    }
  }
  return "";
}

}  // namespace zitest
