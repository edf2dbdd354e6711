// Path normalisation for the catalog.
#include "isam/catalog_path.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "isam/zi_errors.h"

namespace zorvik::isam {
namespace {

// Lexical normalisation of an absolute path: no ".", no "..", no empty component.
std::string normalise(const std::string& absolute) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string part = absolute.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

int catalogPathOf(const char* path, std::string* directory, std::string* name) {
  if (!path || !*path) return ZI_ENOFILE;
  std::string text(path);
  // A path ending in '/' or in a "." or ".." component names a directory, not a file.
  size_t lastSlash = text.rfind('/');
  std::string last = lastSlash == std::string::npos ? text : text.substr(lastSlash + 1);
  if (last.empty() || last == "." || last == "..") return ZI_ENOFILE;

  if (text[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return ZI_ENOFILE;
    text = std::string(cwd) + "/" + text;
  }
  std::string full = normalise(text);
  size_t cut = full.rfind('/');
  std::string dir = full.substr(0, cut + 1);  // keeps the trailing '/'
  std::string file = full.substr(cut + 1);

  char resolved[PATH_MAX];
  struct stat st;
  if (lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(full.c_str(), resolved)) {
    // A link to a data file is the file it points to: two names for one file must
    // share one catalog entry, or writes through the two names would not be
    // serialised against each other.
    std::string target(resolved);
    size_t at = target.rfind('/');
    dir = target.substr(0, at + 1);
    file = target.substr(at + 1);
  } else if (realpath(dir.c_str(), resolved)) {
    dir = resolved;
    if (dir.back() != '/') dir += '/';
  }
  if (dir.size() > CATALOG_TEXT_MAX || file.size() > CATALOG_TEXT_MAX) return ZI_ENOFILE;
  *directory = std::move(dir);
  *name = std::move(file);
  return 0;
}

}  // namespace zorvik::isam
