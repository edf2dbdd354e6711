// Helper program of the multi-process start-up and catalog tests. It runs one command
// per input line in the namespace it inherits and answers each with one line.
//   init               "<initEngine result> <1 when this process formatted>"
//   numbers            the lock numbers of the shared tables (cachetest::lockNumbers)
//   open <mode> <path> the result of openCatalogEntry; the file stays open
//   startup-lock       takes the machine-wide start-up lock and keeps it; "ok"
//   pid                its process id
//   latch <type> <page> <path>  opens the file (once) and latches the page with the
//                      type (1 shared, 2 exclusive), keeping it; the result of getPage
//   killat <step> <take> <page> <path>  raises SIGKILL at that step of the next change of
//                      a shared count (page_latch.h) while it takes the page shared
//                      (take 1) or gives back the shared latch it took last (take 0)
//   stopat <step> <take> <page> <path>  the same, but answers "stopped" and raises
//                      SIGSTOP there instead; once continued it goes on, and answers
//                      as latch does (take 1) or "0" (take 0)
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "cache_fixture.h"
#include "isam/engine_start.h"
#include "isam/page_cache.h"
#include "platform/shm.h"

using namespace zorvik::isam;

namespace {
int g_killStep = 0;
}  // namespace

int main() {
  std::string line;
  CatalogEntry* latched = nullptr;
  PageBuffer* last = nullptr;
  int page = 0, take = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, path;
    int mode = 0;
    in >> cmd;
    std::ostringstream out;
    if (cmd == "init") {
      int rc = cachetest::startEngine();
      out << rc << ' ' << (engineFormattedHere() ? 1 : 0);
    } else if (cmd == "numbers") {
      out << cachetest::lockNumbers();
    } else if (cmd == "open" && in >> mode >> path) {
      CatalogEntry* e = nullptr;
      out << openCatalogEntry(&e, path.c_str(), mode);
    } else if (cmd == "latch" && in >> mode >> page >> path) {
      if (!latched) {
        const int rc = openCatalogEntry(&latched, path.c_str(), 0);
        if (rc) latched = nullptr;
      }
      PageBuffer* b = nullptr;
      out << (latched ? getPage(latched, page, &b, mode) : -1);
      last = b;
    } else if ((cmd == "killat" || cmd == "stopat") && in >> g_killStep >> take >> page >> path) {
      if (!latched && openCatalogEntry(&latched, path.c_str(), 0) != 0) latched = nullptr;
      if (cmd == "killat") {
        setSharedCountSeam([](int step) {
          if (step == g_killStep) ::raise(SIGKILL);
        });
      } else {
        setSharedCountSeam([](int step) {
          if (step != g_killStep) return;
          std::cout << "stopped" << std::endl;
          ::raise(SIGSTOP);
        });
      }
      PageBuffer* b = nullptr;
      if (take) {
        out << (latched ? getPage(latched, page, &b, LATCH_TYPE_SHARED) : -1);
        last = b;
      } else if (last) {
        pageLatchRelease(last, LATCH_TYPE_SHARED);
        out << 0;
      }
      setSharedCountSeam(nullptr);
    } else if (cmd == "pid") {
      out << ::getpid();
    } else if (cmd == "startup-lock") {
      out << (platform::acquireStartupLock() == 0 ? "ok" : "fail");
    } else {
      out << "unknown";
    }
    std::cout << out.str() << std::endl;
  }
  return 0;
}
