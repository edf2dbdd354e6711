// Texts taken from paths.
#include "archive/path_text.h"

std::string baseName(const std::string& path) {
    const std::size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Example: "h:a/b" names a server, while "./h:a" does not, since '/' comes first, and ":a" does
// not, since its colon is at 0.
bool namesAServer(const std::string& path) {
    if (path.rfind("\\\\", 0) == 0) return true;
    const std::size_t colon = path.find(':');
    return colon != std::string::npos && colon > 0 && path.find_first_of("/\\") > colon;
}
