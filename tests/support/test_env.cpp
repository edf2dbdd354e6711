/*
 * Builds the process's isolated folder once and points the environment at its subfolders. Every
 * accessor goes through setUp, so any of them may be called first. makeDir hands out numbered
 * subfolders, and runCommand runs shell lines through output files in the current folder. As root,
 * ReadOnlyUser opens folders to another user and, when it goes, removes that user's shared-memory
 * objects.
 */
#include "test_env.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {
namespace {

std::string g_root;
std::atomic<int> g_counter{0};
pid_t g_owner = 0;

void removeRoot() {
  // Only the process that made the folder removes it (helpers forked by tests inherit
  // the atexit handler).
  if (!g_root.empty() && getpid() == g_owner) {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
}

}  // namespace

void setUp() {
  if (!g_root.empty()) return;
  const char* base = std::getenv("ZORVIK_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zt-" +
                     std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, e.g. /tmp/zt-1234-XXXXXX becomes
  // /tmp/zt-1234-ab12Cd.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_root = tmpl;
  g_owner = getpid();
  std::atexit(removeRoot);
  for (const char* sub : {"windir", "config", "tmp", "home"})
    std::filesystem::create_directories(g_root + "/" + sub);
  setenv("ZORVIK_WINDIR", (g_root + "/windir").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  setenv("TMPDIR", (g_root + "/tmp").c_str(), 1);
  setenv("HOME", (g_root + "/home").c_str(), 1);
  // Built from the pid and the six characters mkdtemp chose, e.g. zt1234_ab12Cd, so each test
  // process gets its own IPC namespace.
  std::string ns = "zt" + std::to_string(getpid()) + "_" + g_root.substr(g_root.size() - 6);
  setenv("ZORVIK_IPC_NAMESPACE", ns.c_str(), 1);
}

const std::string& root() {
  setUp();
  return g_root;
}

std::string makeDir(const std::string& hint) {
  // The atomic counter keeps names distinct across calls; the first makeDir("zor") gives
  // <root>/zor-0.
  std::string dir = root() + "/" + hint + "-" + std::to_string(g_counter++);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string windir() { return root() + "/windir"; }
std::string configHome() { return root() + "/config"; }
std::string tmpdir() { return root() + "/tmp"; }
std::string ipcNamespace() {
  setUp();
  return std::getenv("ZORVIK_IPC_NAMESPACE");
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Outcome runCommand(const std::string& command) {
  Outcome r;
  const int status = std::system((command + " >stdout.txt 2>stderr.txt </dev/null").c_str());
  // A program ended by a signal gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readFile("stdout.txt");
  r.err = readFile("stderr.txt");
  return r;
}

ReadOnlyUser::ReadOnlyUser(const std::string& folder) {
  // When not root, namespace_ stays empty and prefix() returns an empty string.
  if (geteuid() != 0) return;
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) {
    problem_ = "as root without setpriv there is no user who may only read the file";
    return;
  }
  namespace fs = std::filesystem;
  // Stops below the parent of root(), or at the filesystem root, so only folders from folder up to
  // root() are opened.
  const fs::path top = fs::path(root()).parent_path();
  for (fs::path p = fs::absolute(folder); p != top && !p.empty(); p = p.parent_path()) {
    if (chmod(p.c_str(), 0755) != 0) {
      problem_ = "cannot open " + p.string() + " to other users";
      return;
    }
    if (p == p.parent_path()) break;
  }
  if (chmod(folder.c_str(), 0777) != 0) {
    problem_ = "cannot open " + folder + " to other users";
    return;
  }
  // A namespace of its own, e.g. zt1234_ab12Cd-ro, keeps the other user's shared objects apart.
  namespace_ = ipcNamespace() + "-ro";
}

ReadOnlyUser::~ReadOnlyUser() {
  if (namespace_.empty()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    // Removes only /dev/shm entries whose names start with this namespace followed by a dot.
    if (e.path().filename().string().rfind(namespace_ + ".", 0) == 0) {
      std::filesystem::remove(e.path(), ec);
    }
  }
}

std::string ReadOnlyUser::prefix(const std::string& env) const {
  if (namespace_.empty()) return "";
  return "setpriv --reuid=65534 --regid=65534 --clear-groups env ZORVIK_IPC_NAMESPACE=" +
         namespace_ + (env.empty() ? "" : " " + env) + " ";
}

}  // namespace testenv
