// Hive files: parsing and lookup. See registry.h for the syntax accepted.
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/profile.h"

namespace platform {

namespace {

// Folds only 'A' to 'Z'; every other byte, including UTF-8 sequences, passes unchanged, so all
// case-insensitive matching here is ASCII-only.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Builds the lower-cased copies used as map keys for key paths and value names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// Unequal lengths fail before any character is compared.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Compares lower-cased copies, so "b" and "B" are equivalent and either may come first after
// sorting. This is the same order as the maps below, which are keyed by lower-cased names.
bool lessNoCase(const std::string& a, const std::string& b) { return lower(a) < lower(b); }

// Splits a key path at '\', dropping empty parts (a leading or doubled separator).
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs while start <= size so the text after the last separator is taken. The final step sets
    // start to size + 1, which ends the loop. A path written \A\\B gives the parts A and B. An
    // empty path, or one of separators only, gives no parts, which is the root.
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Joins the first count parts, lower-cased, with '\'. A count of 0 gives "", the map key of the
// root; makeKey calls this for every prefix length.
std::string joinLower(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '\\';
        out += lower(parts[i]);
    }
    return out;
}

// Dropping a trailing '\r' is what accepts CR LF line ends; a leading '\r' is kept.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a quoted string at the start of s (s[0] == '"'); on success stores the
// unescaped text and the rest after the closing quote.
bool readQuoted(std::string_view s, std::string& text, std::string_view& rest) {
    // A backslash escapes any next character, not only '\' and '"'. A trailing backslash is kept
    // as text. Input without a closing quote returns false, and parse then skips the whole line.
    if (s.empty() || s[0] != '"') return false;
    text.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            text += s[++i];
        } else if (c == '"') {
            rest = s.substr(i + 1);
            return true;
        } else {
            text += c;
        }
    }
    return false;
}

// The full root name matches case-insensitively; HKLM and HKCU are accepted only for their own
// root.
bool rootMatches(std::string_view written, std::string_view rootName) {
    if (equalsNoCase(written, rootName)) return true;
    if (equalsNoCase(rootName, "HKEY_LOCAL_MACHINE")) return equalsNoCase(written, "HKLM");
    if (equalsNoCase(rootName, "HKEY_CURRENT_USER")) return equalsNoCase(written, "HKCU");
    return false;
}

}  // namespace

// The Key objects are owned by keys_, indexed by lower-cased full path, so children holds only
// names. A child's Key is found by appending its lower-cased name to the parent's path.
struct RegHive::Key {
    std::string name;  // last part, as first written
    std::map<std::string, std::string> children;  // lower-cased name -> name as written
    std::map<std::string, std::pair<std::string, RegValue>> values;  // lower-cased name
};

// String counts the terminating NUL, so "30" reports 3. Other reports otherSize, which parse
// derives from the comma count of the hex list.
std::size_t RegValue::dataSize() const {
    switch (type) {
    case RegType::String: return text.size() + 1;
    case RegType::Dword: return 4;
    case RegType::Other: break;
    }
    return otherSize;
}

std::string hivePath(RegRoot root) {
    if (root == RegRoot::LocalMachine) {
        // An unset or empty ZORVIK_WINDIR falls back to /etc/zorvik.
        const char* windir = std::getenv("ZORVIK_WINDIR");
        return std::string(windir && *windir ? windir : "/etc/zorvik") + "/system.reg";
    }
    return userConfigFolder() + "/user.reg";
}

RegHive::RegHive() = default;
RegHive::~RegHive() = default;
RegHive::RegHive(RegHive&&) noexcept = default;
RegHive& RegHive::operator=(RegHive&&) noexcept = default;

int RegHive::load(RegRoot root, RegHive& out) {
    return loadFile(hivePath(root),
                    root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER", out);
}

// A missing file or path component gives a default-constructed hive, which holds no keys, not even
// the root. Any other open or read error returns errno and leaves out untouched.
int RegHive::loadFile(const std::string& path, std::string_view rootName, RegHive& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            out = RegHive();
            return 0;
        }
        return errno;
    }
    std::string text;
    char buf[8192];
    // Reads to end of file and retries reads interrupted by a signal.
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    out = parse(text, rootName);
    return 0;
}

// Walks every prefix of parts, from the root (i = 0, path "") to the full path, and creates each
// missing key, so every parent exists. At each step the part is registered as a child of the
// previous key; emplace keeps the first spelling. For parts {Software, Foo} it ensures "",
// "software" and "software\foo", and returns the last.
RegHive::Key* RegHive::makeKey(const std::vector<std::string>& parts) {
    Key* parent = nullptr;
    for (std::size_t i = 0; i <= parts.size(); ++i) {
        std::string path = joinLower(parts, i);
        auto& slot = keys_[path];
        if (!slot) {
            slot = std::make_unique<Key>();
            if (i > 0) slot->name = parts[i - 1];
        }
        if (parent && i > 0) parent->children.emplace(lower(parts[i - 1]), parts[i - 1]);
        parent = slot.get();
    }
    return parent;
}

// Removing the root (empty path) or a missing key does nothing. Matching on lowerPath plus '\'
// removes "software\foo\x" but spares the sibling "software\foobar". The name is then erased from
// the parent's children.
void RegHive::removeKey(const std::string& lowerPath) {
    auto it = keys_.find(lowerPath);
    if (it == keys_.end() || lowerPath.empty()) return;
    std::string prefix = lowerPath + '\\';
    for (auto sub = keys_.begin(); sub != keys_.end();) {
        if (sub->first.compare(0, prefix.size(), prefix) == 0)
            sub = keys_.erase(sub);
        else
            ++sub;
    }
    keys_.erase(lowerPath);
    std::size_t cut = lowerPath.rfind('\\');
    std::string parent = cut == std::string::npos ? std::string() : lowerPath.substr(0, cut);
    std::string name = cut == std::string::npos ? lowerPath : lowerPath.substr(cut + 1);
    auto p = keys_.find(parent);
    if (p != keys_.end()) p->second->children.erase(name);
}

// The root key is created first, so a parsed hive always has "" even for empty text.
RegHive RegHive::parse(std::string_view text, std::string_view rootName) {
    RegHive hive;
    hive.makeKey({});
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    Key* current = nullptr;  // null: values are ignored (no section, or another root)
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One logical line: a line ending in '\' continues on the next (hex data).
        std::string line;
        // A piece ending in '\' drops it and joins the trimmed next line, so indentation of
        // continued hex lists vanishes. Section headers never continue, and neither does the last
        // line of the text.
        for (;;) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view piece = trim(text.substr(pos, end - pos));
            pos = end + 1;
            bool more = !piece.empty() && piece.back() == '\\' && piece.front() != '[' &&
                        pos < text.size();
            if (more) piece.remove_suffix(1);
            line += piece;
            if (!more) break;
        }
        std::string_view l = trim(line);
        if (l.empty() || l[0] == ';') continue;

        // Every header line resets current. Values after a malformed, foreign-root or removal
        // header are therefore ignored until the next valid header.
        if (l[0] == '[') {
            current = nullptr;
            if (l.back() != ']') continue;
            std::string_view inner = l.substr(1, l.size() - 2);
            bool remove = !inner.empty() && inner[0] == '-';
            if (remove) inner.remove_prefix(1);
            std::vector<std::string> parts = splitPath(inner);
            // The first part must name this hive's root, and the rest is relative to it.
            // "[HKEY_LOCAL_MACHINE]" alone leaves no parts and selects the root.
            if (parts.empty() || !rootMatches(parts[0], rootName)) continue;
            parts.erase(parts.begin());
            if (remove)
                hive.removeKey(joinLower(parts, parts.size()));
            else
                current = hive.makeKey(parts);
            continue;
        }
        if (!current) continue;

        std::string name;
        std::string_view rest;
        // '@' leaves name empty, which is the default value that queryValue reaches with "".
        if (l[0] == '@') {
            rest = l.substr(1);
        } else if (!readQuoted(l, name, rest)) {
            continue;
        }
        rest = trim(rest);
        // Blanks around '=' are allowed, since both sides are trimmed.
        if (rest.empty() || rest[0] != '=') continue;
        std::string_view data = trim(rest.substr(1));
        std::string key = lower(name);

        RegValue value;
        // Deletes only from the current key; deleting a missing value does nothing.
        if (data == "-") {
            current->values.erase(key);
            continue;
        } else if (!data.empty() && data[0] == '"') {
            std::string_view after;
            // Anything but blanks after the closing quote makes the whole line ignored.
            if (!readQuoted(data, value.text, after) || !trim(after).empty()) continue;
            value.type = RegType::String;
        } else if (data.size() > 6 && equalsNoCase(data.substr(0, 6), "dword:")) {
            std::string_view digits = data.substr(6);
            if (digits.empty() || digits.size() > 8) continue;
            std::uint32_t n = 0;
            bool ok = true;
            for (char c : digits) {
                int d = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
                if (d < 0) {
                    ok = false;
                    break;
                }
                n = n * 16 + static_cast<std::uint32_t>(d);
            }
            if (!ok) continue;
            value.type = RegType::Dword;
            value.dword = n;
        } else if (data.size() >= 4 && equalsNoCase(data.substr(0, 3), "hex")) {
            std::size_t colon = data.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view bytes = trim(data.substr(colon + 1));
            value.type = RegType::Other;
            value.otherSize = bytes.empty() ? 0 : std::count(bytes.begin(), bytes.end(), ',') + 1;
        } else {
            continue;
        }
        // A value defined again keeps the spelling of its name first written, as sub-keys do.
        auto known = current->values.find(key);
        if (known != current->values.end())
            known->second.second = std::move(value);
        else
            current->values.emplace(key, std::make_pair(name, std::move(value)));
    }
    return hive;
}

// Normalising through splitPath and joinLower makes "Software\Foo", "\software\foo\" and
// "SOFTWARE\\FOO" find the same entry.
const RegHive::Key* RegHive::findKey(std::string_view key) const {
    std::vector<std::string> parts = splitPath(key);
    auto it = keys_.find(joinLower(parts, parts.size()));
    return it == keys_.end() ? nullptr : it->second.get();
}

bool RegHive::keyExists(std::string_view key) const { return findKey(key) != nullptr; }

int RegHive::queryValue(std::string_view key, std::string_view name, RegValue& out,
                        std::size_t bufferSize) const {
    const Key* k = findKey(key);
    if (!k) return ENOENT;
    auto it = k->values.find(lower(name));
    if (it == k->values.end()) return ENOENT;
    // The size check uses the stored value's dataSize; the default SIZE_MAX never fails.
    if (it->second.second.dataSize() > bufferSize) return ERANGE;
    out = it->second.second;
    return 0;
}

// The spellings are re-sorted with lessNoCase, which keeps the lower-cased order of the children
// map.
std::vector<std::string> RegHive::subKeys(std::string_view key) const {
    std::vector<std::string> out;
    if (const Key* k = findKey(key))
        for (const auto& child : k->children) out.push_back(child.second);
    std::sort(out.begin(), out.end(), lessNoCase);
    return out;
}

std::vector<std::string> RegHive::valueNames(std::string_view key) const {
    std::vector<std::string> out;
    if (const Key* k = findKey(key))
        for (const auto& v : k->values) out.push_back(v.second.first);
    std::sort(out.begin(), out.end(), lessNoCase);
    return out;
}

}  // namespace platform
