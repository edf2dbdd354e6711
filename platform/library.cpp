/*
 * Turns desktop-style library names into shared-object file names and loads them with dlopen, then
 * looks up symbols with dlsym. No handle is ever passed to dlclose.
 */
#include "platform/library.h"

#include <dlfcn.h>

#include <cctype>

namespace platform {

namespace {

bool endsWithNoCase(const std::string& text, const char* tail) {
    const std::string t(tail);
    if (text.size() < t.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(text[text.size() - t.size() + i]);
        // Only the bytes of text are lowered; tail is compared as given, so callers pass it in
        // lowercase.
        if (std::tolower(a) != t[i]) return false;
    }
    return true;
}

}  // namespace

std::string libraryFileName(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    // For example, "Zor32.DLL" becomes "libZor32.so".
    if (endsWithNoCase(name, ".dll")) return "lib" + name.substr(0, name.size() - 4) + ".so";
    // Unlike ".dll", this test is case-sensitive: "x.SO" falls through and becomes "libx.SO.so".
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0) return name;
    return "lib" + name + ".so";
}

void* loadLibrary(const std::string& name, std::string* reason) {
    if (name.empty()) {
        if (reason) *reason = "empty library name";
        return nullptr;
    }
    void* handle = dlopen(libraryFileName(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && reason != nullptr) {
        const char* text = dlerror();
        *reason = text ? text : "cannot be loaded";
    }
    return handle;
}

void* librarySymbol(void* library, const char* symbol) {
    if (library == nullptr || symbol == nullptr) return nullptr;
    return dlsym(library, symbol);
}

}  // namespace platform
