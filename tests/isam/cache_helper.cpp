// Helper program of the multi-process start-up and catalog tests. It runs one command
// per input line in the namespace it inherits and answers each with one line.
//   init               "<initEngine result> <1 when this process formatted>"
//   numbers            the lock numbers of the shared tables (cachetest::lockNumbers)
//   open <mode> <path> the result of openCatalogEntry; the file stays open
//   startup-lock       takes the machine-wide start-up lock and keeps it; "ok"
#include <iostream>
#include <sstream>
#include <string>

#include "cache_fixture.h"
#include "isam/engine_start.h"
#include "platform/shm.h"

using namespace zorvik::isam;

int main() {
  std::string line;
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
    } else if (cmd == "startup-lock") {
      out << (platform::acquireStartupLock() == 0 ? "ok" : "fail");
    } else {
      out << "unknown";
    }
    std::cout << out.str() << std::endl;
  }
  return 0;
}
