// Texts taken from paths.
#pragma once

#include <string>

// The part of a path after its last '/'.
std::string baseName(const std::string& path);

// Whether the file service takes the path for a file on a server: "host:name" (the colon
// before any '/' or '\') or "\\host\name". "./" in front makes such a name a local one.
bool namesAServer(const std::string& path);
