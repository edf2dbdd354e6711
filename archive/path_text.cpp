// Texts taken from paths.
#include "archive/path_text.h"

std::string baseName(const std::string& path) {
    const std::size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}
