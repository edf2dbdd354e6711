#include "zi_test_util.h"

#include <fstream>

using namespace zorvik::isam;

namespace zitest {

bool writeEngineRegistry(const std::string& windir, const std::string& extraLines) {
  std::ofstream out(windir + "/system.reg", std::ios::trunc);
  out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Calvaro\\ZorIsam]\n\"MAXFILES\"=\"20\"\n" << extraLines;
  return bool(out);
}

namespace {

int scan(int handle, std::vector<std::string>* records, int bufferLength, int first,
         int fill, int next) {
  std::string buffer(static_cast<size_t>(bufferLength), static_cast<char>(fill));
  int mode = first;
  for (;;) {
    const int n = ziread(handle, buffer.data(), bufferLength, mode);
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

}  // namespace zitest
