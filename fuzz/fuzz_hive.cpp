// libFuzzer target of the registry hive reader: every input is parsed as a hive file and
// the whole tree walked as a reader of settings does (sub-keys, value names, each value
// read into a buffer too small and one large enough). What the listing names must be
// found again; nothing may be read outside the text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_scratch.h"
#include "platform/registry.h"

using platform::RegHive;
using platform::RegValue;

using fuzzscratch::check;

namespace {

void walk(const RegHive& hive, const std::string& key, int depth) {
    check(hive.keyExists(key));
    for (const std::string& name : hive.valueNames(key)) {
        RegValue v;
        check(hive.queryValue(key, name, v) == 0);
        const std::size_t need = v.dataSize();
        if (need > 0) {
            RegValue small;
            check(hive.queryValue(key, name, small, need - 1) == ERANGE);
        }
    }
    if (depth > 64) return;
    for (const std::string& sub : hive.subKeys(key))
        walk(hive, key.empty() ? sub : key + '\\' + sub, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* root : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"}) {
        const RegHive hive = RegHive::parse(text, root);
        walk(hive, "", 0);
        RegValue v;
        hive.queryValue("SOFTWARE\\Calvaro\\ZorIsam", "MAXFILES", v, 4);
    }
    return 0;
}
