// The private engine of a micro-benchmark program, and its main. See micro_env.h.
#include "micro_env.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "isam/zi.h"
#include "platform/shm.h"

using namespace zorvik::isam;

namespace microenv {
namespace {

std::string g_root;     // the temporary folder, "" until made
pid_t g_watcher = -1;   // the clean-up process, -1 none
int g_watcherPipe = -1;  // its pipe's write end: the watcher acts when it closes

// Makes the folder and points the engine's locations and namespace at it.
bool isolate() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvik-micro-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("zorvik micro-benchmark: mkdtemp");
    return false;
  }
  g_root = tmpl;
  for (const char* sub : {"windir", "config", "tmp", "data"}) {
    std::error_code ec;
    if (!std::filesystem::create_directories(g_root + "/" + sub, ec)) {
      std::fprintf(stderr, "zorvik micro-benchmark: %s/%s: %s\n", g_root.c_str(), sub,
                   ec.message().c_str());
      return false;
    }
  }
  setenv("ZORVIK_WINDIR", (g_root + "/windir").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  setenv("TMPDIR", (g_root + "/tmp").c_str(), 1);
  setenv("ZORVIK_IPC_NAMESPACE", ("micro_" + std::to_string(getpid())).c_str(), 1);

  char dword[16];
  std::snprintf(dword, sizeof dword, "%08x", kMaxFiles);
  std::ofstream hive(g_root + "/windir/system.reg", std::ios::trunc);
  hive << "Windows Registry Editor Version 5.00\n\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n"
          "\"MAXFILES\"=dword:"
       << dword << "\n";
  return static_cast<bool>(hive.flush());
}

void cleanUp() {
  if (g_root.empty()) return;
  platform::removeNamespaceObjects(true);
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  g_root.clear();
}

// Starts a process that removes the folder and the namespace's objects when this one
// ends, however it ends (an interrupted run too): it waits for the end of a pipe that
// only this process holds open. Without it, finish() cleans up itself.
void watchOver() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
    char c;
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {}
    cleanUp();
    _exit(0);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return;
  }
  g_watcher = pid;
  g_watcherPipe = fds[1];
}

void finish() {
  if (g_watcher < 0) {
    cleanUp();
    return;
  }
  close(g_watcherPipe);
  while (waitpid(g_watcher, nullptr, 0) < 0 && errno == EINTR) {}
}

}  // namespace

std::string path(const std::string& name) { return g_root + "/data/" + name; }

bool attach() {
  thread_local bool attached = false;
  if (attached) return true;
  if (ziinit() == 0) return attached = true;
  std::fprintf(stderr, "zorvik micro-benchmark: the engine did not start\n");
  return false;
}

void record(int i, char* out) {
  char key[kKeyLength + 1];
  std::snprintf(key, sizeof key, "%0*d", kKeyLength, i);
  std::memcpy(out, key, kKeyLength);
  std::memset(out + kKeyLength, 'r', kRecordLength - kKeyLength);
}

int buildFile(const std::string& name, int maxRecordLength, int count) {
  if (!attach()) return -1;
  const std::string file = path(name);
  int handle = zicreat(file.c_str(), 0600, kKeyLength, maxRecordLength);
  if (handle < 0) return -1;
  char rec[kRecordLength];
  for (int i = 0; i < count; ++i) {
    record(i, rec);
    if (ziwrite(handle, rec, kRecordLength, ZI_WRITE + ZI_SEQLOAD) != 0) {
      std::fprintf(stderr, "zorvik micro-benchmark: %s: write failed (%d)\n", name.c_str(),
                   zierrno());
      ziclose(handle);
      return -1;
    }
  }
  return handle;
}

CatalogEntry* openEntry(const std::string& name) {
  CatalogEntry* entry = nullptr;
  if (!attach() || openCatalogEntry(&entry, path(name).c_str(), 0) != 0) return nullptr;
  return entry;
}

int pageCount(const CatalogEntry* entry) { return entry->fileSize / entry->pageSize; }

}  // namespace microenv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool isolated = microenv::isolate();
  if (isolated) {
    microenv::watchOver();
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  microenv::finish();
  return isolated ? 0 : 1;
}
