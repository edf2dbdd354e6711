// Profile (INI) files with the semantics programs of this system expect from them.
//
// One reader and writer serves the global settings file "zorvik.ini" and the archive
// utility's own profile. The rules:
//   - "[name]" opens a section; the name is the text up to the first ']', trimmed.
//   - "key=value" splits at the first '='; key and value are trimmed of blanks and
//     tabs; a value wrapped in matching "..." or '...' loses the quotes.
//   - A line whose first non-blank character is ';' is a comment. There are no inline
//     comments: "a=b ;c" gives "b ;c". Lines without '=' and keys before the first
//     section are ignored. LF and CR LF line ends are accepted; a UTF-8 BOM is skipped.
//   - Section and key names match ASCII case-insensitively; the first matching section
//     and, inside it, the first matching key win.
//   - A key that exists gives its value, even an empty one; a missing file, section or
//     key gives the caller's default with trailing blanks removed.
// Paths are used as given; a caller resolves a bare file name itself.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of `key` in `section` of the profile at `path`, or nothing when the file,
// the section or the key is missing (or `section`/`key` is null).
std::optional<std::string> profileGet(const std::string& path, const char* section,
                                      const char* key);

// Copies the value (or `def` when the key is missing) into `out`, cut to size - 1
// characters and NUL-terminated. Returns the number of characters copied, without the
// NUL. With size 0 nothing is copied and the result is 0.
int profileReadString(const std::string& path, const char* section, const char* key,
                      const char* def, char* out, int size);

// The leading decimal integer of the value ("12x" gives 12, "abc" gives 0); `def` when
// the key is missing or its value is empty.
int profileReadInt(const std::string& path, const char* section, const char* key, int def);

// Sets `key` in `section` to `value`: replaces the first matching key's line in place,
// keeping every other line; adds the key at the end of the section, or a new section at
// the end of the file, when missing; creates the file when missing. The line written is
// "key=value" (a replaced key keeps the spelling of its name in the file). Returns false when the file cannot be written (the old file is then left
// as it was) or when a name or the value holds a line break.
bool profileWriteString(const std::string& path, const char* section, const char* key,
                        const char* value);

// The folder of the user's own settings files: $XDG_CONFIG_HOME/zorvik, by default
// ~/.config/zorvik.
std::string userConfigFolder();

}  // namespace platform
