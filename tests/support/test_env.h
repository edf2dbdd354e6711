// Isolation for test processes.
//
// Every test process gets a fresh temporary folder of its own and points the system's
// locations at it before any test runs: TMPDIR, ZORVIK_WINDIR (the machine hive and
// zorvik.ini), XDG_CONFIG_HOME (the user hive and the application profile), HOME, and
// a private IPC namespace. Tests can therefore run side by side under `ctest -j`.
#pragma once

#include <string>

namespace testenv {

// The process's private folder, e.g. /tmp/zt-1234-XXXXXX. Removed at exit.
const std::string& root();

// A fresh sub-folder of root() (created), named after `hint` and a counter.
std::string makeDir(const std::string& hint);

// Paths that the isolation set up (folders exist, files do not).
std::string windir();      // $ZORVIK_WINDIR
std::string configHome();  // $XDG_CONFIG_HOME
std::string tmpdir();      // $TMPDIR
std::string ipcNamespace();  // $ZORVIK_IPC_NAMESPACE

// Writes `text` to `path`, creating or truncating it. Returns false on failure.
bool writeFile(const std::string& path, const std::string& text);
// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// What a program run from a shell left: its exit status (-1 when it did not exit) and
// what it wrote to standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs the shell command line `command` (quoted by the caller) in the current folder with
// no input; its output passes through the files stdout.txt and stderr.txt there.
Outcome runCommand(const std::string& command);

// A user who may only read what the test made, for checks that root (who may write any
// file) cannot make as itself. As root, `folder` and the folders above it up to root()
// become readable by all and `folder` writable by all, and prefix() runs a command as
// uid and gid 65534 with an engine namespace of its own, whose shared objects go with
// this object. Not as root, prefix() is empty: the test's own user is such a user.
class ReadOnlyUser {
 public:
  explicit ReadOnlyUser(const std::string& folder);
  ~ReadOnlyUser();
  ReadOnlyUser(const ReadOnlyUser&) = delete;
  ReadOnlyUser& operator=(const ReadOnlyUser&) = delete;
  // Empty when the user can be had; else why not (root without setpriv, a folder that
  // cannot be opened to others).
  const std::string& problem() const { return problem_; }
  // The command prefix, ending with a blank, or empty; as root `env` adds settings
  // ("NAME=value ...") for the other user.
  std::string prefix(const std::string& env = "") const;

 private:
  std::string namespace_;  // empty when not root
  std::string problem_;
};

// Set up the isolation (called by the test main; safe to call more than once).
void setUp();

}  // namespace testenv
