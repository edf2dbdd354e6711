// Texts taken from paths.
#pragma once

#include <string>

// The part of a path after its last '/'.
std::string baseName(const std::string& path);
