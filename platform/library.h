// Loading shared libraries at run time.
//
// A library is named as a desktop system names it ("X.dll"): the name becomes "libX.so"
// and the dynamic loader searches its usual places (never the current folder); a name
// holding '/' is a path and is used as given. A loaded library is never unloaded, so
// whatever it handed out stays valid for the life of the process.
#pragma once

#include <string>

namespace platform {

// The file name the loader is given for `name`: "libX.so" for "X.dll" (the ".dll" in any
// case), "libX.so" for a bare "X", a name with '/' or ending in ".so" unchanged.
std::string libraryFileName(const std::string& name);

// Loads the library (resolving every symbol now, kept local); null when it cannot be
// loaded, with the loader's reason in `reason` when given.
void* loadLibrary(const std::string& name, std::string* reason = nullptr);

// The address of an exported symbol of a loaded library; null when it has none.
void* librarySymbol(void* library, const char* symbol);

}  // namespace platform
