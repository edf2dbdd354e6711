// The registry: two read-only text hives in regedit export syntax.
//
//   HKEY_LOCAL_MACHINE  $ZORVIK_WINDIR/system.reg     (default /etc/zorvik/system.reg)
//   HKEY_CURRENT_USER   $XDG_CONFIG_HOME/zorvik/user.reg (default ~/.config/zorvik/user.reg)
//
// A hive file looks like an export of the registry editor:
//
//   Windows Registry Editor Version 5.00
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Calvaro\ZorIsam]
//   "MAXFILES"=dword:000000c8
//   "SHMRETRY"="30"
//   @="the key's default value"
//
// Key paths and value names compare without regard to ASCII case. REG_SZ ("text", with
// \\ and \" escapes) and REG_DWORD (dword:, up to 8 hex digits) are kept apart; any other
// value form (hex:, hex(n):, ...) is kept as a value of another type. Every key named in
// a section header exists together with all its parents. "[-KEY]" removes a key and
// its sub-keys, "NAME"=- removes a value; a later definition replaces an earlier one.
// Sections of another root than the hive's own are ignored, and so are malformed lines.
// A missing hive file is an empty hive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegRoot { LocalMachine, CurrentUser };

enum class RegType { String, Dword, Other };

struct RegValue {
    RegType type = RegType::Other;
    std::string text;        // String: the text, without escapes
    std::uint32_t dword = 0; // Dword: the number

    // Bytes the registry reports for the value's data: the text with its terminating
    // NUL for String, 4 for Dword, the raw data length for Other.
    std::size_t dataSize() const;
    std::size_t otherSize = 0;  // Other: the number of raw data bytes
};

// The file that holds the hive of root.
std::string hivePath(RegRoot root);

class RegHive {
public:
    RegHive();
    ~RegHive();
    RegHive(RegHive&&) noexcept;
    RegHive& operator=(RegHive&&) noexcept;

    // Reads the hive of root. 0 on success (a missing file gives an empty hive), or the
    // errno of a file that exists but cannot be read.
    static int load(RegRoot root, RegHive& out);
    // The same from a given file; rootName is the hive's root as written in section
    // headers ("HKEY_LOCAL_MACHINE").
    static int loadFile(const std::string& path, std::string_view rootName, RegHive& out);
    // Parses hive text (used by loadFile and by tests).
    static RegHive parse(std::string_view text, std::string_view rootName);

    // Key paths are relative to the root, parts separated by '\'; "" is the root.
    bool keyExists(std::string_view key) const;

    // Reads one value ("" names the key's default value). Returns 0, ENOENT when the
    // key or the value does not exist, or ERANGE when its data (see dataSize) is larger
    // than bufferSize bytes, as a query into a buffer of that size fails; out is
    // filled only on 0.
    int queryValue(std::string_view key, std::string_view name, RegValue& out,
                   std::size_t bufferSize = SIZE_MAX) const;

    // Names of the direct sub-keys and of the values of a key, in the case first
    // written, sorted without regard to case. Empty for a missing key.
    std::vector<std::string> subKeys(std::string_view key) const;
    std::vector<std::string> valueNames(std::string_view key) const;

private:
    struct Key;
    std::map<std::string, std::unique_ptr<Key>> keys_;  // by lower-cased full path

    Key* makeKey(const std::vector<std::string>& parts);
    void removeKey(const std::string& lowerPath);
    const Key* findKey(std::string_view key) const;
};

}  // namespace platform
